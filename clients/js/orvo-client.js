// A bank page's client of the OrvoTokenManager signing agent: no dependencies, an ES module.
//
//   import { OrvoClient, OrvoError } from "./orvo-client.js";
//   const agent = new OrvoClient();
//   try {
//     const { signedMsg } = await agent.call({ function: "signMSG", obj: "Payment order No 19" });
//   } catch (error) {
//     if (error instanceof OrvoError) show(error.userMessage);
//   }
//
// It finds the agent by asking its version, trying the browser extension first (no loopback
// request, no permission prompt), then the WebSocket, then HTTP; every call has a time-out; every
// documented error becomes an OrvoError subclass whose `userMessage` can be shown as it is.

export const extensionChannel = "orvo-token-manager";

// ---- Errors -------------------------------------------------------------------------------------

export class OrvoError extends Error {
  constructor(code, message, userMessage, reply = null) {
    super(message || userMessage);
    this.name = new.target.name;
    this.code = code; // the agent's errorCode, an HTTP status, or a name such as "TIMEOUT"
    this.userMessage = userMessage;
    this.reply = reply; // the agent's whole answer, when there was one
  }
}
export class AgentUnreachableError extends OrvoError {}
export class PermissionDeniedError extends OrvoError {}
export class TimeoutError extends OrvoError {}
export class CancelledError extends OrvoError {}
export class WrongPINError extends OrvoError {}
export class PINPausedError extends OrvoError {}
export class NotLoggedInError extends OrvoError {}
export class TokenMissingError extends OrvoError {}
export class CertificateNotFoundError extends OrvoError {}
export class InvalidRequestError extends OrvoError {}
export class BusyError extends OrvoError {}
export class MessageTooLargeError extends OrvoError {}
export class AgentFailureError extends OrvoError {}

const unreachableText =
  "This page cannot reach the signing agent (OrvoTokenManager). Check that it is running (its icon " +
  "is in the system tray), that your browser lets this site reach apps on this device (\"Local " +
  "network access\" in the site settings, the icon left of the address bar), or install the " +
  "OrvoTokenManager browser extension.";

// The command protocol's codes (WebSocket `errorCode`, /crypto `errorCode`), as the user reads them.
const commandErrors = {
  100: [InvalidRequestError, "The request was incomplete"],
  101: [TokenMissingError, "No token is inserted"],
  102: [AgentFailureError, "The agent cannot reach the token's driver"],
  103: [AgentFailureError, "The token could not be read"],
  104: [CertificateNotFoundError, "The certificate was not found on the token"],
  106: [AgentFailureError, "Signing failed"],
  107: [NotLoggedInError, "No token is logged in, or no certificate is chosen in the agent"],
  108: [InvalidRequestError, "The request was not valid"],
  109: [NotLoggedInError, "Log in to the token first"],
  110: [WrongPINError, "The PIN is wrong"],
  111: [CancelledError, "You cancelled, or denied this site in the agent"],
  112: [PINPausedError, "PIN attempts are paused to protect the token; wait and try again"],
  501: [InvalidRequestError, "The agent does not co-sign an existing signature"],
};
const busyText = "The agent has too many requests waiting; answer its open windows and try again";

// Errors the extension and its host answer themselves.
const transportErrors = {
  MESSAGE_TOO_LARGE: [MessageTooLargeError, "The document is too large to sign"],
  BUSY: [BusyError, busyText],
  INVALID_REQUEST: [InvalidRequestError, "The request was not valid"],
  INVALID_MESSAGE: [InvalidRequestError, "The request was not valid"],
  INVALID_REPLY: [AgentFailureError, "The agent's answer could not be read"],
  AGENT_UNAVAILABLE: [AgentUnreachableError, unreachableText],
  HOST_UNAVAILABLE: [AgentUnreachableError, unreachableText],
  EXTENSION_UNAVAILABLE: [AgentUnreachableError, "The browser extension stopped; reload the page"],
};

// The typed error of a command-protocol reply, or null when it succeeded.
export function errorOfReply(reply) {
  if (!reply || typeof reply !== "object")
    return new AgentFailureError("INVALID_REPLY", "not a JSON object", "The agent's answer could not be read", reply);
  const code = Number(reply.errorCode ?? reply.result ?? 0);
  if (code === 0 && reply.status !== "error")
    return null;
  const comments = typeof reply.comments === "string" ? reply.comments : "";
  if (code === -1 && /too many requests/i.test(comments))
    return new BusyError(code, comments, busyText, reply);
  const [Type, text] = commandErrors[code] || [AgentFailureError, "The agent could not do it"];
  return new Type(code, comments, text, reply);
}

export function errorOfTransport(code, message) {
  const [Type, text] = transportErrors[code] || [AgentFailureError, "The agent could not do it"];
  return new Type(code, message, text);
}

function timeoutError(what, ms) {
  return new TimeoutError("TIMEOUT", `${what} took longer than ${ms} ms`,
    "The agent did not answer in time. If one of its windows is open, answer it and try again.");
}

function withTimeout(promise, ms, what, onTimeout = () => {}) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => {
      onTimeout();
      reject(timeoutError(what, ms));
    }, ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// ---- Transports ---------------------------------------------------------------------------------

// Through the browser extension: the page posts to its own window; the extension answers there.
export class ExtensionTransport {
  constructor(win = globalThis.window) {
    this.name = "extension";
    this.window = win;
    this.nextId = 1;
    this.waiting = new Map();
    this.listener = (event) => {
      const data = event.data;
      if (event.source !== this.window || !data || data.channel !== extensionChannel)
        return;
      if (data.type === "pong" || data.type === "ready")
        this.version = data.version;
      if (data.type !== "reply")
        return;
      const request = this.waiting.get(data.id);
      if (!request)
        return;
      this.waiting.delete(data.id);
      if (data.error)
        request.reject(errorOfTransport(data.error.code, data.error.message));
      else
        request.resolve(data.reply);
    };
    this.window.addEventListener("message", this.listener);
  }

  // Whether the extension runs in this page: its mark on the document, or an answer to a ping.
  async detect(ms = 300) {
    if (this.window.document?.documentElement?.hasAttribute("data-orvo-extension"))
      return true;
    this.version = undefined;
    this.window.postMessage({ channel: extensionChannel, type: "ping" }, this.window.location.origin);
    const started = Date.now();
    while (this.version === undefined && Date.now() - started < ms)
      await new Promise((resolve) => setTimeout(resolve, 25));
    return this.version !== undefined;
  }

  // The reply's text.
  send(message, ms) {
    const id = `orvo-${this.nextId++}`;
    const answer = new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
    this.window.postMessage({ channel: extensionChannel, type: "request", id, message }, this.window.location.origin);
    return withTimeout(answer, ms, "The extension's request", () => this.waiting.delete(id));
  }

  close() {
    this.window.removeEventListener("message", this.listener);
  }
}

// One WebSocket connection per request: replies of requests in flight may come in any order.
export class WebSocketTransport {
  constructor(url) {
    this.name = "websocket";
    this.url = url;
  }

  send(message, ms) {
    let socket;
    const answer = new Promise((resolve, reject) => {
      socket = new WebSocket(this.url);
      socket.onopen = () => socket.send(JSON.stringify(message));
      socket.onmessage = (event) => {
        resolve(String(event.data));
        socket.close();
      };
      socket.onerror = () => reject(new AgentUnreachableError("UNREACHABLE", `no answer on ${this.url}`, unreachableText));
      socket.onclose = () => reject(new AgentUnreachableError("UNREACHABLE", `${this.url} closed`, unreachableText));
    });
    return withTimeout(answer, ms, "The WebSocket request", () => socket && socket.close());
  }

  close() {}
}

// The /crypto family over HTTP: the command's name is the route, the rest is the body.
export class HTTPTransport {
  constructor(url) {
    this.name = "http";
    this.url = url.replace(/\/$/, "");
  }

  async send(message, ms) {
    const { function: name, ...body } = message;
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), ms);
    try {
      const answer = await fetch(`${this.url}/crypto/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal: controller.signal,
        // Chromium then asks the user for the loopback permission instead of refusing.
        targetAddressSpace: "loopback",
      });
      if (answer.status === 429)
        throw new BusyError(429, "429", busyText);
      if (answer.status === 413)
        throw errorOfTransport("MESSAGE_TOO_LARGE", "413");
      return await answer.text();
    } catch (error) {
      if (error instanceof OrvoError)
        throw error;
      if (controller.signal.aborted)
        throw timeoutError("The HTTP request", ms);
      throw new AgentUnreachableError("UNREACHABLE", String(error), unreachableText);
    } finally {
      clearTimeout(timer);
    }
  }

  close() {}
}

// "granted", "prompt", "denied", or "unknown" where the browser has no such permission.
export async function loopbackPermission(nav = globalThis.navigator) {
  try {
    return (await nav.permissions.query({ name: "loopback-network" })).state;
  } catch {
    return "unknown";
  }
}

// ---- The client ---------------------------------------------------------------------------------

export class OrvoClient {
  constructor(options = {}) {
    this.options = {
      httpURL: "http://127.0.0.1:6210",
      webSocketURLs: ["ws://127.0.0.1:8181", "ws://127.0.0.1:13589"],
      transports: ["extension", "websocket", "http"],
      findTimeoutMs: 3000, // each transport's getVersion while finding the agent
      timeoutMs: 15000, // a call that needs no person
      userTimeoutMs: 300000, // a call that may wait for the consent or PIN dialog
      ...options,
    };
    this.transport = null;
  }

  // Finds the agent: the first transport that answers getVersion. Throws PermissionDeniedError
  // when no transport answered and the browser has not granted the loopback permission (a
  // browser without that permission reads "unknown"), else AgentUnreachableError. A page served
  // from the loopback itself is not gated, but the browser still reads "prompt" there: without a
  // running agent such a page (a developer's) hears about the permission.
  async connect() {
    if (this.transport)
      return this.transport;
    const permission = await loopbackPermission();
    let last = null;
    for (const kind of this.options.transports) {
      for (const transport of await this.candidates(kind, permission)) {
        try {
          const reply = JSON.parse(await transport.send({ function: "getVersion" }, this.options.findTimeoutMs));
          if (!errorOfReply(reply)) {
            this.transport = transport;
            this.version = reply.version;
            return transport;
          }
        } catch (error) {
          last = error;
        }
        transport.close();
      }
    }
    if (permission === "denied")
      throw new PermissionDeniedError("PERMISSION_DENIED", "loopback-network denied",
        "Your browser blocks this site from reaching apps on this device. Allow \"Local network access\" " +
          "for this site (the icon left of the address bar, then the site settings) and reload, or install " +
          "the OrvoTokenManager browser extension.");
    // Not granted (yet): Chromium refuses loopback requests of a public page at once, Firefox holds
    // them until the user answers its prompt, so the loopback's failure is the permission's. The
    // state is read again: the user may have answered the prompt meanwhile.
    const now = await loopbackPermission();
    const unanswered = !last || last instanceof AgentUnreachableError || last instanceof TimeoutError;
    if (unanswered && (now === "prompt" || now === "denied"))
      throw new PermissionDeniedError(now === "denied" ? "PERMISSION_DENIED" : "PERMISSION_NOT_GRANTED",
        `loopback-network ${now}`,
        "Your browser has not let this site reach apps on this device yet. Allow \"Local network access\" " +
          "for this site when the browser asks (or in the site settings: the icon left of the address bar) " +
          "and try again, or install the OrvoTokenManager browser extension.");
    throw last instanceof OrvoError && !(last instanceof TimeoutError)
      ? last
      : new AgentUnreachableError("UNREACHABLE", "no transport answered", unreachableText);
  }

  async candidates(kind, permission) {
    if (kind === "extension") {
      if (typeof window === "undefined")
        return [];
      const extension = new ExtensionTransport();
      if (await extension.detect())
        return [extension];
      extension.close();
      return [];
    }
    // The loopback transports are of no use once the browser denies them.
    if (permission === "denied")
      return [];
    if (kind === "websocket")
      return this.options.webSocketURLs.map((url) => new WebSocketTransport(url));
    if (kind === "http")
      return [new HTTPTransport(this.options.httpURL)];
    return [];
  }

  // Sends one command-protocol message ({function: ..., ...}) and answers the agent's reply
  // object; a reply with an error code throws its typed error. verifyCMS answers true or false.
  async call(message, { timeoutMs } = {}) {
    const transport = await this.connect();
    const quick = ["getVersion", "verifyCMS"].includes(message.function);
    const ms = timeoutMs ?? (quick ? this.options.timeoutMs : this.options.userTimeoutMs);
    const text = await transport.send(message, ms);
    if (text === "True" || text === "False")
      return text === "True";
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new AgentFailureError("INVALID_REPLY", text.slice(0, 200), "The agent's answer could not be read");
    }
    const error = errorOfReply(reply);
    if (error)
      throw error;
    return reply;
  }

  getVersion() {
    return this.call({ function: "getVersion" }).then((reply) => reply.version);
  }
  // Every certificate of the logged-in token (and the agent's kept files), in one shape whichever
  // transport carries it: {subject, issuer, serialNumber, thumbprint, validFrom, validTo,
  // certificate}; `certificate` is the Base64 DER where the transport gives it, else null, and the
  // dates are as the transport writes them.
  async getCertificates() {
    const transport = await this.connect();
    if (transport.name === "http") {
      // /crypto/getCertInfo answers only the certificate chosen in the agent.
      const reply = await this.call({ function: "certificates" });
      return (reply.certInfos || []).map((c) => ({
        subject: c.subject, issuer: c.issuer, serialNumber: c.serialNumber, thumbprint: c.thumbprint,
        validFrom: c.validFrom, validTo: c.validTo, certificate: null,
      }));
    }
    const reply = await this.call({ function: "getCertInfo" });
    return (reply.certInfos || []).map((c) => ({
      subject: c.subject, issuer: c.issuer, serialNumber: c.serialnumber, thumbprint: c.thumbprint,
      validFrom: c.notbefore, validTo: c.notafter, certificate: c.pubCert ?? null,
    }));
  }
  // `silent` and `pin` count only for a page listed in the agent's trusted origins; every other
  // page's signature goes through the agent's PIN dialog whatever it sends.
  sign(text, { certificateThumbprint, detached = false, silent, pin } = {}) {
    const message = { function: "signMSG", obj: text, detached };
    if (certificateThumbprint)
      message.cert_thumb = certificateThumbprint;
    if (silent !== undefined)
      message.silent = silent;
    if (pin !== undefined)
      message.pin = pin;
    return this.call(message).then((reply) => reply.signedMsg);
  }

  close() {
    this.transport?.close();
    this.transport = null;
  }
}
