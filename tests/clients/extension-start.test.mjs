// The browser extension's two scripts without a browser, as the browser starts: the page asks the
// moment it sees the mark, while the background does not listen yet. A browser then either refuses
// the content script's port, or takes it and loses what was posted on it before the background had
// it, or holds it for the background. In each the first request is answered and the native host is
// started once for it; with no background ever, the page hears why within the start limit; what
// waits for the background is bounded; a reply in as many parts as the agent's longest takes
// reaches the page whole, and one longer than the browser's longest string is told too large. Timers and the clock are virtual: no test waits.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const folder = process.env.ORVO_EXTENSION_DIR;
const contentScript = readFileSync(`${folder}/content.js`, "utf8");
const backgroundScript = readFileSync(`${folder}/background.js`, "utf8");
const channel = "orvo-token-manager";
const extensionId = "extension@orvotokenmanager.org";
const origin = "https://bank.example";

// Timers on a virtual time line, run in order.
class Clock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.next = 1;
  }

  setTimeout(callback, ms = 0) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + Math.max(0, ms), id, callback });
    return id;
  }

  clearTimeout(id) {
    this.timers.delete(id);
  }

  // Runs every timer due until `until` (ms on the virtual line).
  run(until) {
    for (;;) {
      let first = null;
      for (const timer of this.timers.values()) {
        if (timer.at <= until && (!first || timer.at < first.at || (timer.at === first.at && timer.id < first.id)))
          first = timer;
      }
      if (!first)
        break;
      this.timers.delete(first.id);
      this.now = first.at;
      first.callback();
    }
    this.now = Math.max(this.now, until);
  }
}

// An event as the extension APIs have it.
function event() {
  const listeners = [];
  return { addListener: (listener) => listeners.push(listener), fire: (...args) => listeners.forEach((l) => l(...args)), listeners };
}

// One end of a port; `peer` is the other end, each message reaches it a moment later, a copy unless
// `shared` (a reply of many long parts, each the same text, then takes no memory of its own).
function portEnd(clock, name, sender, shared = false) {
  const end = {
    name, sender, onMessage: event(), onDisconnect: event(), open: true, peer: null,
    postMessage(message) {
      if (!end.open)
        throw new Error("Attempt to postMessage on disconnected port");
      const copy = shared ? message : JSON.parse(JSON.stringify(message));
      clock.setTimeout(() => end.deliver(copy));
    },
    // What is posted before the other end is there is held (`held`) or lost.
    held: null,
    deliver(message) {
      if (end.peer && end.peer.open)
        end.peer.onMessage.fire(message, end.peer);
      else if (!end.peer && end.held)
        end.held.push(message);
    },
    disconnect() {
      if (!end.open)
        return;
      end.open = false;
      const peer = end.peer;
      if (peer && peer.open)
        clock.setTimeout(() => peer.close());
    },
    close() {
      if (!end.open)
        return;
      end.open = false;
      end.onDisconnect.fire(end);
    },
  };
  return end;
}

// The browser: a tab with the content script, the background started at `backgroundAt` (never when
// null), and what the browser does with a port opened before then (`early`): "refuse" it, "lose"
// what was posted on it until the background has it, or "hold" it for the background.
// `answer(request, agent)` answers the host's requests (by default a version, in one part).
function browser({ early, backgroundAt, answer, shared = false }) {
  const clock = new Clock();
  const seen = { hostStarts: 0, hostRequests: [], replies: [] };
  let background = null;
  const waitingPorts = [];

  const connectToBackground = (content) => {
    const page = portEnd(clock, channel, { tab: { id: 1 }, frameId: 0, id: extensionId, origin, url: `${origin}/pay` },
      shared);
    page.peer = content;
    content.peer = page;
    background.runtime.onConnect.fire(page);
    for (const message of content.held ?? [])
      page.onMessage.fire(message, page);
  };

  const nativeHost = () => {
    seen.hostStarts++;
    const host = portEnd(clock, "host", undefined, shared);
    const agent = portEnd(clock, "agent", undefined, shared);
    host.peer = agent;
    agent.peer = host;
    agent.onMessage.addListener((request) => {
      seen.hostRequests.push(request);
      if (answer)
        return answer(request, agent);
      const data = JSON.stringify({ result: 0, errorCode: 0, status: "success", version: "9.9" });
      agent.postMessage({ id: request.id, parts: 1, part: 0, data });
    });
    return host;
  };

  const runtime = (forContent) => ({
    id: extensionId,
    lastError: null,
    onConnect: event(),
    getManifest: () => ({ version: "1.0.1" }),
    connectNative: nativeHost,
    connect: ({ name }) => {
      assert.ok(forContent);
      const content = portEnd(clock, name, undefined, shared);
      if (background) {
        clock.setTimeout(() => connectToBackground(content));
      } else if (early === "refuse") {
        clock.setTimeout(() => content.close());
      } else {
        // The port waits for the background; "hold" keeps what is posted on it meanwhile.
        if (early === "hold")
          content.held = [];
        waitingPorts.push(content);
      }
      return content;
    },
  });

  // The page's window, shared with the content script; postMessage arrives a moment later.
  const listeners = [];
  const win = {
    location: { origin },
    addEventListener: (type, listener) => type === "message" && listeners.push(listener),
    postMessage(data) {
      const copy = JSON.parse(JSON.stringify(data));
      clock.setTimeout(() => listeners.forEach((l) => l({ data: copy, source: win, origin })));
    },
  };
  win.window = win;
  const attributes = new Map();
  const globals = (extra) => ({
    setTimeout: (f, ms) => clock.setTimeout(f, ms),
    clearTimeout: (id) => clock.clearTimeout(id),
    Date: { now: () => clock.now },
    Blob,
    URL,
    console,
    ...extra,
  });
  win.document = { documentElement: { setAttribute: (name, value) => attributes.set(name, value) } };
  vm.runInNewContext(contentScript, globals({ window: win, document: win.document, chrome: { runtime: runtime(true) } }));
  // The page listens for its replies.
  listeners.push(({ data }) => data.type === "reply" && seen.replies.push({ at: clock.now, ...data }));

  if (backgroundAt !== null) {
    clock.setTimeout(() => {
      const api = { runtime: runtime(false) };
      vm.runInNewContext(backgroundScript, globals({ chrome: api }));
      background = api;
      const early = waitingPorts.splice(0);
      for (const content of early) {
        if (content.open)
          connectToBackground(content);
      }
    }, backgroundAt);
  }

  const ask = (id, message = { function: "getVersion" }) =>
    win.postMessage({ channel, type: "request", id, message });
  return { clock, seen, ask, marked: () => attributes.get("data-orvo-extension") };
}

test("a request sent at the mark is answered once the background starts, however the browser treats the early port", () => {
  const cases = [
    { early: "refuse", backgroundAt: 0 },
    { early: "refuse", backgroundAt: 2500 },
    { early: "lose", backgroundAt: 800 },
    { early: "lose", backgroundAt: 9000 },
    { early: "hold", backgroundAt: 1500 },
  ];
  for (const setup of cases) {
    const name = JSON.stringify(setup);
    const { clock, seen, ask, marked } = browser(setup);
    assert.equal(marked(), "1.0.1", name);
    ask("first");
    clock.run(setup.backgroundAt + 20000);
    assert.equal(seen.replies.length, 1, name);
    const [reply] = seen.replies;
    assert.equal(reply.id, "first", name);
    assert.equal(reply.error, undefined, `${name}: ${JSON.stringify(reply.error)}`);
    assert.equal(JSON.parse(reply.reply).version, "9.9", name);
    assert.ok(reply.at >= setup.backgroundAt, name);
    // The host started for it, and the agent asked once.
    assert.equal(seen.hostStarts, 1, name);
    assert.deepEqual(seen.hostRequests.map((r) => [r.origin, JSON.parse(r.message).function]),
      [[origin, "getVersion"]], name);
    // A second request goes straight through.
    ask("second");
    clock.run(clock.now + 1000);
    assert.deepEqual(seen.replies.map((r) => r.id), ["first", "second"], name);
  }
});

test("with no background the page hears why within the start limit, and the next request tries afresh", () => {
  for (const early of ["refuse", "lose"]) {
    const { clock, seen, ask } = browser({ early, backgroundAt: null });
    ask(7);
    clock.run(29000);
    assert.deepEqual(seen.replies, [], early);
    clock.run(40000);
    assert.equal(seen.replies.length, 1, early);
    assert.equal(seen.replies[0].id, 7, early);
    assert.equal(seen.replies[0].error.code, "EXTENSION_UNAVAILABLE", early);
    assert.equal(seen.hostStarts, 0, early);
    ask(8);
    clock.run(clock.now + 29000);
    assert.equal(seen.replies.length, 1, `${early}: the second request waits its own time`);
  }
});

test("what waits for the background is bounded in requests and bytes", () => {
  const { clock, seen, ask } = browser({ early: "refuse", backgroundAt: 5000 });
  for (let id = 0; id < 65; ++id)
    ask(id);
  clock.run(100);
  assert.deepEqual(seen.replies.map((r) => [r.id, r.error.code]), [[64, "BUSY"]]);
  clock.run(10000);
  assert.equal(seen.replies.filter((r) => r.reply).length, 64);

  // Two messages near the largest fill the queue; a third is refused until they went.
  const large = browser({ early: "refuse", backgroundAt: 5000 });
  const text = (n) => JSON.stringify({ function: "signMSG", obj: "x".repeat(n) });
  for (const id of ["a", "b", "c"])
    large.ask(id, text(12 * 1024 * 1024));
  large.clock.run(100);
  assert.deepEqual(large.seen.replies.map((r) => [r.id, r.error.code]), [["c", "BUSY"]]);
  large.clock.run(10000);
  // Each goes on to the host (in pieces, under one id each) once the background is there.
  assert.deepEqual([...new Set(large.seen.hostRequests.map((r) => r.id))], [1, 2]);
});

test("a reply in as many parts as the agent's longest takes reaches the page whole, one in more is refused", () => {
  // The host's parts of 128 KiB: the agent's longest reply (a batch of 10,000 signatures) takes 7433.
  // Parts of 128 Ki characters each past the longest string V8 holds (2^29 - 24) cannot be joined.
  const long = "0".repeat(128 * 1024);
  const cases = [{ parts: 1025 }, { parts: 7433 }, { parts: 7434, error: "INVALID_REPLY" },
    { parts: 4097, data: long, error: "MESSAGE_TOO_LARGE" }];
  for (const { parts, data, error } of cases) {
    const shared = data !== undefined;
    const { clock, seen, ask } = browser({ early: "refuse", backgroundAt: 0, shared, answer: (request, agent) => {
      for (let part = 0; part < parts; ++part)
        agent.postMessage({ id: request.id, parts, part,
          data: data ?? (part === 0 ? "[" : part + 1 === parts ? "0]" : "0,") });
    } });
    ask("batch", { function: "signMSG", objArray: ["order"] });
    clock.run(20000);
    assert.equal(seen.replies.length, 1, `${parts} parts`);
    if (error) {
      assert.equal(seen.replies[0].error.code, error, `${parts} parts`);
      continue;
    }
    assert.equal(seen.replies[0].error, undefined, `${parts} parts: ${JSON.stringify(seen.replies[0].error)}`);
    assert.equal(JSON.parse(seen.replies[0].reply).length, parts - 1, `${parts} parts`);
  }
});
