// Large documents in the page's client module: its GOST R 34.11-94 gives the engine's test vectors
// (read from the engine's own test), whole and in pieces; the signing key's hash is read from its
// certificate, which a signature never lists, or from an earlier CMS; sign() sends the digest of a
// large document whose key's hash it knows (putting it into the CMS when attached: openssl judges
// it), or of a detached one too large to send, and the document itself otherwise.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";

const module = await import(process.env.ORVO_CLIENT_MODULE);
const {
  GostR341194, InvalidRequestError, OrvoClient, TooLargeError, attachContent, cmsDigestHash, documentDigest, keyHashOf,
  maxFileBytes, maxTextBytes,
} = module;

const hex = (bytes) => Buffer.from(bytes).toString("hex");

// The RFC 5831 vectors of the engine's test (tests/crypto/engine/GostHashTest.cpp), CryptoPro column.
function engineVectors() {
  const source = readFileSync(process.env.ORVO_GOST_HASH_TEST, "utf8");
  const table = source.slice(source.indexOf("TEST(GostHash, Rfc5831Vectors)"));
  const row = /\{\s*text\((?:"((?:[^"\\]|\\.)*)"|std::string\((\d+),\s*'(.)'\))\),\s*"([0-9a-f]{64})",\s*"([0-9a-f]{64})"\s*\}/g;
  const vectors = [];
  for (const match of table.slice(0, table.indexOf("// clang-format on")).matchAll(row)) {
    const message = match[1] !== undefined ? match[1] : match[3].repeat(Number(match[2]));
    vectors.push({ message: Buffer.from(message, "latin1"), cryptoPro: match[5] });
  }
  return vectors;
}

test("GOST R 34.11-94 gives the engine's test vectors, whole and in pieces", () => {
  const vectors = engineVectors();
  assert.ok(vectors.length >= 9, `${vectors.length} vectors read`);
  for (const { message, cryptoPro } of vectors) {
    assert.equal(hex(new GostR341194().update(message).digest()), cryptoPro, `${message.length} bytes`);
    // Pieces that cross the 32-byte blocks anywhere give the same digest.
    const gost = new GostR341194();
    for (let at = 0, i = 0; at < message.length; ++i) {
      const piece = [1, 5, 30, 33, 64][i % 5];
      gost.update(message.subarray(at, at + piece));
      at += piece;
    }
    assert.equal(hex(gost.digest()), cryptoPro, `${message.length} bytes in pieces`);
  }
});

test("a document's digest is the same from a text, bytes and a Blob", async () => {
  const text = "Платёжное поручение № 21 ".repeat(3000);
  const bytes = new TextEncoder().encode(text);
  const sha = createHash("sha256").update(bytes).digest("hex");
  const gost = hex(new GostR341194().update(bytes).digest());
  for (const document of [text, bytes, bytes.buffer, new Blob([bytes])]) {
    assert.equal(hex(await documentDigest(document, "SHA-256")), sha);
    assert.equal(hex(await documentDigest(document, "GOST R 34.11-94")), gost);
  }
});

// Certificates made by openssl: an RSA one, the same with its key's OID made O'z DSt's (the key
// OID of the same length), and an EC one.
function certificates() {
  const folder = mkdtempSync(join(process.env.TMPDIR || tmpdir(), "orvo-digest-"));
  try {
    const make = (name, key) => {
      execFileSync("openssl", ["req", "-x509", "-newkey", key, "-nodes", "-subj", "/CN=" + name, "-days", "30",
        "-keyout", join(folder, name + ".key"), "-outform", "DER", "-out", join(folder, name + ".der")], { stdio: "ignore" });
      return readFileSync(join(folder, name + ".der"));
    };
    const rsa = make("rsa", "rsa:2048");
    const ec = make("ec", "ec:" + writeECParams(folder));
    const ozdst = Buffer.from(rsa.toString("hex").replace("2a864886f70d010101", "2a865c030f01010201"), "hex");
    return { rsa: rsa.toString("base64"), ozdst: ozdst.toString("base64"), ec: ec.toString("base64") };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

function writeECParams(folder) {
  const file = join(folder, "ec.param");
  execFileSync("openssl", ["ecparam", "-name", "prime256v1", "-out", file]);
  return file;
}

const made = certificates();

test("the key's hash is read from its certificate", () => {
  assert.equal(keyHashOf(made.rsa), "SHA-256");
  assert.equal(keyHashOf(made.ozdst), "GOST R 34.11-94");
  for (const unknown of [made.ec, "MIIB", "not base64!", "", made.rsa.slice(0, 200)])
    assert.equal(keyHashOf(unknown), null, unknown.slice(0, 20));
});

// The head of a CMS SignedData as the agent writes it, up to its digestAlgorithms: what the module
// reads of it. DER of short items only.
function cmsNaming(digestOID) {
  const item = (tag, ...parts) => {
    const content = Buffer.concat(parts);
    return Buffer.concat([Buffer.from([tag, content.length]), content]);
  };
  const oid = (hexText) => item(0x06, Buffer.from(hexText, "hex"));
  const signedData = item(0x30, item(0x02, Buffer.from([1])), item(0x31, item(0x30, oid(digestOID), item(0x05))),
    item(0x30, oid("2a864886f70d010701")), item(0x31));
  return item(0x30, oid("2a864886f70d010702"), item(0xa0, signedData)).toString("base64");
}
const cmsSHA256 = cmsNaming("608648016503040201");
const cmsOzDSt = cmsNaming("2a865c030f0103020101");

test("the hash a CMS was made with is read from it", () => {
  assert.equal(cmsDigestHash(cmsSHA256), "SHA-256");
  assert.equal(cmsDigestHash(cmsOzDSt), "GOST R 34.11-94");
  for (const other of [cmsNaming("2b0e03021a"), "TUlJ", "", "not base64!", cmsSHA256.slice(0, 20)])
    assert.equal(cmsDigestHash(other), null, other);
});

test("sign sends a large detached document's digest, and the document otherwise", async () => {
  const large = new Uint8Array(4096).map((_, i) => i * 7);
  const largeText = "order ".repeat(1000);
  const sha = (bytes) => createHash("sha256").update(bytes).digest("base64");
  const gost = (bytes) => Buffer.from(new GostR341194().update(bytes).digest()).toString("base64");
  const listed = [
    { thumbprint: "AA11", pubCert: made.rsa },
    { thumbprint: "BB22", pubCert: made.ozdst },
  ];
  const cases = [
    { name: "a small text", document: "order", options: { detached: true }, sends: { obj: "order" } },
    { name: "a large text, attached", document: largeText, options: {}, sends: { obj: largeText } },
    // The page listed the certificates itself before: their keys' hashes are known.
    { name: "a large text, its RSA key named and listed", document: largeText, listFirst: true,
      options: { detached: true, certificateThumbprint: "aa:11" },
      sends: { digest: sha(Buffer.from(largeText)), documentSize: largeText.length, cert_thumb: "aa:11" } },
    { name: "large bytes, their O'z DSt key named and listed", document: large, listFirst: true,
      options: { detached: true, certificateThumbprint: "BB22" },
      sends: { digest: gost(large), documentSize: large.length, cert_thumb: "BB22" } },
    // Nothing tells the key's hash without asking: sent whole, the agent hashes it with the key's own.
    { name: "a large file, no key named", document: new Blob([large]), options: { detached: true },
      sends: { obj: Buffer.from(large).toString("base64"), cms: true } },
    { name: "a large text, its key named but never listed", document: largeText,
      options: { detached: true, certificateThumbprint: "BB22" }, sends: { obj: largeText, cert_thumb: "BB22" } },
    { name: "the hash named by the page", document: large, options: { detached: true, hash: "SHA-256" }, list: [],
      sends: { digest: sha(large), documentSize: large.length } },
    { name: "small bytes, attached", document: large.subarray(0, 8), options: {},
      sends: { obj: Buffer.from(large.subarray(0, 8)).toString("base64"), cms: true } },
    // Too large to send whole and no hash known: SHA-256, RSA keys' hash, checked against the CMS.
    { name: "too large to send, an RSA key", document: largeText, options: { detached: true }, tooLarge: true,
      sends: { digest: sha(Buffer.from(largeText)), documentSize: largeText.length } },
    { name: "too large to send, an O'z DSt key: signed again over its own hash", document: large, tooLarge: true,
      options: { detached: true, certificateThumbprint: "BB22" }, replies: [cmsOzDSt, cmsOzDSt],
      sends: [{ digest: sha(large), documentSize: large.length, cert_thumb: "BB22" },
        { digest: gost(large), documentSize: large.length, cert_thumb: "BB22" }] },
  ];
  for (const c of cases) {
    const sent = [];
    let listings = 0;
    const replies = [...(c.replies ?? [cmsSHA256])];
    const client = new OrvoClient({ digestThresholdBytes: 1024, ...(c.tooLarge ? { maxMessageBytes: 4096 } : {}) });
    client.transport = { name: "websocket", close() {}, send: async (message) => {
      if (message.function === "getCertInfo") {
        ++listings;
        const list = c.list === undefined ? listed : c.list;
        return JSON.stringify({ result: 0, errorCode: 0, status: "success", certInfos: list });
      }
      sent.push(message);
      return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: replies.shift() ?? cmsSHA256 });
    } };
    if (c.listFirst)
      await client.getCertificates();
    const last = (c.replies ?? [cmsSHA256]).at(-1);
    assert.equal(await client.sign(c.document, c.options), last, c.name);
    const expected = (Array.isArray(c.sends) ? c.sends : [c.sends])
      .map((fields) => ({ function: "signMSG", detached: c.options.detached ?? false, ...fields }));
    assert.deepEqual(sent, expected, c.name);
    // A signature asks for nothing else: a listing would ask the person to let the page read them.
    assert.equal(listings, c.listFirst ? 1 : 0, c.name);
  }
});

test("a hash the page names that its key does not sign with is refused, its signature never answered", async () => {
  const large = new Uint8Array(4096).map((_, i) => i * 7);
  const cases = [
    { name: "SHA-256 named, an O'z DSt key signed", hash: "SHA-256", signed: cmsOzDSt },
    { name: "GOST R 34.11-94 named, an RSA key signed", hash: "GOST R 34.11-94", signed: cmsSHA256 },
  ];
  for (const c of cases) {
    let asked = 0;
    const client = new OrvoClient({ digestThresholdBytes: 1024 });
    client.transport = { name: "websocket", close() {}, send: async () => {
      ++asked;
      return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: c.signed });
    } };
    await assert.rejects(client.sign(large, { detached: true, hash: c.hash }), (error) => {
      assert.ok(error instanceof InvalidRequestError, `${c.name}: ${error}`);
      assert.equal(error.code, "HASH_MISMATCH", c.name);
      return true;
    });
    assert.equal(asked, 1, `${c.name}: signed once, not again over another hash`);
  }
});

test("a document sent whole is measured before it is encoded, and refused with the real limit", async () => {
  const client = new OrvoClient();
  let sent = 0;
  client.transport = { name: "extension", close() {}, send: async () => {
    ++sent;
    return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: cmsSHA256 });
  } };
  // A file just over the limit (13 MiB is), as bytes and as a Blob; a text just over its limit,
  // one of exactly 16 MiB among them: the words name the limits as they are.
  const overLimits = [new Uint8Array(maxFileBytes + 1), new Blob([new Uint8Array(13 << 20)]), "x".repeat(maxTextBytes + 1),
    "x".repeat(16 << 20)];
  for (const document of overLimits) {
    await assert.rejects(client.sign(document), (error) => {
      assert.ok(error instanceof TooLargeError, String(error));
      assert.match(error.userMessage, /a file of at most 11\.9 MiB, a text of at most 15\.9 MiB/);
      // Only the page can choose a detached signature: its developer reads of it, not the customer.
      assert.doesNotMatch(error.userMessage, /detached/);
      assert.match(error.message, /detached: true/);
      return true;
    });
  }
  assert.equal(sent, 0);
  assert.equal(maxTextBytes, 16 * 1024 * 1024 - 5 * 1024);
  assert.equal(await client.sign(new Uint8Array(maxFileBytes)), cmsSHA256);
  assert.equal(await client.sign("x".repeat(maxTextBytes)), cmsSHA256);
});

test("a key's hash is learned from the page's own listing or the key's first CMS, never by listing", async () => {
  let listings = 0;
  const asked = [];
  const client = new OrvoClient({ digestThresholdBytes: 16 });
  client.transport = { name: "extension", close() {}, send: async (message) => {
    if (message.function === "getCertInfo") {
      ++listings;
      return JSON.stringify({ result: 0, errorCode: 0, status: "success", certInfos: [{ thumbprint: "CC33", pubCert: made.rsa }] });
    }
    asked.push(`${message.cert_thumb} ${message.digest ? "digest" : "whole"}`);
    return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: message.cert_thumb === "BB22" ? cmsOzDSt : cmsSHA256 });
  } };
  for (const thumbprint of ["AA11", "AA11", "BB22", "BB22"])
    await client.sign("a document of some length", { detached: true, certificateThumbprint: thumbprint });
  assert.equal(listings, 0);
  // The page lists them itself: one listing tells the hash of every key listed.
  await client.getCertificates();
  await client.sign("a document of some length", { detached: true, certificateThumbprint: "CC33" });
  assert.equal(listings, 1);
  assert.deepEqual(asked, ["AA11 whole", "AA11 digest", "BB22 whole", "BB22 digest", "CC33 digest"]);
});

// An RSA key and its certificate made by openssl, and its detached CMS of a document: what the agent
// answers for the document's digest.
function signer() {
  const folder = mkdtempSync(join(process.env.TMPDIR || tmpdir(), "orvo-attach-"));
  const run = (...args) => execFileSync("openssl", args, { stdio: ["pipe", "pipe", "ignore"] });
  run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Attached", "-days", "30",
    "-keyout", join(folder, "key.pem"), "-out", join(folder, "cert.pem"));
  const file = (name, bytes) => {
    execFileSync("sh", ["-c", `cat > '${join(folder, name)}'`], { input: bytes });
    return join(folder, name);
  };
  return {
    certificate: run("x509", "-in", join(folder, "cert.pem"), "-outform", "DER").toString("base64"),
    detachedCMS: (content) => run("cms", "-sign", "-binary", "-md", "sha256", "-in", file("content", content),
      "-signer", join(folder, "cert.pem"), "-inkey", join(folder, "key.pem"), "-outform", "DER"),
    // The content an attached CMS verifies with, or null when openssl refuses it.
    verifiedContent: (cms) => {
      try {
        return run("cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", file("cms", cms));
      } catch {
        return null;
      }
    },
    remove: () => rmSync(folder, { recursive: true, force: true }),
  };
}

test("an attached signature of a large document goes over its digest when its key's hash is known", async () => {
  const key = signer();
  try {
    const text = "Платёжное поручение № 67 ".repeat(3000);
    const bytes = new Uint8Array(50000).map((_, i) => (i * 131) & 0xff);
    const whole = "This key's file signs whole documents only, not a digest";
    const cases = [
      { name: "a text, the hash named", document: text, options: { hash: "SHA-256" }, content: Buffer.from(text) },
      { name: "bytes, their certificate listed before", document: bytes, listFirst: true,
        options: { certificateThumbprint: "aa:11" }, content: bytes },
      { name: "a Blob, the hash named", document: new Blob([bytes]), options: { hash: "SHA-256" }, content: bytes },
      // Nothing tells the key's hash without asking: sent whole, as the agent's CMS is the answer.
      { name: "bytes, nothing known of the key", document: bytes, options: { certificateThumbprint: "AA11" },
        content: bytes, whole: true },
      { name: "a key that signs whole documents only", document: bytes, options: { hash: "SHA-256" }, content: bytes,
        refuses: whole, whole: true },
      { name: "a small document", document: "order", options: { hash: "SHA-256" }, content: Buffer.from("order"),
        whole: true },
    ];
    for (const c of cases) {
      const sent = [];
      const progress = [];
      const client = new OrvoClient({ digestThresholdBytes: 1024 });
      client.transport = { name: "extension", close() {}, send: async (message) => {
        if (message.function === "getCertInfo")
          return JSON.stringify({ result: 0, errorCode: 0, status: "success",
            certInfos: [{ thumbprint: "AA11", pubCert: key.certificate }] });
        sent.push(message);
        if (message.digest && c.refuses)
          return JSON.stringify({ result: 106, errorCode: 106, status: "error", comments: c.refuses });
        // The agent's CMS: of the digest, detached; of the document sent whole, attached.
        const cms = message.digest ? key.detachedCMS(c.content) : Buffer.from("not judged here");
        return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: cms.toString("base64") });
      } };
      if (c.listFirst)
        await client.getCertificates();
      const cms = await client.sign(c.document, { ...c.options, onProgress: (p) => progress.push(p.stage) });
      const last = sent.at(-1);
      if (c.whole) {
        assert.equal(last.digest, undefined, c.name);
        assert.equal(last.detached, false, c.name);
        assert.equal(sent.length, c.refuses ? 2 : 1, c.name);
        continue;
      }
      assert.equal(sent.length, 1, c.name);
      assert.equal(last.detached, true, c.name);
      assert.equal(last.obj, undefined, c.name);
      assert.equal(last.documentSize, c.content.byteLength, c.name);
      assert.equal(last.digest, createHash("sha256").update(c.content).digest("base64"), c.name);
      assert.ok(progress.includes("hashing"), c.name);
      const verified = key.verifiedContent(Buffer.from(cms, "base64"));
      assert.ok(verified, `${c.name}: openssl refused the attached CMS`);
      assert.ok(Buffer.from(c.content).equals(verified), c.name);
    }
    // A CMS that is no detached SignedData takes no content.
    const attached = attachContent(new Uint8Array(key.detachedCMS(bytes)), bytes);
    for (const other of [attached, new Uint8Array([0x30, 0x03, 0x06, 0x01, 0x00]), new Uint8Array()])
      assert.equal(attachContent(other, bytes), null);
  } finally {
    key.remove();
  }
});
