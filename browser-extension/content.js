// Runs in the top frame of https pages. The page asks with window.postMessage and hears back the
// same way; only messages the page's own window posted to itself are taken, never another frame's
// or window's. The origin is not read from the page: the background script takes it from the
// browser. A large message goes to the background in pieces, a few at a time, so that the page
// keeps moving while it is sent and hears how far it got; a request the page gave up is withdrawn.
(() => {
  "use strict";
  const channel = "orvo-token-manager";
  const version = chrome.runtime.getManifest().version;
  // The cap of a WebSocket message; the host refuses larger ones too.
  const maxMessageBytes = 16 * 1024 * 1024 - 4096;
  const maxWaiting = 64;
  // Requests handed to the agent at once, as many as it reads of one page at once: the others wait
  // here, so that a withdrawal never waits behind them.
  const maxInFlight = 4;
  // A message longer than one piece goes in pieces of this many characters, at most `piecesAhead`
  // of them not yet taken by the host; one such message at a time.
  const pieceLength = 256 * 1024;
  const piecesAhead = 8;
  // Each waiting request by the page's id: {text, bytes, sent}.
  const waiting = new Map();
  const queue = [];
  let inFlight = 0;
  // The message being sent in pieces: its text and bytes, where its pieces end, the next piece, the
  // bytes of each piece the host has not taken yet, and the bytes it took.
  let sending = null;
  let port = null;

  // Readiness: a request the page sends as soon as it sees the mark is held until the background
  // takes it. As the browser starts, the content script may run before the background listens
  // (Firefox starts it after the first page): a port opened then is refused, or takes what is posted
  // on it before the background has it and drops it. So a port counts only once the background said
  // "ready" on it; until then the page's messages wait here (bounded by maxWaiting and heldLimit),
  // and a port refused or silent is opened again until startLimitMs have passed.
  const startLimitMs = 30000;
  // How long each port is given to say "ready" before it is taken for silent and opened again.
  const readyWaitsMs = [2000, 4000];
  const retryMs = 100;
  // The bytes of requests whose text is still here (not yet handed to the background whole).
  const heldLimit = 2 * maxMessageBytes;
  let heldBytes = 0;
  let ready = false;
  let firstTry = 0;
  let tries = 0;
  let timer = null;

  const post = (message) => window.postMessage({ channel, ...message }, window.location.origin);
  const fail = (id, code, text) => post({ type: "reply", id, error: { code, message: text } });

  function answered(answer) {
    if (answer && answer.type === "ready") {
      ready = true;
      tries = 0;
      clearTimeout(timer);
      sendNext();
      return;
    }
    if (!answer || !waiting.has(answer.id))
      return;
    if (Number.isInteger(answer.received)) {
      pieceTaken(answer.id);
      return;
    }
    if (answer.error) {
      finish(answer.id);
      fail(answer.id, String(answer.error.code), String(answer.error.message));
      return;
    }
    // The reply's parts, in order, joined once the last came.
    const request = waiting.get(answer.id);
    (request.reply ??= []).push(String(answer.data));
    if (request.reply.length < answer.parts)
      return;
    finish(answer.id);
    // A reply longer than the browser's longest string (Chromium's is near 512 Mi characters)
    // cannot be joined: the page hears so now rather than wait for its own time-out.
    let reply;
    try {
      reply = request.reply.join("");
    } catch (error) {
      fail(answer.id, "MESSAGE_TOO_LARGE", "The agent's reply is too large for this browser");
      return;
    }
    post({ type: "reply", id: answer.id, reply });
  }

  // Opens a port when there is none; requests go on it once the background said "ready".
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

  // The port went (a ready one takes the requests sent on it along), or no port came, or the page
  // was left: every waiting request is told, and the next one starts afresh.
  function stopped(text) {
    clearTimeout(timer);
    port = null;
    ready = false;
    firstTry = 0;
    tries = 0;
    sending = null;
    queue.length = 0;
    inFlight = 0;
    heldBytes = 0;
    const lost = [...waiting.keys()];
    waiting.clear();
    for (const id of lost)
      fail(id, "EXTENSION_UNAVAILABLE", text);
  }

  // The background has the request's text whole: it no longer counts as held here.
  function release(request) {
    if (!request || !request.held)
      return;
    request.held = false;
    request.text = null;
    heldBytes -= request.bytes;
  }

  // A message to the background on the ready port; false when the port closed under it.
  function send(message) {
    try {
      port.postMessage(message);
      return true;
    } catch (error) {
      stopped("The extension stopped; reload the page");
      return false;
    }
  }

  // The request no longer waits: its place goes to the next.
  function finish(id) {
    const request = waiting.get(id);
    waiting.delete(id);
    release(request);
    if (request && request.sent)
      --inFlight;
    if (sending && sending.id === id)
      sending = null;
    setTimeout(sendNext, 0);
  }

  function sendNext() {
    if (!ready) {
      if (queue.length > 0)
        connect();
      return;
    }
    while (inFlight < maxInFlight && queue.length > 0) {
      const id = queue[0];
      const request = waiting.get(id);
      if (!request) {
        queue.shift();
        continue;
      }
      const large = request.text.length > pieceLength;
      if (large && sending)
        return;
      queue.shift();
      request.sent = true;
      ++inFlight;
      if (!large) {
        if (!send({ id, message: request.text }))
          return;
        release(request);
        continue;
      }
      sending = { id, text: request.text, bytes: request.bytes, ends: pieceEnds(request.text), part: 0,
        unanswered: [], sent: 0 };
      request.text = null;
      sendPieces();
    }
  }

  // Where each piece of a text ends: never between the two halves of a character.
  function pieceEnds(text) {
    const ends = [];
    for (let at = 0; at < text.length;) {
      let end = Math.min(at + pieceLength, text.length);
      const last = text.charCodeAt(end - 1);
      if (end < text.length && last >= 0xd800 && last < 0xdc00)
        --end;
      ends.push(end);
      at = end;
    }
    return ends;
  }

  // Pieces of the message being sent, up to `piecesAhead` the host has not taken yet; each in a task
  // of its own, so that the page's own work runs between them.
  function sendPieces() {
    const message = sending;
    if (!message || message.part >= message.ends.length || message.unanswered.length >= piecesAhead)
      return;
    const from = message.part === 0 ? 0 : message.ends[message.part - 1];
    const data = message.text.slice(from, message.ends[message.part]);
    const piece = { id: message.id, part: message.part, data };
    if (message.part === 0)
      Object.assign(piece, { parts: message.ends.length, bytes: message.bytes });
    ++message.part;
    message.unanswered.push(utf8Length(data));
    if (!send(piece))
      return;
    setTimeout(sendPieces, 0);
  }

  // The host took a piece: the page hears how far the message got, and the next piece may go.
  function pieceTaken(id) {
    const message = sending;
    if (!message || message.id !== id || message.unanswered.length === 0)
      return;
    message.sent += message.unanswered.shift();
    post({ type: "progress", id, sent: message.sent, total: message.bytes });
    if (message.part < message.ends.length) {
      sendPieces();
      return;
    }
    if (message.unanswered.length === 0) {
      // Whole at the host: the next large message may go.
      sending = null;
      release(waiting.get(id));
      setTimeout(sendNext, 0);
    }
  }

  function withdraw(id) {
    const request = waiting.get(id);
    if (!request)
      return;
    const sent = request.sent;
    finish(id);
    if (sent && port && ready)
      send({ id, cancel: true });
  }

  function validId(id) {
    return (typeof id === "string" && id.length > 0 && id.length <= 64)
      || (Number.isSafeInteger(id) && id >= 0);
  }

  // UTF-8 bytes of a well-formed text, counted without encoding it (a text of ASCII alone, such as
  // Base64 in JSON, at once).
  function utf8Length(text) {
    let bytes = text.length;
    if (!/[^\x00-\x7f]/.test(text))
      return bytes;
    for (let i = 0; i < text.length; ++i) {
      const c = text.charCodeAt(i);
      if (c >= 0x80)
        bytes += c < 0x800 ? 1 : 2; // a surrogate pair: two units of four bytes
    }
    return bytes;
  }

  // Whether a text has the form of a JSON object, {...}, read from its ends only.
  function objectShaped(text) {
    const blank = (c) => c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d;
    let first = 0;
    let last = text.length - 1;
    while (first <= last && blank(text.charCodeAt(first)))
      ++first;
    while (last > first && blank(text.charCodeAt(last)))
      --last;
    return first < last && text[first] === "{" && text[last] === "}";
  }

  function request(data) {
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
    // A text that cannot be a JSON object, or holds half a character, is refused here.
    if (typeof text !== "string" || !objectShaped(text) || !text.isWellFormed()) {
      fail(data.id, "INVALID_REQUEST", "The message is not JSON");
      return;
    }
    const bytes = text.length > maxMessageBytes ? text.length : utf8Length(text);
    if (bytes > maxMessageBytes) {
      fail(data.id, "MESSAGE_TOO_LARGE", "The message is too large");
      return;
    }
    if (waiting.size >= maxWaiting || heldBytes + bytes > heldLimit) {
      fail(data.id, "BUSY", "Too many requests waiting; try again later");
      return;
    }
    waiting.set(data.id, { text, bytes, sent: false, held: true });
    heldBytes += bytes;
    queue.push(data.id);
    sendNext();
  }

  window.addEventListener("message", (event) => {
    // The page's own window only: not a frame inside it, not an opener or another tab.
    if (event.source !== window || event.origin !== window.location.origin)
      return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.channel !== channel)
      return;
    if (data.type === "ping")
      post({ type: "pong", version });
    else if (data.type === "request")
      request(data);
    else if (data.type === "cancel")
      withdraw(data.id);
  });

  // The page is left (closed, or another one loaded in its tab, even one that keeps it to come back
  // to): its requests go with it, and the agent closes their dialogs.
  window.addEventListener("pagehide", () => {
    const left = port;
    if (!left)
      return;
    stopped("The page was left while the request waited; ask again");
    left.disconnect();
  });

  // How a page knows the extension is there before it asks.
  document.documentElement.setAttribute("data-orvo-extension", version);
  post({ type: "ready", version });
})();
