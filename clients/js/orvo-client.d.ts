// Types of orvo-client.js, kept by hand beside it: an editor completes the calls and the error
// classes from here. tests/clients checks them with `tsc --noEmit` against a sample page.

/** The channel of the browser extension's window messages. */
export const extensionChannel: "orvo-token-manager";
/** The largest message the agent takes; a larger one is a TooLargeError before it is sent. */
export const maxMessageBytes: number;
/** The largest text a message carries whole, in UTF-8 bytes: 16 MiB less 5 KiB ("15.9 MiB" to the customer). A larger one is a TooLargeError before it is sent. */
export const maxTextBytes: number;
/** The largest file (bytes, a Blob) a message carries as Base64: about 12 MiB ("11.9 MiB"). A larger one is a TooLargeError before it is encoded. */
export const maxFileBytes: number;
/** How long the extension's first answer is waited for (30000): the host and the agent may have to start. */
export const extensionStartTimeoutMs: number;
/** A signature, attached or detached, of a document this large or larger (1 MiB) is made over its digest. */
export const digestThresholdBytes: number;

/** Every error the module throws. Show `userMessage` to the customer as it is. */
export class OrvoError extends Error {
  constructor(code: OrvoErrorCode, message: string, userMessage: string, reply?: unknown);
  /** The agent's code (a number or a name), an HTTP envelope's "<status> <code>", or the module's own name such as "TIMEOUT". */
  readonly code: OrvoErrorCode;
  /** What the customer reads: what happened and what to do, in customerLanguage(). */
  readonly userMessage: string;
  /** The agent's whole answer, when there was one. */
  readonly reply: unknown;
}
export type OrvoErrorCode = number | string;

/** No transport reached the agent. */
export class AgentUnreachableError extends OrvoError {}
/** The browser extension answered, but the OrvoTokenManager program is not installed. */
export class AgentNotInstalledError extends AgentUnreachableError {}
/** The browser extension answered, but the OrvoTokenManager program could not start. */
export class AgentNotStartedError extends AgentUnreachableError {}
/** The browser has not granted the page the loopback ("Local network access"). */
export class PermissionDeniedError extends OrvoError {}
export class TimeoutError extends OrvoError {}
/**
 * The page gave the call up (its `signal`, or `close()`, or the page was left); the agent withdrew the request and closed its dialog.
 * Code "ABORTED": nothing was signed for it (the call signs nothing, or its request had not gone to the agent).
 * Code "ABORTED_AFTER_SENDING" (`mayHaveSigned`): a signature's request had gone. Given up before the person pressed OK in the
 * agent's window, nothing was signed; as or after they pressed it, the token may have signed, and that signature was discarded,
 * never given to the page. The module cannot tell which. `cause` is the signal's reason.
 */
export class AbortedError extends OrvoError {
  /** True with code "ABORTED_AFTER_SENDING": the token may have signed, the signature discarded. */
  readonly mayHaveSigned: boolean;
}
/** The user cancelled the agent's dialog, or did not allow the site (the two classes below). */
export class CancelledError extends OrvoError {}
/** The person pressed "Deny" in the agent's consent dialog for this site: code "CONSENT_DENIED". The agent keeps the answer until it is closed; `userMessage` says where it is taken back (Settings, "Answers given to pages", "Forget"). */
export class ConsentDeniedError extends CancelledError {}
/** The agent's consent dialog closed without an answer (Escape, its window closed): code "CONSENT_NOT_ANSWERED". Nothing is kept: the next call asks again. */
export class ConsentNotAnsweredError extends CancelledError {}
/** Nobody answered the agent's PIN or consent dialog within its time-out (the setting `dialogTimeoutSeconds`): code "DIALOG_TIMED_OUT". The agent closed it and did nothing; the next call asks again. */
export class DialogTimedOutError extends OrvoError {}
export class WrongPINError extends OrvoError {}
/** The PIN is outside the token's length bounds: it was not tried, no wrong PIN counted. */
export class PINLengthError extends OrvoError {}
/** PINs sent by requests are paused; it ends only when the PIN is typed in the agent's own window. */
export class PINPausedError extends OrvoError {}
/** The token's PIN is locked: only its PUK, an administrator or the bank unlocks it. A virtual token's lock, which the agent keeps, says in `userMessage` (the agent's words) when it ends, or to ask the bank. */
export class PINLockedError extends OrvoError {}
export class NotLoggedInError extends OrvoError {}
/** No token can be reached: none is inserted, or the computer's smart-card service does not run. */
export class TokenMissingError extends OrvoError {}
export class CertificateNotFoundError extends OrvoError {}
/** The agent refused the request as not valid: the page's fault. */
export class InvalidRequestError extends OrvoError {}
/** This agent, or this transport, cannot do it. */
export class NotSupportedError extends OrvoError {}
export class BusyError extends OrvoError {}
export class TooLargeError extends OrvoError {}
/** An answer the module cannot read: never taken for a success. */
export class InvalidReplyError extends OrvoError {}
export class AgentFailureError extends OrvoError {}

export type ErrorFamily = "crypto" | "command" | "api" | "http" | "auth" | "action" | "extension" | "close";
export type OrvoErrorClass = new (code: OrvoErrorCode, message: string, userMessage: string, reply?: unknown) => OrvoError;
/** [family, code ("*": the family's other codes), error class, the customer's words (or a function of the agent's text giving them), the agent's text it needs]. */
export type ErrorWords = string | ((agentText: string) => string);
export type ErrorRow =
  | readonly [ErrorFamily, OrvoErrorCode, OrvoErrorClass, ErrorWords]
  | readonly [ErrorFamily, OrvoErrorCode, OrvoErrorClass, ErrorWords, RegExp];
export const errorTable: readonly ErrorRow[];
export function errorOf(family: ErrorFamily, code: OrvoErrorCode, text?: string, reply?: unknown): OrvoError;
/** The typed error of a command-protocol ("command") or /crypto ("crypto") reply; null for a success. */
export function errorOfReply(reply: unknown, family?: "command" | "crypto"): OrvoError | null;
/** The typed error of a code the extension or its host answered. */
export function errorOfTransport(code: string, message: string): OrvoError;

/** The language of `userMessage`: the `language` option of the last client made with one, else the browser's; English where neither is Russian or Uzbek. */
export function customerLanguage(): "en" | "ru" | "uz";

export type LoopbackPermission = "granted" | "prompt" | "denied" | "unknown";
export function loopbackPermission(nav?: Navigator): Promise<LoopbackPermission>;

/** A command-protocol message: `function` and its keys (docs/API.md). */
export interface CommandMessage {
  function: string;
  [key: string]: unknown;
}
/** The thirteen-key reply of the command protocol, or a /crypto route's reply. */
export interface CommandReply {
  result: number;
  errorCode: number;
  status: "success" | "error";
  comments?: string | null;
  version?: string | null;
  signedMsg?: string | null;
  signedMsgArray?: string[] | null;
  tokenStatus?: string | null;
  certInfos?: unknown[] | null;
  [key: string]: unknown;
}

export interface Transport {
  readonly name: "extension" | "websocket" | "http";
  /** Withdraws every request still waiting on it (each rejects with AbortedError). */
  close(): void;
}
/** How a message is sent: its JSON when the caller made it already, who hears how much of it went, and the signal that withdraws it. */
export interface SendOptions {
  text?: string;
  onProgress?: ((progress: Progress) => void) | null;
  signal?: AbortSignal;
}
/** Every call takes `signal`: once it aborts, the call rejects with AbortedError and the agent withdraws the request (its dialog closes). */
export interface CallOptions {
  signal?: AbortSignal;
}
export class ExtensionTransport implements Transport {
  constructor(win?: Window);
  readonly name: "extension";
  version?: string;
  detect(ms?: number): Promise<boolean>;
  /** The reply's text; when `ms` runs out the request is withdrawn (the agent closes its dialog). */
  send(message: CommandMessage, ms: number, options?: SendOptions): Promise<string>;
  close(): void;
}
export class WebSocketTransport implements Transport {
  constructor(url: string, WebSocketClass?: typeof WebSocket);
  readonly name: "websocket";
  readonly url: string;
  /** The reply's text; when `ms` runs out the connection closes, which withdraws the request. */
  send(message: CommandMessage, ms: number, options?: SendOptions): Promise<string>;
  close(): void;
}
export class HTTPTransport implements Transport {
  constructor(url: string, fetchFunction?: typeof fetch);
  readonly name: "http";
  readonly url: string;
  request(method: "GET" | "POST", path: string, body: string | undefined, ms: number, signal?: AbortSignal): Promise<{ status: number; text: string }>;
  close(): void;
}

export interface OrvoClientOptions {
  /** Default "http://127.0.0.1:6210". */
  httpURL?: string;
  /** Default ["ws://127.0.0.1:8181", "ws://127.0.0.1:13589"]. */
  webSocketURLs?: string[];
  /** The transports tried, in order. Default ["extension", "websocket", "http"]. */
  transports?: Array<"extension" | "websocket" | "http">;
  /** Each loopback transport's getVersion while finding the agent. Default 3000. */
  findTimeoutMs?: number;
  /** The extension's getVersion while finding the agent, which may start the host and the agent. Default extensionStartTimeoutMs (30000). */
  extensionTimeoutMs?: number;
  /** Told "starting" when the extension's first answer takes over a second (the agent is starting), then "ready" once the agent is found or "unreachable" when finding it failed. */
  onStatus?: ((status: ClientStatus) => void) | null;
  /** A call that needs no person. Default 15000. */
  timeoutMs?: number;
  /** The language of the customer's words, "en", "ru" or "uz" (a browser's tag such as "ru-RU" too); default the browser's. */
  language?: string;
  /** A call that may wait for the consent or PIN dialog. Default 300000. */
  userTimeoutMs?: number;
  /** Messages larger than this are refused before they are sent. Default maxMessageBytes. */
  maxMessageBytes?: number;
  /** A signature of a document this large or larger is made over its digest. Default digestThresholdBytes. */
  digestThresholdBytes?: number;
}

export type ClientStatus = "starting" | "ready" | "unreachable";
/** How far a signature's document got: hashed in the page, or sent to the agent (bytes). */
export interface Progress {
  stage: "hashing" | "sending";
  done: number;
  total: number;
}
/** A certificate, in one shape whichever transport carried it. */
export interface Certificate {
  subject: string;
  issuer: string;
  serialNumber: string;
  /** SHA-1 of the DER, upper-case hexadecimal. */
  thumbprint: string;
  validFrom: string;
  validTo: string;
  /** Base64 of the DER where the transport carries it, else null. */
  certificate: string | null;
  /** Whether a key that can sign belongs to it, where the transport tells it (HTTP), else null. */
  hasPrivateKey: boolean | null;
  /** Whether it is the certificate chosen in the agent, where the transport tells it (HTTP), else null. */
  isActive: boolean | null;
}

export interface SignOptions extends CallOptions {
  certificateThumbprint?: string;
  /** The CMS leaves the document out. Default false. */
  detached?: boolean;
  /** Trusted pages only: sign with `pin`, without the PIN dialog. */
  silent?: boolean;
  /** Trusted pages only. */
  pin?: string;
  /** The signing key's hash, for a large signature over its digest; default the one this client knows for the named certificate (listed, or signed with before), else the document is hashed by both and the agent signs its key's (no certificate is listed). A hash named here that is not the key's is refused by the agent before anything is signed (InvalidRequestError, code HASH_MISMATCH); any other name is refused before anything is hashed (InvalidRequestError, code INVALID_HASH). */
  hash?: DigestHash;
  /** Told how far hashing and sending got, where a large document takes a while. */
  onProgress?: ((progress: Progress) => void) | null;
}

export interface LoginOptions extends CallOptions {
  /** Trusted pages only; without it the agent shows its own PIN window. */
  pin?: string;
  /** The token's slot; default the first token. */
  slotID?: number;
}

/** Only "trusted" is valid. "unchecked": an algorithm the agent cannot check (neither good nor altered); "invalid": altered or broken. */
export type Verdict = "trusted" | "untrusted" | "unchecked" | "invalid" | "malformed";

/** A call's time-out, and who hears how much of its message went (the extension and the WebSocket). */
export interface CommandCallOptions extends CallOptions {
  timeoutMs?: number;
  onProgress?: ((progress: Progress) => void) | null;
}
export class OrvoClient {
  constructor(options?: OrvoClientOptions);
  readonly options: Required<OrvoClientOptions>;
  /** The transport the agent answered on, once found. */
  transport: Transport | null;
  /** The agent's version, once found. */
  version?: string;
  /** Finds the agent; throws PermissionDeniedError, AgentNotInstalledError, AgentNotStartedError or AgentUnreachableError. */
  connect(options?: CallOptions): Promise<Transport>;
  /** One command-protocol message (over HTTP: its /crypto route); verifyCMS without detail answers a boolean, with `detail: true` its verdict. */
  call(message: { function: "verifyCMS"; detail: true; [key: string]: unknown }, options?: CommandCallOptions): Promise<{ valid: boolean; verdict: Verdict }>;
  call(message: CommandMessage, options?: CommandCallOptions): Promise<CommandReply | boolean>;
  getVersion(options?: CallOptions): Promise<string>;
  /** The native login action through the extension and the WebSocket; /auth/request or /api/v1/login over HTTP. */
  login(options?: LoginOptions): Promise<true>;
  /** The native logout action through the extension and the WebSocket; /api/v1/logout over HTTP. */
  logout(options?: CallOptions): Promise<true>;
  getCertificates(options?: CallOptions): Promise<Certificate[]>;
  /** Base64 of the DER CMS SignedData; a text is signed as its UTF-8 bytes. */
  sign(document: SignedDocument, options?: SignOptions): Promise<string>;
  /** The agent's check of an attached CMS (Base64 DER): verifyCMS, or /api/v1/verifyCMS over HTTP. */
  verify(cms: string, options?: CallOptions): Promise<{ valid: boolean; verdict: Verdict }>;
  /** Withdraws every call still waiting: each rejects with AbortedError, the agent closes its dialogs and signs nothing more for them (see AbortedError's `mayHaveSigned`). The next call finds the agent again. */
  close(): void;
}

// ---- Large documents: signed over their digest ----

/** The hash of a key the agent signs a digest for: RSA keys SHA-256, O'z DSt keys GOST R 34.11-94. */
export type DigestHash = "SHA-256" | "GOST R 34.11-94";
/** A text (its UTF-8 bytes), bytes or a file. */
export type SignedDocument = string | ArrayBuffer | ArrayBufferView | Blob;
/** GOST R 34.11-94 with the CryptoPro hash parameters, RFC 4357 byte order. */
export class GostR341194 {
  constructor();
  update(bytes: Uint8Array): this;
  /** 32 bytes; call once, after the last update. */
  digest(): Uint8Array;
}
/** The document's digest under `hash`; `onProgress` hears how far hashing got. */
export function documentDigest(document: SignedDocument, hash: DigestHash, onProgress?: ((progress: Progress) => void) | null): Promise<Uint8Array>;
/** The attached CMS (DER) of `content` from the agent's detached CMS (DER) of its digest; null when it does not read as one. */
export function attachContent(cms: Uint8Array, content: Uint8Array): Uint8Array | null;
/** An attached CMS (DER) as its detached CMS and its content, as attachContent joins them; null when it does not read as one. */
export function detachContent(cms: Uint8Array): { detached: Uint8Array; content: Uint8Array } | null;
/** The hash of the key of a certificate (Base64 DER); null when the agent signs no digest for it. */
export function keyHashOf(certificateBase64: string): DigestHash | null;
/** The hash a CMS SignedData (Base64 DER) of the agent's names in its digestAlgorithms; null when it does not read. */
export function cmsDigestHash(cmsBase64: string): DigestHash | null;
