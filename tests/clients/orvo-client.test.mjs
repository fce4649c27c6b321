// The page's client module without a browser: one table maps every documented error code of every
// family to its typed error, checked against docs/API.md; one failure is one error class whatever
// the transport; answers no family writes are never a success; the extension transport takes only
// its own window's replies; the client falls back from the extension to the WebSocket to HTTP and
// skips the loopback once the browser denies it; every call ends by its time-out.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readFileSync } from "node:fs";

const module = await import(process.env.ORVO_CLIENT_MODULE);
const {
  OrvoClient, ExtensionTransport, errorOfReply, errorOfTransport, extensionChannel,
  AgentUnreachableError, BusyError, CancelledError, InvalidRequestError, TooLargeError,
  NotLoggedInError, PermissionDeniedError, PINPausedError, TimeoutError, WrongPINError, AgentFailureError,
  InvalidReplyError,
} = module;

test("documented errors become typed errors with the user's words", () => {
  const cases = [
    [{ errorCode: 110, result: 110, status: "error", comments: "Wrong PIN" }, WrongPINError, /PIN was wrong/],
    // A Deny the agent keeps: trying again does not ask again, so the words say where it is taken back.
    [{ errorCode: 111, status: "error", comments: "Denied by the user" }, CancelledError,
      /not allowed.*kept.*Settings.*"Answers given to pages".*"Forget"/],
    [{ errorCode: 112, status: "error" }, PINPausedError, /OrvoTokenManager window/],
    [{ errorCode: 109, status: "error" }, NotLoggedInError, /Log in/],
    [{ errorCode: 108, status: "error" }, InvalidRequestError, /not valid/],
    [{ errorCode: 104, result: 104, status: "error", comments: "Certificate not found" }, module.CertificateNotFoundError,
      /certificate/],
    // 104 is also a certificate list that could not be read, in the token's words: not "not found".
    [{ errorCode: 104, result: 104, status: "error", comments: "The token could not be read." }, AgentFailureError,
      /token could not be read/],
    [{ errorCode: -1, status: "error", comments: "Too many requests waiting; try again later" }, BusyError, /too many/],
    [{ errorCode: -1, status: "error", comments: "Token clearing not supported" }, module.NotSupportedError, /Update/],
    [{ errorCode: 999, status: "error" }, AgentFailureError, /could not/],
    ["not an object", InvalidReplyError, /could not be read/],
    // Shapes that are no command reply are never a success.
    [{ code: "ERROR", message: "Request too large" }, InvalidReplyError, /could not be read/],
    [{ result: 0 }, InvalidReplyError, /could not be read/],
    [{ errorCode: 0, result: 0, status: "error" }, InvalidReplyError, /could not be read/],
    [[], InvalidReplyError, /could not be read/],
  ];
  for (const [reply, Type, words] of cases) {
    const error = errorOfReply(reply);
    assert.ok(error instanceof Type, JSON.stringify(reply));
    assert.match(error.userMessage, words);
  }
  assert.equal(errorOfReply({ errorCode: 0, result: 0, status: "success" }), null);
  assert.ok(errorOfTransport("MESSAGE_TOO_LARGE", "x") instanceof TooLargeError);
  assert.ok(errorOfTransport("HOST_UNAVAILABLE", "x") instanceof AgentUnreachableError);
});

// A window as the content script and the page share it: postMessage reaches every listener with
// the window itself as the source, unless another source is given.
function fakeWindow({ marked = true } = {}) {
  const listeners = new Set();
  const win = {
    location: { origin: "https://bank.example" },
    document: { documentElement: { hasAttribute: (name) => marked && name === "data-orvo-extension" } },
    // Messages only: the page is never left here.
    addEventListener: (type, listener) => type === "message" && listeners.add(listener),
    removeEventListener: (type, listener) => listeners.delete(listener),
    posted: [],
    postMessage(data, targetOrigin, source = win) {
      win.posted.push({ data, targetOrigin });
      for (const listener of [...listeners]) listener({ data, source, origin: targetOrigin });
    },
  };
  return win;
}

test("the extension transport takes replies of its own window only, and times out", async () => {
  const win = fakeWindow();
  const transport = new ExtensionTransport(win);
  assert.equal(await transport.detect(), true);
  const answer = transport.send({ function: "getVersion" }, 1000);
  const request = win.posted.find((p) => p.data.type === "request").data;
  assert.equal(win.posted.at(-1).targetOrigin, "https://bank.example");
  // Another frame's forged reply is not taken; the page's own is.
  win.postMessage({ channel: extensionChannel, type: "reply", id: request.id, reply: "forged" }, "*", { other: true });
  win.postMessage({ channel: extensionChannel, type: "reply", id: request.id, reply: '{"result":0}' }, "https://bank.example");
  assert.equal(await answer, '{"result":0}');

  const failed = transport.send({ function: "signMSG" }, 1000);
  const second = win.posted.filter((p) => p.data.type === "request").at(-1).data;
  win.postMessage({ channel: extensionChannel, type: "reply", id: second.id, error: { code: "MESSAGE_TOO_LARGE", message: "x" } });
  await assert.rejects(failed, TooLargeError);

  // A request whose time ran out is withdrawn: the extension hears it under the request's id, and
  // the page its progress meanwhile.
  const progress = [];
  const late = transport.send({ function: "signMSG" }, 30, { onProgress: (p) => progress.push(p) });
  const third = win.posted.filter((p) => p.data.type === "request").at(-1).data;
  win.postMessage({ channel: extensionChannel, type: "progress", id: third.id, sent: 512, total: 1024 });
  await assert.rejects(late, TimeoutError);
  assert.deepEqual(win.posted.at(-1).data, { channel: extensionChannel, type: "cancel", id: third.id });
  assert.deepEqual(progress, [{ stage: "sending", done: 512, total: 1024 }]);
  // The text the caller made is what goes.
  transport.send({ function: "getVersion" }, 30, { text: '{"function":"getVersion"}' }).catch(() => {});
  assert.equal(win.posted.filter((p) => p.data.type === "request").at(-1).data.message, '{"function":"getVersion"}');
  assert.equal(await new ExtensionTransport(fakeWindow({ marked: false })).detect(50), false);
  transport.close();

  // A content script that starts after a request was posted ("ready" again: Firefox started the
  // extension twice) never saw it: it is withdrawn and posted again under a new id, and answered.
  const twice = fakeWindow();
  const page = new ExtensionTransport(twice);
  const waited = page.send({ function: "getVersion" }, 1000);
  const lost = twice.posted.at(-1).data;
  twice.postMessage({ channel: extensionChannel, type: "ready", version: "1" });
  const [cancel, again] = twice.posted.slice(-2).map((p) => p.data);
  assert.deepEqual(cancel, { channel: extensionChannel, type: "cancel", id: lost.id });
  assert.equal(again.type, "request");
  assert.notEqual(again.id, lost.id);
  assert.deepEqual(again.message, lost.message);
  twice.postMessage({ channel: extensionChannel, type: "reply", id: lost.id, reply: "stale" });
  twice.postMessage({ channel: extensionChannel, type: "reply", id: again.id, reply: '{"result":0}' });
  assert.equal(await waited, '{"result":0}');
  page.close();
});

// A client whose transports are scripted: each answers a getVersion reply, fails or hangs.
class ScriptedClient extends OrvoClient {
  constructor(script, options) {
    super({ findTimeoutMs: 50, extensionTimeoutMs: 50, ...options });
    this.script = script;
    this.tried = [];
  }
  async candidates(kind, permission) {
    if (permission === "denied" && kind !== "extension")
      return [];
    const behaviour = this.script[kind];
    if (!behaviour)
      return [];
    const tried = this.tried;
    return [{
      name: kind,
      close() {},
      send(message, ms) {
        tried.push(kind);
        if (behaviour === "answers")
          return Promise.resolve(JSON.stringify({ result: 0, errorCode: 0, status: "success", version: kind }));
        if (behaviour === "fails")
          return Promise.reject(new AgentUnreachableError("UNREACHABLE", "", ""));
        return new Promise((_, reject) => setTimeout(() => reject(new TimeoutError("TIMEOUT", "", "")), ms));
      },
      // HTTP's side: the same behaviour as a /crypto answer.
      request(method, path, body, ms) {
        return this.send({}, ms).then((text) => ({ status: 200, text }));
      },
    }];
  }
}

test("the client falls back from the extension to the WebSocket to HTTP", async () => {
  const cases = [
    [{ extension: "answers", websocket: "answers", http: "answers" }, "extension", ["extension"]],
    [{ extension: "hangs", websocket: "fails", http: "answers" }, "http", ["extension", "websocket", "http"]],
    [{ websocket: "answers", http: "answers" }, "websocket", ["websocket"]],
  ];
  for (const [script, chosen, tried] of cases) {
    const client = new ScriptedClient(script);
    assert.equal(await client.getVersion(), chosen);
    assert.deepEqual(client.tried.slice(0, tried.length), tried);
  }
  await assert.rejects(new ScriptedClient({ websocket: "fails" }).connect(), AgentUnreachableError);
  // The real HTTP transport finds the agent by its /crypto route.
  const original = globalThis.fetch;
  const seen = [];
  globalThis.fetch = scriptedFetch({ body: JSON.stringify({ result: 0, errorCode: 0, status: "success", version: "9" }) },
    seen);
  try {
    assert.equal(await new OrvoClient({ transports: ["http"] }).getVersion(), "9");
    assert.equal(seen[0].url, "http://127.0.0.1:6210/crypto/getVersion");
  } finally {
    globalThis.fetch = original;
  }
});

test("a denied loopback permission leaves the extension alone, and says so when it is missing", async () => {
  const original = globalThis.navigator;
  Object.defineProperty(globalThis, "navigator", {
    configurable: true,
    value: { permissions: { query: async ({ name }) => ({ state: name === "loopback-network" ? "denied" : "granted" }) } },
  });
  try {
    const withExtension = new ScriptedClient({ extension: "answers", websocket: "answers" });
    assert.equal(await withExtension.getVersion(), "extension");
    const without = new ScriptedClient({ websocket: "answers", http: "answers" });
    await assert.rejects(without.connect(), PermissionDeniedError);
    assert.deepEqual(without.tried, []);
  } finally {
    Object.defineProperty(globalThis, "navigator", { configurable: true, value: original });
  }
});

test("a loopback that fails while the permission is not granted is the permission's fault", async () => {
  const original = globalThis.navigator;
  const withState = (state) => Object.defineProperty(globalThis, "navigator", {
    configurable: true,
    value: { permissions: { query: async () => ({ state }) } },
  });
  try {
    const cases = [
      // [permission, transports, the error, its code]
      ["prompt", { websocket: "fails", http: "fails" }, PermissionDeniedError, "PERMISSION_NOT_GRANTED"],
      ["prompt", { websocket: "hangs", http: "hangs" }, PermissionDeniedError, "PERMISSION_NOT_GRANTED"],
      ["granted", { websocket: "fails", http: "fails" }, AgentUnreachableError, "UNREACHABLE"],
      ["unknown", { websocket: "fails", http: "fails" }, AgentUnreachableError, "UNREACHABLE"],
    ];
    for (const [state, script, Type, code] of cases) {
      withState(state);
      const client = new ScriptedClient(script);
      await assert.rejects(client.connect(), (error) => error instanceof Type && error.code === code,
        `${state} ${JSON.stringify(script)}`);
      assert.deepEqual(client.tried, ["websocket", "http"]);
    }
    // Granted while the page asked: the agent is simply not answering.
    let state = "prompt";
    Object.defineProperty(globalThis, "navigator", {
      configurable: true,
      value: { permissions: { query: async () => { const now = state; state = "granted"; return { state: now }; } } },
    });
    await assert.rejects(new ScriptedClient({ websocket: "fails" }).connect(), AgentUnreachableError);
    // A plain http page served from the loopback (a developer's) is not gated: its failure is the
    // agent's. An https one may be a public page's stand-in, which is.
    const running = /^This page cannot reach .* Check that it is running .*, then reload this page\.$/;
    const loopbackPages = [
      ["http:", "127.0.0.1", AgentUnreachableError],
      ["http:", "localhost", AgentUnreachableError],
      ["http:", "[::1]", AgentUnreachableError],
      ["https:", "127.0.0.1", PermissionDeniedError],
    ];
    for (const [protocol, hostname, Type] of loopbackPages) {
      withState("prompt");
      globalThis.location = { protocol, hostname };
      await assert.rejects(new ScriptedClient({ websocket: "hangs", http: "hangs" }).connect(), (error) =>
        error instanceof Type && running.test(error.userMessage) === (Type === AgentUnreachableError), hostname);
    }
  } finally {
    delete globalThis.location;
    Object.defineProperty(globalThis, "navigator", { configurable: true, value: original });
  }
});

test("in Firefox, a page that finds neither the extension nor the agent says to start Firefox again", async () => {
  // An OrvoTokenManager installed while Firefox was open brings an extension Firefox starts only
  // when it starts again. Where the extension is there, or in another browser, that is no advice.
  const original = globalThis.navigator;
  const firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0";
  const chromium = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36";
  const restart = /installed OrvoTokenManager while Firefox was open, close Firefox and start it again\.$/;
  try {
    const cases = [
      // [user agent, loopback permission, transports, the error, whether it says to restart]
      [firefox, "prompt", { websocket: "fails", http: "fails" }, PermissionDeniedError, true],
      [firefox, "denied", { websocket: "fails", http: "fails" }, PermissionDeniedError, true],
      [firefox, "granted", { websocket: "fails", http: "fails" }, AgentUnreachableError, true],
      [firefox, "granted", { extension: "fails", websocket: "fails" }, AgentUnreachableError, false],
      [chromium, "prompt", { websocket: "fails", http: "fails" }, PermissionDeniedError, false],
      [chromium, "granted", { websocket: "fails", http: "fails" }, AgentUnreachableError, false],
    ];
    for (const [userAgent, state, script, Type, says] of cases) {
      Object.defineProperty(globalThis, "navigator", {
        configurable: true, value: { userAgent, permissions: { query: async () => ({ state }) } },
      });
      const name = `${userAgent.includes("Firefox") ? "Firefox" : "Chromium"} ${state} ${JSON.stringify(script)}`;
      await assert.rejects(new ScriptedClient(script).connect(), (error) => {
        assert.ok(error instanceof Type, `${name}: ${error.name}`);
        assert.equal(restart.test(error.userMessage), says, `${name}: ${error.userMessage}`);
        return true;
      });
    }
  } finally {
    Object.defineProperty(globalThis, "navigator", { configurable: true, value: original });
  }
});

test("sign passes silent and the PIN only when given", async () => {
  const sent = [];
  const client = new OrvoClient();
  client.transport = { name: "scripted", close() {}, send: async (message) => {
    sent.push(message);
    return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: "TUlJ" });
  } };
  assert.equal(await client.sign("order", { detached: true }), "TUlJ");
  assert.equal(await client.sign("order", { silent: true, pin: "1234" }), "TUlJ");
  assert.deepEqual(sent, [
    { function: "signMSG", obj: "order", detached: true },
    { function: "signMSG", obj: "order", detached: false, silent: true, pin: "1234" },
  ]);
});

test("certificates come in one shape over HTTP and over the command protocol", async () => {
  const replies = {
    http: { path: "/api/v1/certificates", reply: { certificates: [{ id: "1", subject: "CN=A", issuer: "CN=R",
      serialNumber: "0A", thumbprint: "AB", validFrom: "2026-01-01T00:00:00Z", validTo: "2027-01-01T00:00:00Z",
      isValid: true, daysUntilExpiry: 200, hasPrivateKey: true, isActive: false }] } },
    websocket: { function: "getCertInfo", reply: { result: 0, errorCode: 0, status: "success", certInfos: [{
      subject: "CN=A", issuer: "CN=R", serialnumber: "0A", thumbprint: "AB", notbefore: "2026-01-01T00:00:00Z",
      notafter: "2027-01-01T00:00:00Z", pubCert: "MIIB", tokenSN: "1" }] } },
  };
  for (const [name, { function: expected, path, reply }] of Object.entries(replies)) {
    const client = new OrvoClient();
    client.transport = { name, close() {},
      send: async (message) => {
        assert.equal(message.function, expected);
        return JSON.stringify(reply);
      },
      request: async (method, asked) => {
        assert.equal(`${method} ${asked}`, `GET ${path}`);
        return { status: 200, text: JSON.stringify(reply) };
      } };
    const http = name === "http";
    assert.deepEqual(await client.getCertificates(), [{
      subject: "CN=A", issuer: "CN=R", serialNumber: "0A", thumbprint: "AB", validFrom: "2026-01-01T00:00:00Z",
      validTo: "2027-01-01T00:00:00Z", certificate: http ? null : "MIIB", hasPrivateKey: http ? true : null,
      isActive: http ? false : null }]);
  }
});

// ---- One table, checked against the reference ---------------------------------------------------

// The error rows of docs/API.md, per family of the module's table: [family, code, text].
function documentedRows() {
  const text = readFileSync(process.env.ORVO_DOCS_DIR + "/API.md", "utf8");
  const sections = [
    // [heading, family, how a row's cells make the table's code]
    ["### Every family (before a route)", "http", (cells) => `${cells[0]} ${cells[1]}`],
    ["### /api/v1 (HTTP status and `code`)", "api", (cells) => cells[1]],
    ["### /auth", "auth", (cells) => cells[1]],
    ["### /crypto (HTTP 200, in `errorCode`)", "crypto", (cells) => cells[1]],
    ["### WebSocket commands (`errorCode` = `result`)", "command", (cells) => cells[0]],
    ["### WebSocket native actions (`data.code`)", "action", (cells) => cells[0]],
    ["Errors the extension or its host answer themselves", "extension", (cells) => cells[0]],
  ];
  const rows = [];
  for (const [heading, family, codeOf] of sections) {
    // Under "Error codes" (the extension's under its own chapter), not a heading of the same name before.
    const start = text.indexOf(heading, text.indexOf("\n## Error codes\n"));
    assert.notEqual(start, -1, `API.md has no "${heading}"`);
    const lines = text.slice(start).split("\n");
    let at = lines.findIndex((line) => line.startsWith("|"));
    assert.ok(at > 0, heading);
    for (at += 2; at < lines.length && lines[at].startsWith("|"); ++at) {
      const cells = lines[at].split("|").slice(1, -1).map((cell) => cell.trim().replace(/^`(.*)`$/, "$1"));
      rows.push([family, codeOf(cells), cells.slice(-2, -1)[0], lines[at]]);
    }
    assert.ok(rows.some((row) => row[0] === family), `no rows under "${heading}"`);
  }
  return rows;
}

test("every documented error code has its row in the module's one table, and no other", () => {
  const { errorTable, errorOf, OrvoError } = module;
  const documented = documentedRows();
  for (const [family, code, , line] of documented) {
    // A bank server's status or a certificate check's code: the family's "*" row.
    const wanted = code === "status" || code === "check" ? "*" : code;
    assert.ok(errorTable.some((row) => row[0] === family && String(row[1]) === wanted),
      `the module has no ${family} row for ${code}: ${line}`);
  }
  for (const [family, code] of errorTable) {
    if (code === "*" || family === "close")
      continue;
    assert.ok(documented.some((row) => row[0] === family && row[1] === String(code)),
      `the module maps ${family} ${code}, which docs/API.md does not list`);
  }
  // Every family has its catch-all, and each row's words tell the user something to do.
  for (const family of new Set(errorTable.map((row) => row[0]))) {
    const error = errorOf(family, "an undocumented code");
    assert.ok(error instanceof OrvoError && error.userMessage, family);
  }
  for (const [family, code, Type, words] of errorTable) {
    assert.ok(Type.prototype instanceof OrvoError, `${family} ${code}`);
    // Words the agent gives are its own sentences.
    if (typeof words !== "function")
      assert.match(words, /\.$/, `${family} ${code}: ${words}`);
  }
});

test("a code that means two things is told apart by the agent's text, as the reference writes it", () => {
  const { errorOf, CertificateNotFoundError, NotSupportedError, PINLockedError, ConsentDeniedError,
    ConsentNotAnsweredError, AgentFailureError } = module;
  const cases = [
    // A Deny the agent keeps, with where to take it back; a consent closed without an answer, which
    // keeps nothing; the PIN dialog cancelled.
    ["crypto", 111, "Denied by the user", ConsentDeniedError, /kept until.*Forget/],
    ["crypto", 111, "Authentication cancelled or failed", CancelledError, /cancelled/],
    ["command", 111, "Not confirmed by the user", ConsentNotAnsweredError, /without an answer.*nothing was kept/],
    ["action", "AUTH_CANCELLED", "Not confirmed by the user", ConsentNotAnsweredError, /nothing was kept/],
    ["action", "AUTH_CANCELLED", "Denied by the user", ConsentDeniedError, /Forget/],
    ["action", "AUTH_CANCELLED", "Signing cancelled by user", CancelledError, /cancelled/],
    // A hash the key does not sign is the page's request, not the token; the token's own failure is.
    ["command", 106, "This RSA key signs a digest of SHA-256, which the request does not give", InvalidRequestError,
      /does not sign with/],
    ["crypto", 500, "Signing failed: This O'zDSt 1092:2009 key signs a digest of GOST R 34.11-94, which the request " +
      "does not give", InvalidRequestError, /does not sign with/],
    ["command", 106, "The token refused the operation. Remove it, insert it again and retry.", AgentFailureError,
      /Reinsert/],
    ["crypto", -1, "not logged in", NotLoggedInError, /Log in/],
    ["crypto", 1, "Endpoint not found: /crypto/nothing", NotSupportedError, /Update/],
    ["crypto", 101, "Selected certificate not found", CertificateNotFoundError, /certificate/],
    ["command", -1, "Busy: too many requests wait for the user's answer; try again later", BusyError, /windows/],
    ["command", -1, "Token clearing not supported for safety reasons", NotSupportedError, /Update/],
    ["api", "FORBIDDEN", "Denied by the user", ConsentDeniedError, /not allowed/],
    ["api", "FORBIDDEN", "Not confirmed by the user", ConsentNotAnsweredError, /nothing was kept/],
    ["api", "FORBIDDEN", "SHA-1 is not made for pages", InvalidRequestError, /support/],
    ["api", "SERVICE_UNAVAILABLE", "Verification service not available", NotLoggedInError, /Log in/],
    ["auth", "false", "Authentication cancelled", CancelledError, /cancelled/],
    ["action", "SERVICE_UNAVAILABLE", "Too many requests waiting; try again later", BusyError, /windows/],
    // A lock, a virtual token's lock (in the agent's words, which say when it ends) and the pause.
    ["crypto", 112, "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.",
      PINLockedError, /PUK/],
    ["command", 112, "The virtual token's PIN is locked after 3 wrong PINs. Try again in 5 min.", PINLockedError,
      /^The virtual token's PIN is locked after 3 wrong PINs\. Try again in 5 min\.$/],
    ["crypto", 112, "The virtual token's PIN is locked for good after too many wrong PINs. Contact your bank.",
      PINLockedError, /for good.*bank/],
    ["command", 112, "PIN entry from requests is paused after 3 wrong PINs, to keep the token from locking", PINPausedError,
      /paused/],
  ];
  for (const [family, code, text, Type, words] of cases) {
    const error = errorOf(family, code, text);
    assert.ok(error instanceof Type, `${family} ${code} ${text}: ${error.name}`);
    assert.match(error.userMessage, words, `${family} ${code} ${text}`);
    assert.equal(error.message, text);
  }
});

// ---- One failure, one error, whatever the transport ---------------------------------------------

// A WebSocket whose agent answers with a script: a reply text, then a close code (1000 when only a
// reply is given), or an error before anything.
function scriptedWebSocket(script) {
  return class {
    constructor(url) {
      this.url = url;
      setTimeout(() => this.onopen?.(), 0);
    }
    send(text) {
      this.sent = text;
      setTimeout(() => {
        if (script.error)
          return this.onerror?.({}), this.onclose?.({ code: 1006 });
        if (script.reply !== undefined)
          this.onmessage?.({ data: typeof script.reply === "function" ? script.reply(JSON.parse(text)) : script.reply });
        if (script.close)
          setTimeout(() => this.onclose?.({ code: script.close }), 5);
      }, 0);
    }
    close() {
      if (!this.closed)
        setTimeout(() => this.onclose?.({ code: 1000 }), 0);
      this.closed = true;
    }
  };
}

// A fetch whose agent answers a status and a body, or fails as a refused connection does.
function scriptedFetch(script, seen = []) {
  return async (url, init) => {
    seen.push({ url, init });
    if (script.network)
      throw new TypeError("Failed to fetch");
    return { status: script.status ?? 200, text: async () => script.body };
  };
}

// What the page's message was: the module hands the extension its JSON text, or the object.
const asSent = (message) => (typeof message === "string" ? JSON.parse(message) : message);

function clientOver(kind, script, seen = []) {
  const client = new OrvoClient({ timeoutMs: 2000, userTimeoutMs: 2000 });
  if (kind === "websocket") {
    client.transport = new module.WebSocketTransport("ws://127.0.0.1:1", scriptedWebSocket(script));
  } else if (kind === "http") {
    client.transport = new module.HTTPTransport("http://127.0.0.1:1", scriptedFetch(script, seen));
  } else {
    const win = fakeWindow();
    client.transport = new ExtensionTransport(win);
    const answer = win.postMessage.bind(win);
    win.postMessage = (data, target) => {
      answer(data, target);
      if (data.type !== "request")
        return;
      setTimeout(() => answer({ channel: extensionChannel, type: "reply", id: data.id,
        ...(script.extension ? { error: { code: script.extension, message: script.extension } }
          : { reply: typeof script.reply === "function" ? script.reply(asSent(data.message)) : script.reply }) }), 0);
    };
  }
  return client;
}

const commandReply = (code, comments) => JSON.stringify({ certInfos: null, comments, errorCode: code,
  macaddresses: null, result: code, signedMsg: null, signedMsgArray: null, status: "error", tokenStatus: null,
  var1: null, var2: null, var3: null, version: null });
const cryptoReply = (code, comments) => JSON.stringify({ result: code, status: "error", errorCode: code, comments,
  tokenStatus: "error" });
const envelope = (code, message) => JSON.stringify({ code, message });

test("one failure is one error class on the extension, the WebSocket and HTTP", async () => {
  const { CertificateNotFoundError, NotSupportedError } = module;
  // [failure, its error, what each transport's agent answers]
  const cases = [
    ["unknown certificate", CertificateNotFoundError, {
      extension: { reply: commandReply(104, "Certificate with thumbprint AB not found on token") },
      websocket: { reply: commandReply(104, "Certificate with thumbprint AB not found on token") },
      http: { body: cryptoReply(404, "Certificate not found") } }],
    ["field of the wrong type", InvalidRequestError, {
      extension: { reply: commandReply(108, "Invalid request format") },
      websocket: { reply: commandReply(108, "Invalid request format") },
      http: { body: cryptoReply(400, "Invalid request body") } }],
    ["PIN paused", PINPausedError, {
      extension: { reply: commandReply(112, "PIN entry from requests is paused") },
      websocket: { reply: commandReply(112, "PIN entry from requests is paused") },
      http: { body: cryptoReply(112, "PIN entry from requests is paused") } }],
    ["wrong PIN", WrongPINError, {
      extension: { reply: commandReply(110, "Wrong PIN") }, websocket: { reply: commandReply(110, "Wrong PIN") },
      http: { body: cryptoReply(110, "Wrong PIN") } }],
    ["PIN dialog cancelled", CancelledError, {
      extension: { reply: commandReply(111, "Authentication cancelled or failed") },
      websocket: { reply: commandReply(111, "Authentication cancelled or failed") },
      http: { body: cryptoReply(111, "Authentication cancelled or failed") } }],
    ["silent without a login", NotLoggedInError, {
      extension: { reply: commandReply(109, "Not logged in") }, websocket: { reply: commandReply(109, "Not logged in") },
      http: { body: cryptoReply(-1, "not logged in") } }],
    ["work budget spent", BusyError, {
      extension: { extension: "BUSY" },
      websocket: { reply: commandReply(-1, "Too many requests waiting; try again later") },
      http: { status: 429, body: envelope("ERROR", "Too many requests waiting; try again later") } }],
    ["over the cap", TooLargeError, {
      extension: { extension: "MESSAGE_TOO_LARGE" },
      websocket: { reply: commandReply(-1, "Too many requests waiting; try again later"), close: 1009 },
      http: { status: 413, body: envelope("ERROR", "Request too large") } }],
    ["co-signing", NotSupportedError, {
      extension: { reply: commandReply(-1, "Token clearing not supported for safety reasons") },
      websocket: { reply: commandReply(-1, "Token clearing not supported for safety reasons") },
      http: { body: cryptoReply(501, "Co-signing existing CMS/PKCS#7 is not supported.") } }],
    // Answers no family writes: never a success.
    ["an answer that is not the protocol's", InvalidReplyError, {
      extension: { reply: "<html>" }, websocket: { reply: '{"code":"ERROR","message":"Request too large"}' },
      http: { status: 405, body: "" } }],
    ["the family envelope of a /crypto route", module.NotSupportedError, {
      extension: { reply: commandReply(-1, "Certificate import not available") },
      websocket: { reply: commandReply(-1, "Certificate import not available") },
      http: { status: 405, body: envelope("METHOD_NOT_ALLOWED", "GET is not allowed here; use POST") } }],
  ];
  for (const [failure, Type, scripts] of cases) {
    for (const [kind, script] of Object.entries(scripts)) {
      await assert.rejects(clientOver(kind, script).sign("order"), (error) => {
        assert.ok(error instanceof Type, `${failure} over ${kind}: ${error.name} ${error.message}`);
        return true;
      });
    }
  }
});

// ---- One condition, one error class and one text, whatever the call and the transport ----------

// A client whose agent answers every request through `answer`: a command or native action's reply
// text (the extension, the WebSocket), or {status, body} for an HTTP request {method, path, body}.
function clientAnswering(kind, answer) {
  if (kind !== "http")
    return clientOver(kind, { reply: (message) => answer(message) });
  const client = new OrvoClient({ timeoutMs: 2000, userTimeoutMs: 2000 });
  client.transport = new module.HTTPTransport("http://127.0.0.1:1", async (url, init) => {
    const path = url.replace("http://127.0.0.1:1", "");
    const { status = 200, body } = answer({ method: init.method, path, body: init.body && JSON.parse(init.body) });
    return { status, text: async () => body };
  });
  return client;
}

test("one condition is one error class and one customer text for every call on every transport", async () => {
  const { PINLockedError, TokenMissingError } = module;
  const locked = "The token's PIN is locked. Unlock it with its PUK, or ask your administrator or bank to unlock it.";
  const virtualLocked = "The virtual token's PIN is locked after 3 wrong PINs. Try again in 12 min.";
  const bounds = "The PIN must have 4 to 8 characters; it was not tried on the token.";
  const paused = "PIN entry from requests is paused after 3 wrong PINs, to keep the token from locking; the PIN " +
    "was not tried. The pause ends when the PIN is entered in the agent's PIN window or login screen.";
  const service = "No token can be reached: the smart-card service (pcscd) is installed but not running. Start it: " +
    "sudo systemctl enable --now pcscd.socket";
  const noTokens = { getTokens: { count: "0", tokens: "[]" }, http: { tokens: [] } };
  const someToken = { getTokens: { count: "1", tokens: '[{"slotID":"5"}]' }, http: { tokens: [{ slotID: 5 }] } };
  // What the agent answers each call in a condition: signing (signMSG), the certificate list
  // (getCertInfo, /api/v1/certificates), a login in the agent's window (the native login,
  // /auth/request), a login with a page's PIN (getTokens or /api/v1/tokens, then the login), as
  // the agent's tables write them; a call a condition cannot meet is left out.
  const conditions = [
    ["no token", TokenMissingError, {
      sign: { command: [101, "Token not found"], crypto: [101, "Token not found"] },
      list: { command: [101, "Token not found"], api: [404, "TOKEN_NOT_FOUND", "Token not found"] },
      window: { action: ["TOKEN_NOT_FOUND", "Token not found"], auth: "Token not found" },
      pin: { tokens: noTokens } }],
    // The agent's cause and its fix are the customer's words (a login with a page's PIN that finds
    // no token listed cannot tell why: "no token" above).
    ["no token can be reached", TokenMissingError, {
      sign: { command: [101, service], crypto: [101, service] },
      list: { command: [101, service], api: [404, "TOKEN_NOT_FOUND", service] },
      window: { action: ["TOKEN_NOT_FOUND", service], auth: service } }, service],
    ["the PIN is locked", PINLockedError, {
      sign: { command: [112, locked], crypto: [112, locked] },
      window: { action: ["PIN_LOCKED", locked], auth: locked },
      pin: { tokens: someToken, action: ["PIN_LOCKED", locked], api: [423, "PIN_LOCKED", locked] } }],
    // The agent's lockout of a virtual token: the same class, and the agent's words, which say when.
    ["a virtual token's lock", PINLockedError, {
      sign: { command: [112, virtualLocked], crypto: [112, virtualLocked] } }, virtualLocked],
    // Not tried on the token: no wrong PIN, nothing of the token's lock.
    ["a PIN outside the token's bounds", module.PINLengthError, {
      sign: { command: [110, bounds], crypto: [110, bounds] },
      pin: { tokens: someToken, action: ["WRONG_PIN", bounds], api: [401, "AUTH_FAILED", bounds] } },
      "The PIN must be 4 to 8 characters; nothing was sent to the token."],
    ["a wrong PIN", WrongPINError, {
      sign: { command: [110, "Wrong PIN"], crypto: [110, "Wrong PIN"] },
      pin: { tokens: someToken, action: ["WRONG_PIN", "Wrong PIN"], api: [401, "AUTH_FAILED", "Invalid PIN code"] } }],
    ["PIN entry paused", PINPausedError, {
      sign: { command: [112, paused], crypto: [112, paused] },
      pin: { tokens: someToken, action: ["PIN_PAUSED", paused], api: [423, "PIN_PAUSED", paused] } }],
    ["nobody logged in", NotLoggedInError, {
      sign: { command: [109, "Not logged in"], crypto: [-1, "not logged in"] },
      list: { command: [107, "Token not present"], api: [401, "NOT_AUTHENTICATED", "Please authenticate first"] } }],
    ["the user cancelled", CancelledError, {
      sign: { command: [111, "Authentication cancelled or failed"], crypto: [111, "Authentication cancelled or failed"] },
      window: { action: ["AUTH_CANCELLED", "Login cancelled by user"], auth: "Authentication cancelled" } }],
  ];
  const nativeReply = (message, type, data) => JSON.stringify({ requestID: message.requestID, type, data });
  // The agent of a condition for one call, on the command protocol or HTTP.
  const agentFor = (answers) => (request) => {
    if (request.action === "getTokens")
      return nativeReply(request, "tokens", answers.tokens.getTokens);
    if (request.action)
      return nativeReply(request, "error", { code: answers.action[0], message: answers.action[1] });
    if (request.function)
      return commandReply(...answers.command);
    if (request.path === "/api/v1/tokens")
      return { body: JSON.stringify(answers.tokens.http) };
    if (request.path === "/auth/request")
      return { body: JSON.stringify({ status: "error", result: "false", comment: answers.auth }) };
    if (request.path.startsWith("/crypto/"))
      return { body: cryptoReply(...answers.crypto) };
    return { status: answers.api[0], body: envelope(answers.api[1], answers.api[2]) };
  };
  const calls = {
    sign: (client) => client.sign("order"),
    list: (client) => client.getCertificates(),
    window: (client) => client.login(),
    pin: (client) => client.login({ pin: "1234" }),
  };
  for (const [condition, Type, byCall, userMessage] of conditions) {
    const texts = new Set();
    for (const [call, answers] of Object.entries(byCall)) {
      for (const kind of ["extension", "websocket", "http"]) {
        const error = await calls[call](clientAnswering(kind, agentFor(answers))).then(() => null, (e) => e);
        assert.ok(error instanceof Type, `${condition}, ${call} over ${kind}: ${error?.name} ${error?.message}`);
        texts.add(error.userMessage);
      }
    }
    assert.equal(texts.size, 1, `${condition}: ${[...texts].join(" | ")}`);
    if (userMessage)
      assert.equal([...texts][0], userMessage, condition);
  }
});

test("the WebSocket tells a refused, a closed and a too large message apart", async () => {
  const cases = [
    [{ error: true }, AgentUnreachableError],
    [{ close: 1006 }, AgentUnreachableError],
    [{ close: 1009 }, TooLargeError],
    [{ close: 1002 }, AgentUnreachableError],
  ];
  for (const [script, Type] of cases)
    await assert.rejects(clientOver("websocket", script).getVersion(), Type, JSON.stringify(script));
  // A busy reply that the agent does not follow with 1009 stays busy.
  await assert.rejects(clientOver("websocket", { reply: commandReply(-1, "Too many requests waiting; try again later") })
    .getVersion(), BusyError);
});

test("HTTP: a refused connection, a time-out and a body the browser could not read", async () => {
  const cases = [
    [{ network: true }, AgentUnreachableError],
    [{ status: 413, body: "" }, TooLargeError],
    [{ status: 429, body: "" }, BusyError],
    [{ status: 200, body: "{" }, InvalidReplyError],
    [{ status: 200, body: '{"status":"success"}' }, InvalidReplyError],
    [{ status: 200, body: JSON.stringify({ result: 0, status: "success", errorCode: 0 }) }, InvalidReplyError],
  ];
  for (const [script, Type] of cases)
    await assert.rejects(clientOver("http", script).sign("order"), Type, JSON.stringify(script));
  const hanging = new OrvoClient({ userTimeoutMs: 30 });
  hanging.transport = new module.HTTPTransport("http://127.0.0.1:1", (url, init) => new Promise((_, reject) =>
    init.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))));
  await assert.rejects(hanging.sign("order"), TimeoutError);
});

test("a message over the agent's cap is refused before it is sent, on every transport", async () => {
  const big = "x".repeat(17 * 1024 * 1024);
  for (const kind of ["extension", "websocket", "http"]) {
    const client = clientOver(kind, { reply: "never" });
    // Sent whole, as a page without WebCrypto sends it: by default it would go over its digest.
    client.options.digestThresholdBytes = Infinity;
    let sent = false;
    const send = client.transport.send?.bind(client.transport);
    const request = client.transport.request?.bind(client.transport);
    if (send) client.transport.send = (...args) => ((sent = true), send(...args));
    if (request) client.transport.request = (...args) => ((sent = true), request(...args));
    await assert.rejects(client.sign(big), TooLargeError, kind);
    assert.equal(sent, false, kind);
  }
  // Characters of several UTF-8 bytes count as such.
  const whole = clientOver("http", {});
  whole.options.digestThresholdBytes = Infinity;
  await assert.rejects(whole.sign("я".repeat(9 * 1024 * 1024)), TooLargeError);
});

test("the extension with no program behind it says so, never \"install the extension\"", async () => {
  const original = globalThis.navigator;
  Object.defineProperty(globalThis, "navigator", { configurable: true,
    value: { permissions: { query: async () => ({ state: "prompt" }) } } });
  try {
    const cases = [
      ["HOST_UNAVAILABLE", module.AgentNotInstalledError, /program is not installed/],
      ["AGENT_UNAVAILABLE", module.AgentNotStartedError, /could not start/],
      // No answer in the extension's time: its program did not start, the extension is there.
      ["no answer", module.AgentNotStartedError, /did not answer the browser extension in time/],
    ];
    for (const [code, Type, words] of cases) {
      const client = new ScriptedClient({ websocket: "fails", http: "fails" });
      const candidates = client.candidates.bind(client);
      client.candidates = async (kind, permission) => kind !== "extension" ? candidates(kind, permission) : [{
        name: "extension", close() {},
        send: (message, ms) => code === "no answer"
          ? new Promise((_, reject) => setTimeout(() => reject(new TimeoutError("TIMEOUT", "", "")), ms))
          : Promise.reject(errorOfTransport(code, "The agent's host ended")),
      }];
      await assert.rejects(client.connect(), (error) => {
        assert.ok(error instanceof Type, `${code}: ${error.name}`);
        assert.ok(error instanceof AgentUnreachableError);
        assert.match(error.userMessage, words);
        assert.doesNotMatch(error.userMessage, /install the OrvoTokenManager browser extension/);
        return true;
      });
    }
  } finally {
    Object.defineProperty(globalThis, "navigator", { configurable: true, value: original });
  }
});

test("the extension's first answer is waited for while the agent starts, and the page is told \"starting\"", async () => {
  // The host and the agent start in 1.5 s here; the module's own wait is the extension's start time.
  const seen = [];
  const waits = [];
  const client = new OrvoClient({ onStatus: (status) => seen.push(status) });
  client.candidates = async (kind) => kind !== "extension" ? [] : [{
    name: "extension", close() {},
    send: (message, ms) => {
      waits.push(ms);
      return new Promise((resolve) => setTimeout(() => resolve(JSON.stringify(
        { result: 0, errorCode: 0, status: "success", version: "9" })), 1500));
    },
  }];
  assert.equal(await client.getVersion(), "9");
  assert.deepEqual(seen, ["starting", "ready"]);
  assert.ok(waits[0] >= 30000, `${waits[0]} ms`);
  assert.equal(waits[0], module.extensionStartTimeoutMs);
  // A quick answer: "ready" alone.
  const quick = [];
  assert.equal(await new ScriptedClient({ websocket: "answers" }, { onStatus: (status) => quick.push(status) }).getVersion(),
    "websocket");
  assert.deepEqual(quick, ["ready"]);
  // Finding fails after "starting": the page hears that it ended, not "starting" forever.
  const failed = [];
  const client2 = new OrvoClient({ onStatus: (status) => failed.push(status), extensionTimeoutMs: 1200 });
  client2.candidates = async (kind) => kind !== "extension" ? [] : [{
    name: "extension", close() {},
    send: (message, ms) => new Promise((_, reject) => setTimeout(() => reject(new TimeoutError("TIMEOUT", "", "")), ms)),
  }];
  await assert.rejects(client2.connect(), module.AgentNotStartedError);
  assert.deepEqual(failed, ["starting", "unreachable"]);
  const none = [];
  await assert.rejects(new ScriptedClient({ websocket: "fails" }, { onStatus: (status) => none.push(status) }).connect());
  assert.deepEqual(none, ["unreachable"]);
});

test("a file is read and encoded only once the agent is found", async () => {
  let read = 0;
  const file = new Blob([new Uint8Array(64)]);
  const arrayBuffer = file.arrayBuffer.bind(file);
  file.arrayBuffer = () => (++read, arrayBuffer());
  await assert.rejects(new ScriptedClient({ websocket: "fails" }).sign(file), AgentUnreachableError);
  assert.equal(read, 0);
  // Nor is a large one hashed for a detached signature: the page hears "unreachable" once, at once.
  const told = [];
  const heard = [];
  const large = new Blob([new Uint8Array(2 * 1024 * 1024)]);
  const stopped = new ScriptedClient({ websocket: "fails" }, { onStatus: (state) => told.push(state) });
  await assert.rejects(stopped.sign(large, { detached: true, onProgress: (p) => heard.push(p) }), AgentUnreachableError);
  assert.deepEqual(told, ["unreachable"]);
  assert.deepEqual(heard, []);
  const client = new ScriptedClient({ websocket: "answers" });
  const send = [];
  client.candidates = async () => [{ name: "websocket", close() {}, send: async (message) => {
    send.push(message);
    return JSON.stringify({ result: 0, errorCode: 0, status: "success", version: "9", signedMsg: "TUlJ" });
  } }];
  assert.equal(await client.sign(file), "TUlJ");
  assert.equal(read, 1);
  assert.equal(send.at(-1).obj, Buffer.alloc(64).toString("base64"));
});

test("a page loaded as the browser started finds the extension that came after it", async () => {
  // Firefox starts its extensions after the first page: the content script marks it later. The
  // loopback fails meanwhile; the extension is looked for again and answers.
  const win = fakeWindow({ marked: false });
  let marked = false;
  win.document.documentElement.hasAttribute = (name) => marked && name === "data-orvo-extension";
  win.addEventListener("message", (event) => {
    const data = event.data;
    if (data.type === "request")
      win.postMessage({ channel: extensionChannel, type: "reply", id: data.id,
        reply: JSON.stringify({ result: 0, errorCode: 0, status: "success", version: "late" }) });
  });
  const original = globalThis.window;
  globalThis.window = win;
  try {
    const client = new ScriptedClient({ websocket: "fails", http: "fails" });
    const candidates = client.candidates.bind(client);
    client.candidates = async (kind, permission) => {
      if (kind !== "extension")
        return candidates(kind, permission);
      const found = await OrvoClient.prototype.candidates.call(client, kind, permission);
      marked = true; // the content script came while the loopback was tried
      return found;
    };
    assert.equal(await client.getVersion(), "late");
    assert.equal(client.transport.name, "extension");
  } finally {
    globalThis.window = original;
  }
});

test("login, logout and verify: the route or command of each transport, and their errors", async () => {
  // HTTP: the agent's PIN window, or a trusted page's PIN on the first token.
  const seen = [];
  const answers = [
    { status: 200, body: JSON.stringify({ status: "ok", result: "true", comment: "Authenticated" }) },
    { status: 200, body: JSON.stringify({ tokens: [{ slotID: 7, label: "T" }] }) },
    { status: 200, body: JSON.stringify({ success: true, token: {}, message: "Authentication successful" }) },
    { status: 200, body: JSON.stringify({ success: true, message: "Logged out successfully" }) },
    { status: 200, body: JSON.stringify({ status: "error", result: "false", comment: "Authentication cancelled" }) },
    { status: 423, body: envelope("PIN_PAUSED", "PIN entry from requests is paused") },
    { status: 401, body: envelope("AUTH_FAILED", "Invalid PIN code") },
    { status: 200, body: JSON.stringify({ status: "ok" }) },
  ];
  const client = new OrvoClient();
  client.transport = new module.HTTPTransport("http://127.0.0.1:1", async (url, init) => {
    seen.push(`${init.method} ${url.replace("http://127.0.0.1:1", "")} ${init.body ?? ""}`.trim());
    const { status, body } = answers.shift();
    return { status, text: async () => body };
  });
  assert.equal(await client.login(), true);
  assert.equal(await client.login({ pin: "1234" }), true);
  assert.equal(await client.logout(), true);
  await assert.rejects(client.login(), CancelledError);
  await assert.rejects(client.login({ pin: "1234", slotID: 3 }), PINPausedError);
  await assert.rejects(client.login({ pin: "1234", slotID: 3 }), WrongPINError);
  await assert.rejects(client.login(), InvalidReplyError);
  assert.deepEqual(seen, ["POST /auth/request", "GET /api/v1/tokens", 'POST /api/v1/login {"slotID":7,"pin":"1234"}',
    "POST /api/v1/logout", "POST /auth/request", 'POST /api/v1/login {"slotID":3,"pin":"1234"}',
    'POST /api/v1/login {"slotID":3,"pin":"1234"}', "POST /auth/request"]);
  // Through the extension and the WebSocket the native actions: a trusted page's PIN on the first
  // token getTokens lists (its slot a text), the agent's PIN window without one, and their errors.
  for (const kind of ["extension", "websocket"]) {
    const sent = [];
    const native = (type, data) => (message) => {
      sent.push(message);
      return JSON.stringify({ requestID: message.requestID, type: message.action === "getTokens" ? "tokens" : type,
        data: message.action === "getTokens" ? { count: "1", tokens: '[{"slotID":"5","label":"T"}]' } : data });
    };
    assert.equal(await clientOver(kind, { reply: native("loggedIn", { isAuthenticated: "true" }) })
      .login({ pin: "1234" }), true, kind);
    assert.equal(await clientOver(kind, { reply: native("loggedIn", { isAuthenticated: "true" }) }).login(), true);
    assert.equal(await clientOver(kind, { reply: native("loggedOut", { isAuthenticated: "false" }) }).logout(), true);
    assert.deepEqual(sent.map(({ action, params }) => [action, params]), [["getTokens", {}],
      ["login", { pin: "1234", slotID: "5" }], ["login", {}], ["logout", {}]], kind);
    assert.ok(sent.every((message) => typeof message.requestID === "string"), kind);
    for (const [code, message, Type] of [
      ["AUTH_CANCELLED", "Login cancelled by user", CancelledError],
      ["WRONG_PIN", "Wrong PIN", WrongPINError],
      ["PIN_PAUSED", "PIN entry from requests is paused", PINPausedError],
      ["INVALID_REQUEST", "Invalid message format", module.InvalidRequestError]]) {
      await assert.rejects(clientOver(kind, { reply: native("error", { code, message }) })
        .login({ pin: "1234", slotID: 2 }), Type, `${kind} ${code}`);
    }
    // A reply of another type, or none a page can read, is never a login.
    await assert.rejects(clientOver(kind, { reply: native("signed", {}) }).login(), InvalidReplyError);
    await assert.rejects(clientOver(kind, { reply: "True" }).logout(), InvalidReplyError);
    await assert.rejects(clientOver(kind, { reply: native("tokens", {}) }).login({ pin: "1" }), InvalidReplyError);
  }

  // verify: the command protocol checks the CMS itself; its verdict comes back whole.
  for (const kind of ["extension", "websocket"]) {
    const verdict = clientOver(kind, { reply: '{"valid":true,"verdict":"trusted"}' });
    assert.deepEqual(await verdict.verify("MIIB"), { valid: true, verdict: "trusted" });
    await assert.rejects(clientOver(kind, { reply: "True" }).verify("MIIB"), InvalidReplyError);
    await assert.rejects(clientOver(kind, { reply: commandReply(-1, "Too many requests waiting; try again later") })
      .verify("MIIB"), BusyError);
  }
  // Over HTTP /api/v1/verifyCMS, whose verdicts are the command's; /crypto/verifyCMS checks no CMS.
  const checked = [];
  assert.deepEqual(await clientOver("http", { status: 200, body: '{"valid":false,"verdict":"invalid"}' }, checked)
    .verify("MIIB"), { valid: false, verdict: "invalid" });
  assert.equal(checked[0].url, "http://127.0.0.1:1/api/v1/verifyCMS");
  assert.equal(checked[0].init.body, '{"cms":"MIIB"}');
  await assert.rejects(clientOver("http", { status: 200, body: '{"valid":true}' }).verify("MIIB"), InvalidReplyError);
  await assert.rejects(clientOver("http", { status: 400,
    body: envelope("INVALID_REQUEST", "Invalid verifyCMS request body") }).verify("MIIB"), module.InvalidRequestError);
  // The command itself over HTTP goes to the same route and answers in the command's shape.
  const called = [];
  const verdictBody = { status: 200, body: '{"valid":true,"verdict":"trusted"}' };
  assert.equal(await clientOver("http", verdictBody, called).call({ function: "verifyCMS", obj: "MIIB" }), true);
  assert.deepEqual(await clientOver("http", verdictBody, called).call({ function: "verifyCMS", obj: "MIIB", detail: true }),
    { valid: true, verdict: "trusted" });
  assert.deepEqual(called.map((c) => [c.url, c.init.body]), Array(2).fill(["http://127.0.0.1:1/api/v1/verifyCMS", '{"cms":"MIIB"}']));
});

test("bytes to sign over HTTP go on the loopback's WebSocket, or are refused in words that help", async () => {
  const original = globalThis.WebSocket;
  const posted = [];
  try {
    globalThis.WebSocket = scriptedWebSocket({ reply: (message) => {
      posted.push(message);
      return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: "TUlJ" });
    } });
    const over = [];
    assert.equal(await clientOver("http", { status: 200, body: "{}" }, over).sign(new Uint8Array([1, 2, 3])), "TUlJ");
    assert.deepEqual(posted, [{ function: "signMSG", detached: false, obj: "AQID", cms: true }]);
    assert.deepEqual(over, [], "nothing went to HTTP's signMSG, which would co-sign");
    globalThis.WebSocket = scriptedWebSocket({ error: true });
    const refused = await clientOver("http", { status: 200, body: "{}" }).sign(new Uint8Array([1])).catch((e) => e);
    assert.ok(refused instanceof module.NotSupportedError, String(refused));
    assert.doesNotMatch(refused.userMessage, /Update/);
  } finally {
    globalThis.WebSocket = original;
  }
});

// ---- Calls the page gives up ---------------------------------------------------------------------

// An agent that holds every request (its dialog open) on each transport, and what it heard of the
// page giving one up: the extension's cancel of that id, the WebSocket closed, the fetch aborted.
function holdingClient(kind) {
  const heard = { sent: [], withdrawn: [] };
  const client = new OrvoClient({ timeoutMs: 60000, userTimeoutMs: 60000 });
  if (kind === "websocket") {
    client.transport = new module.WebSocketTransport("ws://127.0.0.1:1", class {
      constructor() {
        setTimeout(() => this.onopen?.(), 0);
      }
      send(text) {
        this.id = heard.sent.push(JSON.parse(text)) - 1;
      }
      close() {
        // As a browser's: a second close() does nothing.
        if (this.closed)
          return;
        this.closed = true;
        heard.withdrawn.push(this.id);
        setTimeout(() => this.onclose?.({ code: 1000 }), 0);
      }
    });
  } else if (kind === "http") {
    client.transport = new module.HTTPTransport("http://127.0.0.1:1", (url, init) => new Promise((_, reject) => {
      const id = heard.sent.push(JSON.parse(init.body ?? "{}")) - 1;
      init.signal.addEventListener("abort", () => {
        heard.withdrawn.push(id);
        reject(new DOMException("aborted", "AbortError"));
      });
    }));
  } else {
    const win = fakeWindow();
    client.transport = new ExtensionTransport(win);
    const post = win.postMessage.bind(win);
    const ids = [];
    win.postMessage = (data, target) => {
      post(data, target);
      if (data.type === "request")
        ids.push(data.id) && heard.sent.push(asSent(data.message));
      if (data.type === "cancel")
        heard.withdrawn.push(ids.indexOf(data.id));
    };
  }
  return { client, heard };
}

// A signature's request that went to the agent may have been signed as the page gave it up (the
// person pressed OK): the page is never told that nothing was signed then. Any other call, and a
// signature given up before its request went, signs nothing.
test("a call the page gives up, by its signal, close() or leaving, is withdrawn from the agent on every transport", async () => {
  const calls = [
    ["sign", (client, signal) => client.sign("Payment order A", { signal })],
    ["getCertificates", (client, signal) => client.getCertificates({ signal })],
    ["login", (client, signal) => client.login({ signal })],
  ];
  const ways = [
    // The request is with the agent when the page gives it up.
    ["its signal", async (client, controller) => controller.abort(new Error("the customer left the payment"))],
    ["close()", async (client) => client.close()],
    // A browser may keep a left page's connections open a while: the module withdraws its calls.
    ["leaving the page", async () => page.leave()],
  ];
  const page = { left: [], addEventListener: (type, listener) => type === "pagehide" && page.left.push(listener),
    leave: () => page.left.splice(0).forEach((listener) => listener()) };
  const original = globalThis.window;
  globalThis.window = page;
  try {
    for (const kind of ["extension", "websocket", "http"]) {
      for (const [call, ask] of calls) {
        for (const [way, giveUp] of ways) {
          const name = `${kind}, ${call}, given up by ${way}`;
          const { client, heard } = holdingClient(kind);
          const controller = new AbortController();
          const asked = ask(client, controller.signal);
          while (heard.sent.length === 0)
            await new Promise((resolve) => setTimeout(resolve, 1));
          await giveUp(client, controller);
          const error = await asked.then(() => null, (e) => e);
          assert.ok(error instanceof module.AbortedError, `${name}: ${error}`);
          assert.ok(error instanceof module.OrvoError, name);
          const signature = call === "sign";
          assert.equal(error.code, signature ? "ABORTED_AFTER_SENDING" : "ABORTED", name);
          assert.equal(error.mayHaveSigned, signature, name);
          if (signature) {
            assert.match(error.userMessage, /may have signed it, but the signature was discarded/, name);
            assert.doesNotMatch(error.userMessage, /^[^;]*nothing was signed for it/, name);
          } else {
            assert.match(error.userMessage, /nothing was signed/, name);
          }
          assert.deepEqual(heard.withdrawn, [0], `${name}: the agent was told to withdraw it`);
          if (way === "its signal")
            assert.equal(error.cause?.message, "the customer left the payment", name);
        }
      }
      // A signal aborted before the call sends nothing at all.
      const { client, heard } = holdingClient(kind);
      const error = await client.sign("Payment order A", { signal: AbortSignal.abort() }).catch((e) => e);
      assert.ok(error instanceof module.AbortedError, `${kind}: ${error}`);
      assert.equal(error.code, "ABORTED", kind);
      assert.equal(error.mayHaveSigned, false, kind);
      await new Promise((resolve) => setTimeout(resolve, 10));
      assert.deepEqual(heard.sent, [], `${kind}: a call given up before it began was sent`);
    }
  } finally {
    globalThis.window = original;
  }
});

test("a call given up while the page hashes its large document sends nothing afterwards", async () => {
  const { client, heard } = holdingClient("websocket");
  const controller = new AbortController();
  const large = new Uint8Array(4 << 20);
  const signing = client.sign(large, { detached: true, hash: "GOST R 34.11-94", signal: controller.signal,
    onProgress: () => controller.abort() });
  await assert.rejects(signing, (error) => error instanceof module.AbortedError && error.code === "ABORTED"
    && !error.mayHaveSigned);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(heard.sent, []);
});

test("the hand-kept types declare every export of the module, and nothing it lacks", () => {
  const types = readFileSync(process.env.ORVO_CLIENT_MODULE.replace(/\.js$/, ".d.ts"), "utf8");
  const declared = [...types.matchAll(/^export (?:class|function|const) (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, Object.keys(module).sort());
});

test("the customer's words are in the customer's language, English where it is neither Russian nor Uzbek", async () => {
  const { errorOf, errorTable, OrvoError, customerLanguage } = module;
  const original = globalThis.navigator;
  const browser = (language, state = "granted") => Object.defineProperty(globalThis, "navigator", {
    configurable: true, value: { language, permissions: { query: async () => ({ state }) } },
  });
  const refusal = (promise) => promise.then(() => null, (error) => error);
  const bounds = "The PIN must have 4 to 8 characters; it was not tried on the token.";
  const service = "No token can be reached: the smart-card service (pcscd) is installed but not running. Start it: " +
    "sudo systemctl enable --now pcscd.socket";
  // A page inside another page's frame, where no content script of the extension runs.
  const inFrame = async (work) => {
    const original = globalThis.window;
    const win = fakeWindow({ marked: false });
    Object.assign(win, { self: win, top: {} });
    globalThis.window = win;
    try {
      return await work();
    } finally {
      globalThis.window = original;
    }
  };
  // [condition, how it comes, its words in English, Russian, Uzbek]
  const conditions = [
    ["a wrong PIN", () => errorOf("command", 110, "Wrong PIN"),
      [/^The PIN was wrong\. /, /^Неверный PIN\. /, /^PIN noto'g'ri\. /]],
    ["a PIN outside the token's bounds", () => errorOf("action", "WRONG_PIN", bounds),
      [/^The PIN must be 4 to 8 characters; nothing was sent to the token\.$/,
        /^PIN должен содержать от 4 до 8 символов; на токен ничего не отправлено\.$/,
        /^PIN 4 dan 8 gacha belgidan iborat bo'lishi kerak; tokenga hech narsa yuborilmadi\.$/]],
    ["a PIN below the token's least length", () => errorOf("crypto", 110,
      "The PIN must have at least 6 characters; it was not tried on the token."),
    [/^The PIN must be at least 6 characters; /, /^PIN должен содержать не менее 6 символов; /, /^PIN kamida 6 ta /]],
    ["the smart-card service stopped", () => errorOf("crypto", 101, service),
      [/^No token can be reached: .* not running\. Start it: sudo systemctl enable --now pcscd\.socket$/,
        /^Токен недоступен: .* не запущена\. Запустите её: sudo systemctl enable --now pcscd\.socket$/,
        /^Tokenga ulanib bo'lmaydi: .* ishlamayapti\. Uni ishga tushiring: sudo systemctl enable --now pcscd\.socket$/]],
    // Nothing answers and no extension runs: it may be installed but not started yet.
    ["no agent and no extension", () => refusal(new ScriptedClient({ websocket: "hangs", http: "hangs" }).connect()),
      [/^This page cannot reach .* browser extension\. If you installed OrvoTokenManager while the browser was open, close the browser and start it again: its extension starts with the browser\.$/,
        /^Эта страница не может .* OrvoTokenManager\. Если вы установили OrvoTokenManager, когда браузер был открыт, закройте браузер и запустите его снова: /,
        /^Bu sahifa imzolash agentiga .* o'rnating\. Agar OrvoTokenManager ni brauzer ochiq paytda o'rnatgan bo'lsangiz, /]],
    ["the loopback not granted, no extension", () => {
      browser(globalThis.navigator.language, "prompt");
      return refusal(new ScriptedClient({ websocket: "hangs", http: "hangs" }).connect());
    }, [/^Your browser has not let .* and try again, or install the OrvoTokenManager browser extension\. If you installed /,
      /^Браузер ещё не разрешил .* и повторите попытку\. Или установите расширение браузера OrvoTokenManager\. Если /,
      /^Brauzeringiz hali .* qayta urinib ko'ring\. Yoki OrvoTokenManager brauzer kengaytmasini o'rnating\. Agar /]],
    // In a frame: told that the extension does not reach it there, never to install it nor to restart.
    ["no agent, in a frame", () => inFrame(() => refusal(new ScriptedClient({ websocket: "hangs", http: "hangs" }).connect())),
      [/^This page cannot reach .* address bar\)\. This page is shown inside a frame of another page, where the OrvoTokenManager browser extension does not reach it: open this page in a tab of its own\.$/,
        /^Эта страница не может .* строки\)\. Эта страница показана во фрейме другой страницы, .* в отдельной вкладке\.$/,
        /^Bu sahifa imzolash agentiga .* tekshiring\. Bu sahifa boshqa sahifaning freymi ichida .* oching\.$/]],
    ["the loopback not granted, in a frame", () => inFrame(() => {
      browser(globalThis.navigator.language, "prompt");
      return refusal(new ScriptedClient({ websocket: "hangs", http: "hangs" }).connect());
    }), [/^Your browser has not let .* and try again\. This page is shown inside a frame of another page, .* a tab of its own\.$/,
      /^Браузер ещё не разрешил .* повторите попытку\. Эта страница показана во фрейме .* вкладке\.$/,
      /^Brauzeringiz hali .* qayta urinib ko'ring\. Bu sahifa boshqa sahifaning freymi .* oching\.$/]],
  ];
  try {
    for (const [at, language] of ["en", "ru", "uz"].entries()) {
      new OrvoClient({ language });
      assert.equal(customerLanguage(), language);
      for (const [condition, comes, words] of conditions) {
        browser("en-US");
        const error = await comes();
        assert.ok(error instanceof OrvoError, `${condition}: ${error}`);
        assert.match(error.userMessage, words[at], `${condition} in ${language}`);
      }
      // Every text of the table is the language's, the agent's own sentences aside.
      for (const [family, code, Type, words] of errorTable)
        if (typeof words === "string")
          assert.equal(new Type(code, "", words).userMessage === words, language === "en", `${family} ${code} in ${language}`);
    }
  } finally {
    new OrvoClient({ language: "en" });
    Object.defineProperty(globalThis, "navigator", { configurable: true, value: original });
  }
});

test("the customer's language is the client's, else the browser's, else English", async () => {
  const { customerLanguage } = module;
  const original = globalThis.navigator;
  // [the client's option, the browser's language, the language told]
  const cases = [
    ["uz", "ru-RU", "uz"],
    ["ru-RU", undefined, "ru"],
    ["de", "ru", "en"],
  ];
  try {
    for (const [option, browser, told] of cases) {
      Object.defineProperty(globalThis, "navigator", { configurable: true, value: { language: browser } });
      new OrvoClient({ language: option });
      assert.equal(customerLanguage(), told, `${option} ${browser}`);
      assert.equal(module.errorOf("command", 110, "Wrong PIN").userMessage.startsWith("The PIN was wrong"), told === "en");
    }
  } finally {
    new OrvoClient({ language: "en" });
    Object.defineProperty(globalThis, "navigator", { configurable: true, value: original });
  }
});

test("the reference's JavaScript examples parse as a page's plain script, as pasted", async () => {
  const { Script } = await import("node:vm");
  const reference = readFileSync(`${process.env.ORVO_DOCS_DIR}/API.md`, "utf8");
  const examples = [...reference.matchAll(/^( *)```js\n([\s\S]*?)^\1```$/gm)].map((m) => m[2]);
  assert.ok(examples.length >= 2);
  for (const example of examples) {
    // One that imports is a module's (<script type="module">), where await may stand outside a
    // function: its body is checked as such. (clients.types has tsc --strict check each too.)
    const imports = /^ *import .* from .*;$/gm;
    const script = imports.test(example) ? `(async () => {\n${example.replace(imports, "")}\n})`: example;
    assert.doesNotThrow(() => new Script(script), example);
  }
});
