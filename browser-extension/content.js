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

  // ---- Readiness: a request the page sends as soon as it sees the mark is held until the
  // background takes it. As the browser starts, the content script may run before the background
  // listens (Firefox starts it after the first page): a port opened then is refused, or takes what
  // is posted on it before the background has it and drops it. So a port counts only once the
  // background said "ready" on it; until then the page's messages wait here (bounded by maxWaiting
  // and queueBytes), and a port refused or silent is opened again until startLimitMs have passed.
  const startLimitMs = 30000;
  // How long each port is given to say "ready" before it is taken for silent and opened again.
  const readyWaitsMs = [2000, 4000];
  const retryMs = 100;
  const queueBytes = 2 * maxMessageBytes;
  const queue = [];
  let queuedBytes = 0;
  let ready = false;
  let firstTry = 0;
  let tries = 0;
  let timer = null;

  function answered(answer) {
    if (answer && answer.type === "ready") {
      ready = true;
      tries = 0;
      clearTimeout(timer);
      flush();
      return;
    }
    if (!answer || !waiting.has(answer.id))
      return;
    waiting.delete(answer.id);
    if (answer.error)
      fail(answer.id, String(answer.error.code), String(answer.error.message));
    else
      post({ type: "reply", id: answer.id, reply: String(answer.reply) });
  }

  function connect() {
    if (port)
      return;
    if (!firstTry)
      firstTry = Date.now();
    let opened;
    try {
      opened = chrome.runtime.connect({ name: channel });
    } catch (error) {
      // The extension was reloaded or removed under this page: it will never answer here.
      stopped("The extension stopped; reload the page");
      return;
    }
    port = opened;
    opened.onMessage.addListener(answered);
    opened.onDisconnect.addListener(() => {
      if (port !== opened)
        return;
      if (ready)
        stopped("The extension stopped; reload the page");
      else
        retry();
    });
    timer = setTimeout(() => {
      if (port !== opened || ready)
        return;
      port = null;
      opened.disconnect();
      retry();
    }, readyWaitsMs[Math.min(tries, readyWaitsMs.length - 1)]);
  }

  // The port went before the background said "ready": another one, until the limit.
  function retry() {
    clearTimeout(timer);
    port = null;
    ++tries;
    if (Date.now() - firstTry >= startLimitMs)
      stopped("The extension's background did not start; reload the page");
    else
      timer = setTimeout(connect, retryMs);
  }

  // The port went (a ready one takes the requests sent on it along), or no port came: every
  // waiting request is told, and the next one starts afresh.
  function stopped(text) {
    clearTimeout(timer);
    port = null;
    ready = false;
    firstTry = 0;
    tries = 0;
    queue.length = 0;
    queuedBytes = 0;
    const lost = [...waiting];
    waiting.clear();
    for (const id of lost)
      fail(id, "EXTENSION_UNAVAILABLE", text);
  }

  function flush() {
    while (ready && queue.length) {
      const message = queue.shift();
      queuedBytes -= message.bytes;
      try {
        port.postMessage({ id: message.id, message: message.text });
      } catch (error) {
        // The port closed under it.
        stopped("The extension stopped; reload the page");
        return;
      }
    }
  }

  // Sends the page's message once the background can take it.
  function deliver(id, text, bytes) {
    queue.push({ id, text, bytes });
    queuedBytes += bytes;
    if (ready)
      flush();
    else
      connect();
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
    const bytes = new Blob([text]).size;
    if (bytes > maxMessageBytes) {
      fail(data.id, "MESSAGE_TOO_LARGE", "The message is too large");
      return;
    }
    if (waiting.size >= maxWaiting || queuedBytes + bytes > queueBytes) {
      fail(data.id, "BUSY", "Too many requests waiting; try again later");
      return;
    }
    waiting.add(data.id);
    deliver(data.id, text, bytes);
  });

  // How a page knows the extension is there before it asks.
  document.documentElement.setAttribute("data-orvo-extension", version);
  post({ type: "ready", version });
})();
