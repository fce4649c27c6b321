// The page's client module without a browser: documented errors become their typed errors, the
// extension transport takes only its own window's replies, the client falls back from the
// extension to the WebSocket to HTTP and skips the loopback once the browser denies it, and every
// call ends by its time-out.
import assert from "node:assert/strict";
import { test } from "node:test";

const module = await import(process.env.ORVO_CLIENT_MODULE);
const {
  OrvoClient, ExtensionTransport, errorOfReply, errorOfTransport, extensionChannel,
  AgentUnreachableError, BusyError, CancelledError, InvalidRequestError, MessageTooLargeError,
  NotLoggedInError, PermissionDeniedError, PINPausedError, TimeoutError, WrongPINError, AgentFailureError,
} = module;

test("documented errors become typed errors with the user's words", () => {
  const cases = [
    [{ errorCode: 110, result: 110, status: "error", comments: "Wrong PIN" }, WrongPINError, /PIN is wrong/],
    [{ errorCode: 111, status: "error", comments: "Denied by the user" }, CancelledError, /denied this site/],
    [{ errorCode: 112, status: "error" }, PINPausedError, /paused/],
    [{ errorCode: 109, status: "error" }, NotLoggedInError, /Log in/],
    [{ errorCode: 108, status: "error" }, InvalidRequestError, /not valid/],
    [{ errorCode: -1, status: "error", comments: "Too many requests waiting; try again later" }, BusyError, /too many/],
    [{ errorCode: -1, status: "error", comments: "Token clearing not supported" }, AgentFailureError, /could not/],
    [{ errorCode: 999, status: "error" }, AgentFailureError, /could not/],
    ["not an object", AgentFailureError, /could not be read/],
  ];
  for (const [reply, Type, words] of cases) {
    const error = errorOfReply(reply);
    assert.ok(error instanceof Type, JSON.stringify(reply));
    assert.match(error.userMessage, words);
  }
  assert.equal(errorOfReply({ errorCode: 0, result: 0, status: "success" }), null);
  assert.ok(errorOfTransport("MESSAGE_TOO_LARGE", "x") instanceof MessageTooLargeError);
  assert.ok(errorOfTransport("HOST_UNAVAILABLE", "x") instanceof AgentUnreachableError);
});

// A window as the content script and the page share it: postMessage reaches every listener with
// the window itself as the source, unless another source is given.
function fakeWindow({ marked = true } = {}) {
  const listeners = new Set();
  const win = {
    location: { origin: "https://bank.example" },
    document: { documentElement: { hasAttribute: (name) => marked && name === "data-orvo-extension" } },
    addEventListener: (type, listener) => listeners.add(listener),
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
  await assert.rejects(failed, MessageTooLargeError);

  await assert.rejects(transport.send({ function: "getVersion" }, 30), TimeoutError);
  assert.equal(await new ExtensionTransport(fakeWindow({ marked: false })).detect(50), false);
  transport.close();
});

// A client whose transports are scripted: each answers a getVersion reply, fails or hangs.
class ScriptedClient extends OrvoClient {
  constructor(script, options) {
    super({ findTimeoutMs: 50, ...options });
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
    http: { function: "certificates", reply: { result: 0, errorCode: 0, status: "success", certInfos: [{
      subject: "CN=A", issuer: "CN=R", serialNumber: "0A", thumbprint: "AB", validFrom: "2026-01-01 00:00:00",
      validTo: "2027-01-01 00:00:00", keyUsage: "digitalSignature" }] } },
    websocket: { function: "getCertInfo", reply: { result: 0, errorCode: 0, status: "success", certInfos: [{
      subject: "CN=A", issuer: "CN=R", serialnumber: "0A", thumbprint: "AB", notbefore: "2026-01-01 00:00:00",
      notafter: "2027-01-01 00:00:00", pubCert: "MIIB", tokenSN: "1" }] } },
  };
  for (const [name, { function: expected, reply }] of Object.entries(replies)) {
    const client = new OrvoClient();
    client.transport = { name, close() {}, send: async (message) => {
      assert.equal(message.function, expected);
      return JSON.stringify(reply);
    } };
    assert.deepEqual(await client.getCertificates(), [{
      subject: "CN=A", issuer: "CN=R", serialNumber: "0A", thumbprint: "AB", validFrom: "2026-01-01 00:00:00",
      validTo: "2027-01-01 00:00:00", certificate: name === "http" ? null : "MIIB" }]);
  }
});
