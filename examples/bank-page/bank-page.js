// A bank's payment page and the signing agent, without a framework. Every step is a function of
// `bankPage` that the buttons call; each shows its outcome in words and returns it.
"use strict";

const params = new URLSearchParams(location.search);
const agent = {
  http: params.get("http") || "http://127.0.0.1:6210",
  ws: params.get("ws") || "ws://127.0.0.1:8181",
};

const state = { certificates: [], chosen: null, attached: null, detached: null };

class AgentError extends Error {
  constructor(message, kind = "refused") {
    super(message);
    this.kind = kind;
  }
}

// What the /crypto codes and the WebSocket codes mean to the user.
const codeTexts = {
  "-1": "The agent could not do it",
  1: "The agent refused the request",
  100: "The request was incomplete",
  101: "No token is inserted",
  102: "The agent cannot reach the token's driver",
  104: "The certificate was not found on the token",
  106: "Signing failed",
  107: "No token is logged in, or no certificate is chosen in the agent",
  108: "The request was not valid",
  109: "Log in to the token first",
  110: "The PIN is wrong",
  111: "You cancelled, or denied this site in the agent",
  400: "The request was not valid",
  401: "Log in to the token first",
  404: "The chosen certificate is not on the token",
  500: "The agent or the token failed",
  501: "The agent does not co-sign an existing signature",
};

const unreachable =
  "This page cannot reach the signing agent (OrvoTokenManager). Check, in this order:\n" +
  "1. Your browser lets this site reach apps on this device: click the icon left of the address " +
  "bar, open the site settings and allow \"Local network access\" (\"Apps on this device\"), then " +
  "reload the page.\n" +
  "2. OrvoTokenManager is running: its icon is in the system tray.\n" +
  "3. For https://127.0.0.1:6211 only: your browser trusts the agent's certificate (agent settings).";

async function permissionState() {
  try {
    return (await navigator.permissions.query({ name: "loopback-network" })).state;
  } catch {
    return "unknown";
  }
}

async function reachFailure() {
  if ((await permissionState()) === "denied") {
    return new AgentError(
      "Your browser blocks this site from reaching apps on this device. Allow \"Local network " +
        "access\" for this site (the icon left of the address bar, then the site settings) and reload.",
      "permission");
  }
  return new AgentError(unreachable, "unreachable");
}

function show(text, ok) {
  const box = document.getElementById("message");
  box.textContent = text;
  box.className = ok ? "ok" : "error";
}

async function http(method, path, body) {
  let answer;
  try {
    answer = await fetch(agent.http + path, {
      method,
      headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
      // Chromium asks the user for the loopback permission instead of refusing.
      targetAddressSpace: "loopback",
    });
  } catch {
    throw await reachFailure();
  }
  if (answer.status === 429)
    throw new AgentError("The agent is busy with other requests: answer its open windows, then try again.");
  try {
    return { status: answer.status, json: await answer.json() };
  } catch {
    throw new AgentError(`The agent answered ${answer.status} without a readable body.`);
  }
}

// One message on its own connection (or through the browser extension when it is there); the
// reply's text.
function ws(message) {
  if (window.orvoExtension) {
    return window.orvoExtension.send(message, 180000).catch((error) => {
      throw new AgentError(error.userMessage || String(error));
    });
  }
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new WebSocket(agent.ws);
    } catch {
      reachFailure().then(reject);
      return;
    }
    let settled = false;
    const finish = (fn) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn();
    };
    const timer = setTimeout(() => finish(() => {
      socket.close();
      reject(new AgentError("The agent did not answer in time: a window of the agent may be waiting for you."));
    }), 180000);
    socket.onopen = () => socket.send(JSON.stringify(message));
    socket.onmessage = (event) => finish(() => {
      socket.close();
      resolve(event.data);
    });
    socket.onerror = () => finish(() => reachFailure().then(reject));
    socket.onclose = () => finish(() => reachFailure().then(reject));
  });
}

async function wsJSON(message) {
  const text = await ws(message);
  try {
    return JSON.parse(text);
  } catch {
    throw new AgentError("The agent's answer could not be read.");
  }
}

// A /crypto or command-protocol reply that failed, in words.
function refusal(reply) {
  const code = reply.errorCode;
  return new AgentError(`${codeTexts[code] || "The agent refused"}: ${reply.comments || "no details"} (code ${code}).`);
}

async function step(work) {
  try {
    const result = await work();
    if (result.message) show(result.message, true);
    return { ok: true, ...result };
  } catch (error) {
    const message = error instanceof AgentError ? error.message : `Unexpected error: ${error}`;
    show(message, false);
    return { ok: false, kind: error.kind || "error", message };
  }
}

async function findAgent() {
  const httpLabel = document.getElementById("http-status");
  const wsLabel = document.getElementById("ws-status");
  const [overHTTP, overWS] = await Promise.allSettled([
    http("GET", "/crypto/getVersion"),
    wsJSON({ function: "getVersion" }),
  ]);
  const httpVersion = overHTTP.status === "fulfilled" ? overHTTP.value.json.version : null;
  const wsVersion = overWS.status === "fulfilled" ? overWS.value.version : null;
  httpLabel.textContent = httpVersion ? `agent ${httpVersion}` : "not reached";
  wsLabel.textContent = wsVersion ? `agent ${wsVersion}` : "not reached";
  if (!httpVersion && !wsVersion) {
    const error = overHTTP.reason || overWS.reason;
    show(error.message, false);
    return { ok: false, kind: error.kind, message: error.message, http: null, ws: null };
  }
  const message = `The agent answers over ${[httpVersion && "HTTP", wsVersion && "WebSocket"].filter(Boolean).join(" and ")}.`;
  show(message, true);
  return { ok: true, http: httpVersion, ws: wsVersion, message };
}

function logIn() {
  return step(async () => {
    const pin = document.getElementById("pin").value;
    if (pin) {
      // A trusted page passes the PIN itself.
      const tokens = await http("GET", "/api/v1/tokens");
      if (tokens.status !== 200) throw new AgentError(tokens.json.message || "The tokens could not be listed.");
      if (tokens.json.tokens.length === 0) throw new AgentError("No token is inserted. Insert your token and try again.");
      const login = await http("POST", "/api/v1/login", { slotID: tokens.json.tokens[0].slotID, pin });
      if (login.status !== 200) throw new AgentError(`The login failed: ${login.json.message}.`);
      return { message: `Logged in to ${login.json.token.label}.` };
    }
    // The agent's own PIN window.
    const answer = await http("POST", "/auth/request");
    if (answer.json.result !== "true") throw new AgentError(`The login failed: ${answer.json.comment}.`);
    return { message: "Logged in." };
  });
}

function useWebSocket() {
  return document.getElementById("use-ws").checked;
}

function listCertificates() {
  return step(async () => {
    let list;
    if (useWebSocket()) {
      const reply = await wsJSON({ function: "getCertInfo" });
      if (reply.status !== "success") throw refusal(reply);
      list = (reply.certInfos || []).map((c) => ({
        subject: c.subject, issuer: c.issuer, serialNumber: c.serialnumber, thumbprint: c.thumbprint,
        validFrom: c.notbefore, validTo: c.notafter, hasPrivateKey: null, isActive: null,
        isValid: Date.parse(c.notbefore) <= Date.now() && Date.now() <= Date.parse(c.notafter),
      }));
    } else {
      const answer = await http("GET", "/api/v1/certificates");
      if (answer.status === 401) throw new AgentError("Log in to the token first (step 2, \"Log in\").");
      if (answer.status === 403) throw new AgentError("You denied this site in the agent. Reload the page to ask again.");
      if (answer.status !== 200) throw new AgentError(`The certificates could not be listed: ${answer.json.message}.`);
      list = answer.json.certificates;
    }
    state.certificates = list;
    render();
    const usable = list.filter((c) => c.hasPrivateKey !== false && c.isValid);
    const preferred = usable.find((c) => c.isActive) || usable[0];
    if (preferred) choose(preferred.thumbprint);
    if (list.length === 0) throw new AgentError("The token holds no certificate.");
    return { message: `${list.length} certificate(s) on the token.`, certificates: list };
  });
}

function render() {
  const body = document.querySelector("#certificates tbody");
  body.replaceChildren();
  for (const c of state.certificates) {
    const row = document.createElement("tr");
    const usable = c.hasPrivateKey !== false && c.isValid;
    if (!usable) row.className = "unusable";
    const radio = document.createElement("input");
    radio.type = "radio";
    radio.name = "certificate";
    radio.value = c.thumbprint;
    radio.disabled = !usable;
    radio.checked = c.thumbprint === state.chosen;
    radio.addEventListener("change", () => choose(c.thumbprint));
    const cells = [radio, c.subject, c.issuer, c.serialNumber, c.thumbprint,
      `${c.validFrom} – ${c.validTo}${c.isValid ? "" : " (not valid now)"}`,
      c.hasPrivateKey === null ? "?" : c.hasPrivateKey ? "yes" : "no",
      c.isActive === null ? "?" : c.isActive ? "yes" : ""];
    for (const value of cells) {
      const cell = document.createElement("td");
      if (value instanceof Node) cell.append(value);
      else cell.textContent = value;
      row.append(cell);
    }
    body.append(row);
  }
}

function choose(thumbprint) {
  state.chosen = thumbprint;
  for (const radio of document.querySelectorAll("input[name=certificate]")) radio.checked = radio.value === thumbprint;
}

function sign(detached) {
  return step(async () => {
    if (!state.chosen) throw new AgentError("Choose a certificate first (step 2, \"List certificates\").");
    const request = { obj: document.getElementById("document").value, cert_thumb: state.chosen, detached };
    const pin = document.getElementById("pin").value;
    if (pin) Object.assign(request, { silent: true, pin });
    let cms;
    if (useWebSocket()) {
      const reply = await wsJSON({ function: "signMSG", ...request });
      if (reply.status !== "success") throw refusal(reply);
      cms = reply.signedMsg;
    } else {
      const answer = await http("POST", "/crypto/signMSG", request);
      if (answer.json.status !== "success") throw refusal(answer.json);
      cms = answer.json.signedMsg;
    }
    state[detached ? "detached" : "attached"] = cms;
    document.getElementById(detached ? "cms-detached" : "cms-attached").value = cms;
    return { message: `Signed (${detached ? "detached" : "attached"}). Send the signature to the bank.`, cms };
  });
}

function verify() {
  return step(async () => {
    if (!state.attached) throw new AgentError("Make an attached signature first.");
    // The agent checks an attached CMS and whether its signer chains to a trusted root; a
    // detached signature is checked by the bank's server.
    const verdict = await ws({ function: "verifyCMS", obj: state.attached });
    if (verdict === "True") return { message: "The agent checked the attached signature: it is valid.", valid: true };
    if (verdict === "False")
      throw new AgentError("The agent found the signature not valid, or its certificate is not trusted on this computer.");
    throw new AgentError("The agent's answer could not be read.");
  });
}

document.getElementById("find").addEventListener("click", findAgent);
document.getElementById("login").addEventListener("click", logIn);
document.getElementById("list").addEventListener("click", listCertificates);
document.getElementById("sign-attached").addEventListener("click", () => sign(false));
document.getElementById("sign-detached").addEventListener("click", () => sign(true));
document.getElementById("verify").addEventListener("click", verify);

window.bankPage = { findAgent, logIn, listCertificates, choose, sign, verify, state, permissionState };
