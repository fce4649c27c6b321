// Carries each page's requests to the native messaging host with the page's origin as the browser
// tells it (the sender of the content script's port), never as the page writes it, and passes the
// host's reply parts on as they come. A large request comes from the content script in pieces and goes on to the
// host as they come; the host's word that it took each goes back, and so does a page's withdrawal
// of a request the other way. One host per page: when the page goes, its host ends and the agent
// closes the dialogs shown for it.
"use strict";

const channel = "orvo-token-manager";
const hostName = "org.orvotokenmanager.native_host";
// A reply is at most this many parts of the host's (128 KiB of text each): the longest reply the
// agent makes (a batch of 10,000 signatures, 929 MiB) whole.
const maxReplyParts = 7433;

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
  // The host's id of each request: the page's id and how many parts of its reply came.
  const waiting = new Map();
  // The host's id of each page's request still waiting.
  const hostIds = new Map();

  const answerPage = (message) => {
    try {
      page.postMessage(message);
    } catch (error) {
      // The page left meanwhile.
    }
  };
  const finish = (id) => {
    const request = waiting.get(id);
    waiting.delete(id);
    if (request)
      hostIds.delete(request.pageId);
    return request;
  };

  function takeReplyPart(message) {
    const request = waiting.get(message.id);
    if (!request)
      return;
    if (Number.isInteger(message.received)) {
      answerPage({ id: request.pageId, received: message.received });
      return;
    }
    if (message.error) {
      finish(message.id);
      answerPage({ id: request.pageId, error: message.error });
      return;
    }
    if (!Number.isInteger(message.parts) || message.parts < 1 || message.parts > maxReplyParts
      || message.part !== request.parts || typeof message.data !== "string") {
      finish(message.id);
      answerPage({ id: request.pageId, error: { code: "INVALID_REPLY", message: "The agent's reply could not be read" } });
      return;
    }
    // Passed on as it comes: the content script joins the parts while the host sends the next.
    if (++request.parts === message.parts)
      finish(message.id);
    answerPage({ id: request.pageId, part: message.part, parts: message.parts, data: message.data });
  }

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
      takeReplyPart(message);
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
      hostIds.clear();
    });
  }

  // A new request, whole or its first piece: the host's id for it, the origin the browser's.
  function begin(request) {
    if (!host)
      connectHost();
    const id = nextId;
    nextId = nextId >= 0xffffffff ? 1 : nextId + 1;
    waiting.set(id, { pageId: request.id, parts: 0 });
    hostIds.set(request.id, id);
    return id;
  }

  page.onMessage.addListener((request) => {
    if (!request || typeof request !== "object")
      return;
    const known = hostIds.get(request.id);
    if (request.cancel === true) {
      if (known === undefined)
        return;
      finish(known);
      if (host)
        host.postMessage({ id: known, cancel: true });
      return;
    }
    if (typeof request.message === "string") {
      // The origin is the browser's word for the sender; the page's message cannot change it.
      const id = begin(request);
      host.postMessage({ id, origin, message: request.message });
      return;
    }
    if (!Number.isInteger(request.part) || typeof request.data !== "string")
      return;
    if (request.part === 0) {
      const id = begin(request);
      host.postMessage({ id, origin, part: 0, parts: request.parts, bytes: request.bytes, data: request.data });
    } else if (known !== undefined && host) {
      host.postMessage({ id: known, part: request.part, data: request.data });
    }
  });

  page.onDisconnect.addListener(() => {
    // The page was left: each request still waiting is withdrawn by name first, so that its dialog
    // closes at once rather than when the browser gets round to ending the host.
    if (host) {
      for (const id of waiting.keys()) {
        try {
          host.postMessage({ id, cancel: true });
        } catch (error) {
          break;
        }
      }
      host.disconnect();
    }
    host = null;
    waiting.clear();
    hostIds.clear();
  });

  // The content script sends the page's requests only once it hears this: a port it opened before
  // this script listened may have lost what was posted on it.
  answerPage({ type: "ready" });
});
