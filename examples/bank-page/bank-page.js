// A bank's payment page and the signing agent, without a framework. Every step is a function of
// `bankPage` that the buttons call; each shows its outcome in words and returns it. The client
// module (orvo-client.js) does all the talking: finding the agent, time-outs, and one typed error
// with the customer's words for every failure of every transport.
import { OrvoClient, OrvoError, loopbackPermission } from "./orvo-client.js";

const params = new URLSearchParams(location.search);
const httpURL = params.get("http") || "http://127.0.0.1:6210";
const webSocketURL = params.get("ws") || "ws://127.0.0.1:8181";

// One client per transport, so the page can show both; the WebSocket one goes through the browser
// extension when it is installed (no loopback request, no permission prompt).
const clients = {
  http: new OrvoClient({ transports: ["http"], httpURL, webSocketURLs: [webSocketURL] }),
  ws: new OrvoClient({ transports: ["extension", "websocket"], httpURL, webSocketURLs: [webSocketURL] }),
};

const state = { certificates: [], chosen: null, attached: null, detached: null };

// A mistake of the page's own user, said as it is.
class PageError extends Error {}

function show(text, ok) {
  const box = document.getElementById("message");
  box.textContent = text;
  box.className = ok ? "ok" : "error";
}

async function step(work) {
  try {
    const result = await work();
    if (result.message) show(result.message, true);
    return { ok: true, ...result };
  } catch (error) {
    const message = error instanceof OrvoError ? error.userMessage
      : error instanceof PageError ? error.message : `Unexpected error: ${error}`;
    show(message, false);
    return { ok: false, kind: error.name, message };
  }
}

function useWebSocket() {
  return document.getElementById("use-ws").checked;
}

function client() {
  return useWebSocket() ? clients.ws : clients.http;
}

async function findAgent() {
  const [overHTTP, overWS] = await Promise.allSettled([clients.http.getVersion(), clients.ws.getVersion()]);
  const httpVersion = overHTTP.status === "fulfilled" ? overHTTP.value : null;
  const wsVersion = overWS.status === "fulfilled" ? overWS.value : null;
  document.getElementById("http-status").textContent = httpVersion ? `agent ${httpVersion}` : "not reached";
  document.getElementById("ws-status").textContent = wsVersion
    ? `agent ${wsVersion}${clients.ws.transport?.name === "extension" ? " (through the extension)" : ""}`
    : "not reached";
  if (!httpVersion && !wsVersion) {
    const error = overWS.reason instanceof OrvoError ? overWS.reason : overHTTP.reason;
    const message = error instanceof OrvoError ? error.userMessage : String(error);
    show(message, false);
    return { ok: false, kind: error?.name, message, http: null, ws: null };
  }
  const message = `The agent answers over ${[httpVersion && "HTTP", wsVersion && "WebSocket"].filter(Boolean).join(" and ")}.`;
  show(message, true);
  return { ok: true, http: httpVersion, ws: wsVersion, message };
}

function logIn() {
  return step(async () => {
    // A trusted page passes the PIN itself; any other page gets the agent's own PIN window.
    const pin = document.getElementById("pin").value;
    await clients.http.login(pin ? { pin } : {});
    return { message: "Logged in." };
  });
}

function listCertificates() {
  return step(async () => {
    const list = (await client().getCertificates()).map((c) => ({
      ...c,
      isValid: Date.parse(c.validFrom) <= Date.now() && Date.now() <= Date.parse(c.validTo),
    }));
    state.certificates = list;
    render();
    const usable = list.filter((c) => c.hasPrivateKey !== false && c.isValid);
    const preferred = usable.find((c) => c.isActive) || usable[0];
    if (preferred) choose(preferred.thumbprint);
    if (list.length === 0) throw new PageError("The token holds no certificate.");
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
    if (!state.chosen) throw new PageError("Choose a certificate first (step 2, \"List certificates\").");
    const pin = document.getElementById("pin").value;
    const cms = await client().sign(document.getElementById("document").value,
      { certificateThumbprint: state.chosen, detached, ...(pin ? { silent: true, pin } : {}) });
    state[detached ? "detached" : "attached"] = cms;
    document.getElementById(detached ? "cms-detached" : "cms-attached").value = cms;
    return { message: `Signed (${detached ? "detached" : "attached"}). Send the signature to the bank.`, cms };
  });
}

function verify() {
  return step(async () => {
    if (!state.attached) throw new PageError("Make an attached signature first.");
    // The agent checks an attached CMS and whether its signer chains to a trusted root; a
    // detached signature is checked by the bank's server.
    const { valid, verdict } = await client().verify(state.attached);
    if (valid) return { message: "The agent checked the attached signature: it is valid.", valid, verdict };
    throw new PageError(verdict === "untrusted"
      ? "The signature is intact, but its certificate is not trusted on this computer."
      : "The agent found the signature not valid.");
  });
}

document.getElementById("find").addEventListener("click", findAgent);
document.getElementById("login").addEventListener("click", logIn);
document.getElementById("list").addEventListener("click", listCertificates);
document.getElementById("sign-attached").addEventListener("click", () => sign(false));
document.getElementById("sign-detached").addEventListener("click", () => sign(true));
document.getElementById("verify").addEventListener("click", verify);

window.bankPage = { findAgent, logIn, listCertificates, choose, sign, verify, state, permissionState: loopbackPermission };
