// Carries each page's requests to the native messaging host with the page's origin as the browser
// tells it (the sender of the content script's port), never as the page writes it, and joins the
// host's reply parts. One host per page: when the page goes, its host ends and the agent closes
// the dialogs shown for it.
"use strict";

const channel = "orvo-token-manager";
const hostName = "org.orvotokenmanager.native_host";
// A reply is at most this many parts of the host's (128 KiB of text each).
const maxReplyParts = 1024;

// The browser's word for the page's origin: "null" for a page whose origin is opaque (a CSP
// sandbox), never the origin its URL would have had. Only a browser that names no origin at all
// leaves it to the URL.
function originOf(sender) {
  if (typeof sender.origin === "string")
    return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch (error) {
    return "null";
  }
}

chrome.runtime.onConnect.addListener((page) => {
  const sender = page.sender;
  // Only the content script of a tab's top frame speaks for a page.
  if (page.name !== channel || !sender || !sender.tab || sender.frameId !== 0 || sender.id !== chrome.runtime.id) {
    page.disconnect();
    return;
  }
  const origin = originOf(sender);
  let host = null;
  let nextId = 1;
  let hostError = null;
  // The host's id of each request: the page's id and the parts received.
  const waiting = new Map();

  const answerPage = (message) => {
    try {
      page.postMessage(message);
    } catch (error) {
      // The page left meanwhile.
    }
  };

  function connectHost() {
    hostError = null;
    host = chrome.runtime.connectNative(hostName);
    host.onMessage.addListener((message) => {
      if (!message || typeof message !== "object")
        return;
      if (message.error && message.id === null) {
        // The host refused a frame and ends; every waiting request gets its reason.
        hostError = message.error;
        return;
      }
      const request = waiting.get(message.id);
      if (!request)
        return;
      if (message.error) {
        waiting.delete(message.id);
        answerPage({ id: request.pageId, error: message.error });
        return;
      }
      if (!Number.isInteger(message.parts) || message.parts < 1 || message.parts > maxReplyParts
        || message.part !== request.parts.length || typeof message.data !== "string") {
        waiting.delete(message.id);
        answerPage({ id: request.pageId, error: { code: "INVALID_REPLY", message: "The agent's reply could not be read" } });
        return;
      }
      request.parts.push(message.data);
      if (request.parts.length === message.parts) {
        waiting.delete(message.id);
        answerPage({ id: request.pageId, reply: request.parts.join("") });
      }
    });
    host.onDisconnect.addListener(() => {
      const reason = hostError || {
        code: "HOST_UNAVAILABLE",
        message: (chrome.runtime.lastError && chrome.runtime.lastError.message) || "The agent's host ended",
      };
      host = null;
      for (const request of waiting.values())
        answerPage({ id: request.pageId, error: reason });
      waiting.clear();
    });
  }

  page.onMessage.addListener((request) => {
    if (!request || typeof request.message !== "string")
      return;
    if (!host)
      connectHost();
    const id = nextId;
    nextId = nextId >= 0xffffffff ? 1 : nextId + 1;
    waiting.set(id, { pageId: request.id, parts: [] });
    // The origin is the browser's word for the sender; the page's message cannot change it.
    host.postMessage({ id, origin, message: request.message });
  });

  page.onDisconnect.addListener(() => {
    if (host)
      host.disconnect();
    host = null;
    waiting.clear();
  });

  // The content script sends the page's requests only once it hears this: a port it opened before
  // this script listened may have lost what was posted on it.
  answerPage({ type: "ready" });
});
