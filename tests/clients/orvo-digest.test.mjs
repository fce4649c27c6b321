// Large documents in the page's client module: its GOST R 34.11-94 gives the engine's test vectors
// (read from the engine's own test), whole and in pieces; the signing key's hash is read from its
// certificate; sign() sends the digest of a large document, detached or attached, named by its hash
// (by both hashes the agent's keys sign with when the key's is not known, never listing certificates
// first), putting the document into the CMS for an attached one (openssl judges it), and the document
// itself otherwise; verify() checks a large attached CMS as its detached one and its content's digest
// by its first signer's hash, and sends one it cannot take apart as it is.
import assert from "node:assert/strict";
import { test } from "node:test";
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";

const module = await import(process.env.ORVO_CLIENT_MODULE);
const {
  GostR341194, InvalidReplyError, InvalidRequestError, OrvoClient, TooLargeError, attachContent, cmsDigestHash,
  detachContent, documentDigest, keyHashOf, maxFileBytes, maxTextBytes,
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

test("sign sends a large document's digests, named by their hash, and the document otherwise", async () => {
  const large = new Uint8Array(4096).map((_, i) => i * 7);
  const largeText = "order ".repeat(1000);
  const sha = (bytes) => createHash("sha256").update(bytes).digest("base64");
  const gost = (bytes) => Buffer.from(new GostR341194().update(bytes).digest()).toString("base64");
  const both = (bytes) => ({ sha256Digest: sha(bytes), gostDigest: gost(bytes), documentSize: bytes.length });
  const textBytes = Buffer.from(largeText);
  const cases = [
    { name: "a small text", document: "order", options: { detached: true }, sends: { obj: "order" } },
    // The key's hash is not known without asking: both digests, and the agent signs its key's.
    { name: "a large text, attached", document: largeText, options: {}, sends: { detached: true, ...both(textBytes) } },
    { name: "a large text, its RSA key named", document: largeText,
      options: { detached: true, certificateThumbprint: "aa:11" }, sends: { ...both(textBytes), cert_thumb: "aa:11" } },
    { name: "large bytes, their O'z DSt key named", document: large, replies: [cmsOzDSt],
      options: { detached: true, certificateThumbprint: "BB22" }, sends: { ...both(large), cert_thumb: "BB22" } },
    { name: "a large file, no key named", document: new Blob([large]), options: { detached: true }, sends: both(large) },
    { name: "the hash named by the page", document: large, options: { detached: true, hash: "SHA-256" },
      sends: { sha256Digest: sha(large), documentSize: large.length } },
    { name: "GOST R 34.11-94 named by the page", document: large, replies: [cmsOzDSt],
      options: { detached: true, hash: "GOST R 34.11-94" }, sends: { gostDigest: gost(large), documentSize: large.length } },
    { name: "small bytes, attached", document: large.subarray(0, 8), options: {},
      sends: { obj: Buffer.from(large.subarray(0, 8)).toString("base64"), cms: true } },
    // A named key signed with once: its hash is known from its CMS, and only its digest goes.
    { name: "an O'z DSt key named twice", document: large, replies: [cmsOzDSt, cmsOzDSt],
      options: { detached: true, certificateThumbprint: "BB22" },
      sends: [{ ...both(large), cert_thumb: "BB22" }, { gostDigest: gost(large), documentSize: large.length, cert_thumb: "BB22" }] },
  ];
  for (const c of cases) {
    const sent = [];
    const replies = [...(c.replies ?? [cmsSHA256])];
    const client = new OrvoClient({ digestThresholdBytes: 1024 });
    client.transport = { name: "websocket", close() {}, send: async (message) => {
      // Signing lists no certificate: that would ask the user for a consent the page never sought.
      assert.equal(message.function, "signMSG", c.name);
      sent.push(message);
      return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: replies.shift() ?? cmsSHA256 });
    } };
    const expected = (Array.isArray(c.sends) ? c.sends : [c.sends])
      .map((fields) => ({ function: "signMSG", detached: c.options.detached ?? false, ...fields }));
    for (let i = 0; i < expected.length; ++i) {
      const cms = await client.sign(c.document, c.options);
      if (c.options.detached)
        assert.equal(cms, (c.replies ?? [cmsSHA256])[i], c.name);
      else if (expected[i].documentSize)
        assert.equal(cmsDigestHash(cms), "SHA-256", c.name);
    }
    assert.deepEqual(sent, expected, c.name);
  }
});

test("a hash the page names that its key does not sign with is refused, and no CMS of a hash not asked is answered", async () => {
  const large = new Uint8Array(4096).map((_, i) => i * 7);
  const refusal = (key, hash) => ({ result: 106, errorCode: 106, status: "error",
    comments: `This ${key} key signs a digest of ${hash}, which the request does not give` });
  const cases = [
    { name: "SHA-256 named, an O'z DSt key chosen", hash: "SHA-256",
      answer: refusal("O'zDSt 1092:2009", "GOST R 34.11-94"), error: InvalidRequestError, code: "HASH_MISMATCH" },
    { name: "GOST R 34.11-94 named, an RSA key chosen", hash: "GOST R 34.11-94",
      answer: refusal("RSA", "SHA-256"), error: InvalidRequestError, code: "HASH_MISMATCH" },
    { name: "SHA-256 named, a CMS of GOST R 34.11-94 answered", hash: "SHA-256",
      answer: { result: 0, errorCode: 0, status: "success", signedMsg: cmsOzDSt }, error: InvalidReplyError },
    // A name the module does not know is refused before the document is hashed or anything sent.
    ...["SHA256", "GOST", "toString", 256].map((hash) =>
      ({ name: `${hash} named`, hash, error: InvalidRequestError, code: "INVALID_HASH", asks: 0 })),
  ];
  for (const c of cases) {
    let asked = 0;
    let hashed = 0;
    const client = new OrvoClient({ digestThresholdBytes: 1024 });
    client.transport = { name: "websocket", close() {}, send: async () => {
      ++asked;
      return JSON.stringify(c.answer);
    } };
    await assert.rejects(client.sign(large, { detached: true, hash: c.hash, onProgress: () => ++hashed }), (error) => {
      assert.ok(error instanceof c.error, `${c.name}: ${error}`);
      if (c.code)
        assert.equal(error.code, c.code, c.name);
      assert.ok(error.userMessage, c.name);
      return true;
    });
    assert.equal(asked, c.asks ?? 1, `${c.name}: asked once, never again over another hash`);
    assert.equal(hashed > 0, asked > 0, c.name);
  }
});

test("a document sent whole is measured before it is encoded, and refused with the real limit", async () => {
  // Sent whole whatever its size, as a page without WebCrypto would.
  const client = new OrvoClient({ digestThresholdBytes: Infinity });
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
      assert.match(error.message, /over its digest/);
      return true;
    });
  }
  assert.equal(sent, 0);
  assert.equal(maxTextBytes, 16 * 1024 * 1024 - 5 * 1024);
  assert.equal(await client.sign(new Uint8Array(maxFileBytes)), cmsSHA256);
  assert.equal(await client.sign("x".repeat(maxTextBytes)), cmsSHA256);
  // As the module signs by default, a file over the limit goes over its digest and signs attached.
  const overDigest = new OrvoClient();
  overDigest.transport = { name: "extension", close() {}, send: async (message) => {
    assert.equal(message.obj, undefined);
    return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: cmsSHA256 });
  } };
  const content = new Uint8Array(maxFileBytes + 1);
  const signed = detachContent(Buffer.from(await overDigest.sign(content), "base64"));
  assert.ok(signed && Buffer.from(content).equals(signed.content));
});

test("a named certificate's hash is learned from its first signature, none listed", async () => {
  const sent = [];
  const client = new OrvoClient({ digestThresholdBytes: 16 });
  client.transport = { name: "extension", close() {}, send: async (message) => {
    assert.equal(message.function, "signMSG");
    sent.push(Object.keys(message).filter((key) => key.endsWith("igest")).sort().join(" "));
    return JSON.stringify({ result: 0, errorCode: 0, status: "success",
      signedMsg: message.cert_thumb === "BB22" ? cmsOzDSt : cmsSHA256 });
  } };
  for (const thumbprint of ["AA11", "aa:11", "BB22", "AA11", "BB22"])
    await client.sign("a document of some length", { detached: true, certificateThumbprint: thumbprint });
  assert.deepEqual(sent, ["gostDigest sha256Digest", "sha256Digest", "gostDigest sha256Digest", "sha256Digest",
    "gostDigest"]);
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

test("an attached signature of a large document goes over its digest, and verify() reads it", async () => {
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
      // Nothing tells the key's hash without asking: both digests go, the agent signs its key's.
      { name: "bytes, nothing known of the key", document: bytes, options: { certificateThumbprint: "AA11" },
        content: bytes, both: true },
      { name: "a text, nothing known", document: text, options: {}, content: Buffer.from(text), both: true },
      { name: "a key that signs whole documents only", document: bytes, options: { hash: "SHA-256" }, content: bytes,
        refuses: whole, whole: true },
      { name: "a small document", document: "order", options: { hash: "SHA-256" }, content: Buffer.from("order"),
        whole: true },
      // The page reuses or transfers its buffer while the PIN dialog waits: the bytes signed go in.
      { name: "bytes the page overwrites meanwhile", document: bytes.slice(), options: { hash: "SHA-256" },
        content: bytes, meanwhile: (document) => document.fill(0) },
      { name: "a buffer the page transfers meanwhile", document: bytes.slice().buffer, options: {},
        content: bytes, both: true, meanwhile: (document) => structuredClone(document, { transfer: [document] }) },
    ];
    for (const c of cases) {
      const sent = [];
      const progress = [];
      let agentCMS;
      const client = new OrvoClient({ digestThresholdBytes: 1024 });
      client.transport = { name: "extension", close() {}, send: async (message) => {
        if (message.function === "getCertInfo")
          return JSON.stringify({ result: 0, errorCode: 0, status: "success",
            certInfos: [{ thumbprint: "AA11", pubCert: key.certificate }] });
        sent.push(message);
        const overDigest = message.documentSize !== undefined;
        if (overDigest && c.refuses)
          return JSON.stringify({ result: 106, errorCode: 106, status: "error", comments: c.refuses });
        c.meanwhile?.(c.document);
        // The agent's CMS: of the digest, detached; of the document sent whole, attached.
        const cms = overDigest ? key.detachedCMS(c.content) : Buffer.from("not judged here");
        agentCMS = cms.toString("base64");
        return JSON.stringify({ result: 0, errorCode: 0, status: "success", signedMsg: cms.toString("base64") });
      } };
      if (c.listFirst)
        await client.getCertificates();
      const cms = await client.sign(c.document, { ...c.options, onProgress: (p) => progress.push(p.stage) });
      const last = sent.at(-1);
      if (c.whole) {
        assert.equal(last.documentSize, undefined, c.name);
        assert.equal(last.detached, false, c.name);
        assert.equal(sent.length, c.refuses ? 2 : 1, c.name);
        continue;
      }
      assert.equal(sent.length, 1, c.name);
      assert.equal(last.detached, true, c.name);
      assert.equal(last.obj, undefined, c.name);
      assert.equal(last.documentSize, c.content.byteLength, c.name);
      assert.equal(last.sha256Digest, createHash("sha256").update(c.content).digest("base64"), c.name);
      assert.equal(last.gostDigest,
        c.both ? Buffer.from(new GostR341194().update(c.content).digest()).toString("base64") : undefined, c.name);
      assert.ok(progress.includes("hashing"), c.name);
      const verified = key.verifiedContent(Buffer.from(cms, "base64"));
      assert.ok(verified, `${c.name}: openssl refused the attached CMS`);
      assert.ok(Buffer.from(c.content).equals(verified), c.name);
      // Checked as the agent's detached CMS and the document's digest: nothing large goes.
      let checked;
      client.transport.send = async (message) => {
        checked = message;
        return JSON.stringify({ valid: true, verdict: "untrusted" });
      };
      assert.deepEqual(await client.verify(cms), { valid: true, verdict: "untrusted" }, c.name);
      assert.deepEqual(checked, { function: "verifyCMS", obj: agentCMS,
        digest: createHash("sha256").update(c.content).digest("base64"), detail: true }, c.name);
    }
    // A CMS that is no detached SignedData takes no content; one that is no attached one gives none.
    const detached = new Uint8Array(key.detachedCMS(bytes));
    const attached = attachContent(detached, bytes);
    for (const other of [attached, new Uint8Array([0x30, 0x03, 0x06, 0x01, 0x00]), new Uint8Array()])
      assert.equal(attachContent(other, bytes), null);
    const split = detachContent(attached);
    assert.deepEqual([Buffer.from(split.detached), Buffer.from(split.content)], [Buffer.from(detached), Buffer.from(bytes)]);
    for (const other of [detached, new Uint8Array([0x30, 0x03, 0x06, 0x01, 0x00]), new Uint8Array()])
      assert.equal(detachContent(other), null);
  } finally {
    key.remove();
  }
});

// DER of one item, its length in the long form where it needs it (up to 64 KiB).
function der(tag, ...parts) {
  const content = Buffer.concat(parts);
  const n = content.length;
  const length = n < 0x80 ? [n] : n < 0x100 ? [0x81, n] : [0x82, n >> 8, n & 0xff];
  return Buffer.concat([Buffer.from([tag, ...length]), content]);
}

// An attached CMS of `content` co-signed by signers of the named hashes, in that order (their
// signatures not judged here); its digestAlgorithms sorted by their DER, as DER sorts a SET.
function coSigned(content, signerHashes) {
  const oid = (hexText) => der(0x06, Buffer.from(hexText, "hex"));
  const oids = { "SHA-256": "608648016503040201", "GOST R 34.11-94": "2a865c030f0103020101", "SHA-1": "2b0e03021a" };
  const algorithm = (hash) => der(0x30, oid(oids[hash]), der(0x05));
  const signerInfo = (hash, i) => der(0x30, der(0x02, Buffer.of(1)),
    der(0x30, der(0x30, der(0x31, der(0x30, oid("550403"), der(0x0c, Buffer.from("CA"))))), der(0x02, Buffer.of(i + 1))),
    algorithm(hash), der(0x30, oid("2a864886f70d01010b"), der(0x05)), der(0x04, Buffer.alloc(16, i + 1)));
  const signedData = der(0x30, der(0x02, Buffer.of(1)), der(0x31, ...signerHashes.map(algorithm).sort(Buffer.compare)),
    der(0x30, oid("2a864886f70d010701"), der(0xa0, der(0x04, content))),
    der(0xa0, der(0x30)), der(0x31, ...signerHashes.map(signerInfo)));
  return der(0x30, oid("2a864886f70d010702"), der(0xa0, signedData));
}

test("verify() hashes a large CMS's content by its first signer's hash, and sends one it cannot take apart as it is", async () => {
  const content = new Uint8Array(2000).map((_, i) => (i * 131 + 7) & 0xff);
  const sha = createHash("sha256").update(content).digest("base64");
  const gost = Buffer.from(new GostR341194().update(content).digest()).toString("base64");
  const rsaFirst = coSigned(content, ["SHA-256", "GOST R 34.11-94"]);
  const ozdstFirst = coSigned(content, ["GOST R 34.11-94", "SHA-256"]);
  const pem = `-----BEGIN CMS-----\n${rsaFirst.toString("base64").match(/.{1,64}/g).join("\n")}\n-----END CMS-----\n`;
  const url = rsaFirst.toString("base64url");
  assert.match(url, /[-_]/);
  const cases = [
    { name: "co-signed, the RSA signer first", cms: rsaFirst.toString("base64"), digest: sha },
    { name: "co-signed, the O'z DSt signer first", cms: ozdstFirst.toString("base64"), digest: gost },
    { name: "one signer", cms: coSigned(content, ["GOST R 34.11-94"]).toString("base64"), digest: gost },
    { name: "a first signer of a hash the agent signs no digest for",
      cms: coSigned(content, ["SHA-1", "SHA-256"]).toString("base64") },
    { name: "PEM armour", cms: pem },
    { name: "base64url", cms: url },
  ];
  for (const c of cases) {
    let checked;
    const client = new OrvoClient({ digestThresholdBytes: 1024 });
    client.transport = { name: "extension", close() {}, send: async (message) => {
      checked = message;
      return JSON.stringify({ valid: false, verdict: "malformed" });
    } };
    assert.deepEqual(await client.verify(c.cms), { valid: false, verdict: "malformed" }, c.name);
    const expected = c.digest
      ? { obj: Buffer.from(detachContent(Buffer.from(c.cms, "base64")).detached).toString("base64"), digest: c.digest }
      : { obj: c.cms };
    assert.deepEqual(checked, { function: "verifyCMS", ...expected, detail: true }, c.name);
  }
});
