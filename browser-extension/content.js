// Runs in the top frame of https pages. The page asks with window.postMessage and hears back the
// same way; only messages the page's own window posted to itself are taken, never another frame's
// or window's. The origin is not read from the page: the background script takes it from the
// browser.
(() => {
  "use strict";
  const channel = "orvo-token-manager";
  const version = chrome.runtime.getManifest().version;
  // The cap of a WebSocket message; the host refuses larger ones too.
  const maxMessageBytes = 16 * 1024 * 1024 - 4096;
  const maxWaiting = 64;
  const waiting = new Set();
  let port = null;

  const post = (message) => window.postMessage({ channel, ...message }, window.location.origin);
  const fail = (id, code, text) => post({ type: "reply", id, error: { code, message: text } });

  function connect() {
    if (port)
      return port;
    port = chrome.runtime.connect({ name: channel });
    port.onMessage.addListener((answer) => {
      if (!answer || !waiting.has(answer.id))
        return;
      waiting.delete(answer.id);
      if (answer.error)
        fail(answer.id, String(answer.error.code), String(answer.error.message));
      else
        post({ type: "reply", id: answer.id, reply: String(answer.reply) });
    });
    port.onDisconnect.addListener(() => {
      port = null;
      for (const id of waiting)
        fail(id, "EXTENSION_UNAVAILABLE", "The extension stopped; reload the page");
      waiting.clear();
    });
    return port;
  }

  function validId(id) {
    return (typeof id === "string" && id.length > 0 && id.length <= 64)
      || (Number.isSafeInteger(id) && id >= 0);
  }

  window.addEventListener("message", (event) => {
    // The page's own window only: not a frame inside it, not an opener or another tab.
    if (event.source !== window || event.origin !== window.location.origin)
      return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.channel !== channel)
      return;
    if (data.type === "ping") {
      post({ type: "pong", version });
      return;
    }
    if (data.type !== "request")
      return;
    // An id the extension cannot take is answered, with that id as the page wrote it, so that the
    // page hears why rather than wait for a reply that never comes.
    if (!validId(data.id)) {
      fail(data.id === undefined ? null : data.id, "INVALID_REQUEST",
        "The id must be a text of 1 to 64 characters or a whole number not below 0");
      return;
    }
    if (waiting.has(data.id)) {
      fail(data.id, "INVALID_REQUEST", "A request with this id is still waiting");
      return;
    }
    let text;
    try {
      text = typeof data.message === "string" ? data.message : JSON.stringify(data.message);
    } catch (error) {
      fail(data.id, "INVALID_REQUEST", "The message is not JSON");
      return;
    }
    // A text that cannot be a JSON object is refused here, without reading a large one through.
    if (typeof text !== "string" || !/^\s*\{[\s\S]*\}\s*$/.test(text)) {
      fail(data.id, "INVALID_REQUEST", "The message is not JSON");
      return;
    }
    if (new Blob([text]).size > maxMessageBytes) {
      fail(data.id, "MESSAGE_TOO_LARGE", "The message is too large");
      return;
    }
    if (waiting.size >= maxWaiting) {
      fail(data.id, "BUSY", "Too many requests waiting; try again later");
      return;
    }
    waiting.add(data.id);
    connect().postMessage({ id: data.id, message: text });
  });

  // How a page knows the extension is there before it asks.
  document.documentElement.setAttribute("data-orvo-extension", version);
  post({ type: "ready", version });
})();
