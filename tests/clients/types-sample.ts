// A bank page written against orvo-client.d.ts: every call and every error class, as an editor
// would complete them. `tsc --noEmit` must accept it; the lines marked @ts-expect-error must fail.
import {
  AbortedError, AgentFailureError, AgentNotInstalledError, AgentNotStartedError, AgentUnreachableError, BusyError, CancelledError,
  CertificateNotFoundError, ExtensionTransport, HTTPTransport, InvalidReplyError, InvalidRequestError,
  NotLoggedInError, NotSupportedError, OrvoClient, OrvoError, PermissionDeniedError, PINLockedError, PINPausedError,
  TimeoutError,
  TokenMissingError, TooLargeError, WebSocketTransport, WrongPINError, errorOf, errorOfReply, errorOfTransport,
  errorTable, extensionChannel, loopbackPermission, maxMessageBytes, maxFileBytes, extensionStartTimeoutMs,
} from "../../clients/js/orvo-client.js";
import {
  GostR341194, attachContent, cmsDigestHash, digestThresholdBytes, documentDigest, keyHashOf, maxTextBytes,
} from "../../clients/js/orvo-client.js";
import type { Certificate, ClientStatus, OrvoErrorClass, Progress, Transport, Verdict } from "../../clients/js/orvo-client.js";
import type { DigestHash } from "../../clients/js/orvo-client.js";

const advice: Array<[OrvoErrorClass, string]> = [
  [AgentNotInstalledError, "install"], [AgentNotStartedError, "start"], [AgentUnreachableError, "start"],
  [PermissionDeniedError, "allow"], [TimeoutError, "answer the window"], [CancelledError, "retry"],
  [WrongPINError, "retype"], [PINPausedError, "type the PIN in the agent"], [PINLockedError, "unlock with the PUK"],
  [NotLoggedInError, "log in"],
  [TokenMissingError, "insert"], [CertificateNotFoundError, "choose"], [InvalidRequestError, "support"],
  [NotSupportedError, "update"], [BusyError, "wait"], [TooLargeError, "smaller"], [InvalidReplyError, "update"],
  [AgentFailureError, "support"],
];

function show(error: unknown): string {
  if (!(error instanceof OrvoError))
    throw error;
  const code: number | string = error.code;
  const hint = advice.find(([Type]) => error instanceof Type)?.[1] ?? "";
  return `${error.userMessage} (${code}, ${hint})`;
}

export async function payment(document: string): Promise<string> {
  const seen: ClientStatus[] = [];
  const agent = new OrvoClient({ transports: ["extension", "websocket"], findTimeoutMs: 2000, userTimeoutMs: 120000,
    extensionTimeoutMs: extensionStartTimeoutMs, onStatus: (status) => seen.push(status) });
  try {
    const transport: Transport = await agent.connect();
    const version: string = await agent.getVersion();
    await agent.login();
    await agent.login({ pin: "1234", slotID: 0 });
    const certificates: Certificate[] = await agent.getCertificates();
    const chosen = certificates.find((c) => c.certificate !== null)?.thumbprint;
    const cms: string = await agent.sign(document, { certificateThumbprint: chosen, detached: false });
    const detached: string = await agent.sign(document, { detached: true, silent: true, pin: "1234" });
    const { valid, verdict } = await agent.verify(cms);
    const kind: Verdict = verdict;
    // A signature the agent cannot check is told apart from an altered one.
    const cannotTell: boolean = kind === "unchecked";
    const raw = await agent.call({ function: "getTokenStatus" }, { timeoutMs: 5000, onProgress: (p) => p.done });
    const checked: Verdict = (await agent.call({ function: "verifyCMS", obj: cms, detail: true })).verdict;
    await agent.logout();
    agent.close();
    return `${transport.name} ${version} ${detached.length} ${valid} ${kind} ${typeof raw} ${checked} ${cannotTell} ${seen}`;
  } catch (error) {
    return show(error);
  }
}

export async function pieces(): Promise<void> {
  const permission: "granted" | "prompt" | "denied" | "unknown" = await loopbackPermission();
  const extension = new ExtensionTransport(window);
  if (await extension.detect(300))
    await extension.send({ function: "getVersion" }, 1000);
  await new WebSocketTransport("ws://127.0.0.1:8181").send({ function: "getVersion" }, 1000);
  const { status, text } = await new HTTPTransport("http://127.0.0.1:6210").request("GET", "/crypto/getVersion", undefined, 1000);
  const failure: OrvoError | null = errorOfReply(JSON.parse(text), "crypto");
  const rows = errorTable.filter(([family]) => family === "crypto").length;
  show(errorOf("api", "PIN_PAUSED", "paused"));
  show(errorOfTransport("HOST_UNAVAILABLE", "no host"));
  console.log(permission, status, failure, rows, extensionChannel, maxMessageBytes, maxFileBytes);
}

// A large file signed over its digest, the hash read from the certificate or named.
export async function largeFile(agent: OrvoClient): Promise<void> {
  const file = new Blob([new Uint8Array(2 * digestThresholdBytes)]);
  const overDigest: string = await agent.sign(file, { detached: true });
  const named: string = await agent.sign(new Uint8Array(8), { detached: true, hash: "GOST R 34.11-94" });
  const hash: DigestHash | null = keyHashOf("MIIB") ?? cmsDigestHash("MIIB");
  const gost: Uint8Array = new GostR341194().update(new Uint8Array(3)).digest();
  const sha: Uint8Array = await documentDigest("text", "SHA-256", (progress: Progress) => progress.done);
  console.log(overDigest, named, hash, gost, sha, new OrvoClient({ digestThresholdBytes: 1 << 22 }));
}

// A large file signed attached, told how far it got, and the customer told when no agent is found.
export async function attachedFile(agent: OrvoClient, file: Blob): Promise<string> {
  const shown: string[] = [];
  const cms: string = await agent.sign(file, {
    certificateThumbprint: "AA11",
    onProgress: ({ stage, done, total }) => shown.push(`${stage === "hashing" ? "hashing" : "sending"} ${done}/${total}`),
  });
  const status: ClientStatus = "unreachable";
  const attached: Uint8Array | null = attachContent(new Uint8Array(2), new Uint8Array(1));
  return `${cms} ${shown} ${status} ${attached} ${maxTextBytes}`;
}

// A payment the customer gave up: its call withdrawn by the page's signal, every other one by close().
export async function givenUp(agent: OrvoClient, document: string): Promise<string> {
  const controller = new AbortController();
  const signal: AbortSignal = controller.signal;
  const signing = agent.sign(document, { detached: true, signal });
  controller.abort();
  const others = [agent.getCertificates({ signal }), agent.login({ signal }), agent.verify("MIIB", { signal }),
    agent.getVersion({ signal }), agent.logout({ signal }), agent.connect({ signal }),
    agent.call({ function: "getTokenStatus" }, { signal })];
  agent.close();
  try {
    return await signing;
  } catch (error) {
    await Promise.allSettled(others);
    if (!(error instanceof AbortedError))
      return show(error);
    // A signature that may have been made is looked for before the payment is offered again.
    const made: boolean = error.mayHaveSigned;
    return `${made ? "withdrawn, maybe signed" : "withdrawn"}: ${error.userMessage}`;
  }
}

// What the types refuse.
export async function mistakes(agent: OrvoClient): Promise<void> {
  // @ts-expect-error: the document is a text, bytes or a file
  await agent.sign(4);
  // @ts-expect-error: a hash the agent signs a digest for
  await agent.sign("order", { detached: true, hash: "SHA-1" });
  // @ts-expect-error: `detached` is a boolean
  await agent.sign("order", { detached: "yes" });
  // @ts-expect-error: no such transport
  new OrvoClient({ transports: ["bluetooth"] });
  // @ts-expect-error: progress has its two stages only
  await agent.sign("order", { onProgress: (progress) => progress.stage === "signing" });
  // @ts-expect-error: a signal is an AbortSignal, not its controller
  await agent.sign("order", { signal: new AbortController() });
  // @ts-expect-error: the verdict is one of five words
  const verdict: "ok" = (await agent.verify("MIIB")).verdict;
  console.log(verdict);
}
