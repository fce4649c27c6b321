// What a signing request signs, as a transport decoded it, and how its texts become the bytes
// signed. Both servers build one; the signing use case reads it (off the main thread when large).
#pragma once

#include "core/JSONInPlace.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

using Bytes = std::vector<std::uint8_t>;

// A body whose long texts were left where they stand: `elided` views into `text`.
struct BodyTexts {
    std::string text;
    ElidedJSON elided;
};

struct SignPayload {
    // How a text becomes the bytes signed.
    enum class Form {
        text, // in `codepage` (UTF-8 when it names none the agent converts to)
        base64, // strict Base64 of the bytes; a text that is not is refused, never signed as text
        // Strict Base64 of the messageDigest of a document the requester hashed itself: signed into
        // a detached CMS whose signed attributes carry it; the agent never sees the document.
        digest,
    };

    // One item each, in order. A text that stands for a long value of `body` is read from there.
    std::vector<std::string> texts;
    std::shared_ptr<const BodyTexts> body;
    std::optional<std::int64_t> codepage;
    Form form = Form::text;
    // From a list: the answer lists one signature per entry.
    bool isList = false;
    // With Form::digest: the document's size as the requester gives it, for the PIN dialog.
    std::optional<std::uint64_t> documentSize;
    // With Form::digest: the digests named by their hash (CMSContent::namedDigests), joined in one
    // item; none: the one digest is the signing key's own.
    std::uint8_t namedDigests = 0;

    // The texts the transport holds.
    static SignPayload ofTexts(std::vector<std::string> texts, Form form = Form::text);
    // Texts some of which stand for long values left in the body.
    static SignPayload inBody(std::vector<std::string> texts, std::shared_ptr<const BodyTexts> body);

    // A digest the requester computed, as a request gives it: none when the text is not strict
    // Base64 of a digest as long as those of the keys the agent signs with (digestBytes), so that
    // a transport refuses it as an invalid request before anyone is asked for a PIN.
    static std::optional<SignPayload> ofDigest(std::string base64, std::optional<std::uint64_t> documentSize);
    // Digests of one document by the hashes the agent's keys sign with, each named, one of them
    // or both: the agent signs the one of the key that signs, and refuses a key whose hash was not
    // given. None when neither is given or one given is not strict Base64 of a 32-byte digest.
    static std::optional<SignPayload> ofNamedDigests(const std::optional<std::string>& sha256,
        const std::optional<std::string>& gost, std::optional<std::uint64_t> documentSize);
    // SHA-256 for RSA keys, GOST R 34.11-94 for O'z DSt keys: both 32 bytes. The key's own digest
    // is checked again when it signs.
    static constexpr std::size_t digestBytes = 32;

    // The bytes of the texts as sent (a long one's as it stands in the body): what makes it large.
    std::size_t bytes() const;
    bool isLarge() const;
};

// What a signing request says of a digest and of what goes with one, on every transport.
struct DigestRequest {
    bool digest = false; // a digest of the key's hash given
    bool content = false; // obj or objArray given
    bool cms = false; // co-signing asked
    bool attachedAsked = false; // detached given, and false
    std::optional<std::int64_t> documentSize;
    bool named = false; // sha256Digest or gostDigest given
};
// Why a signing request is refused for what it says of a digest, and the member at fault. A
// document's size is not below 0, with a digest or without; a digest stands for the content and is
// signed detached only. None when the request goes on (a digest then only when
// `SignPayload::ofDigest` reads it). The one rule of every transport: each asks it of every signing
// request it decodes.
struct DigestFault {
    std::string_view member;
    std::string_view why;
};
std::optional<DigestFault> digestRequestFault(const DigestRequest& request);

// The bytes signed, one item per text, each with room for the CMS built around it.
struct SignItems {
    std::vector<Bytes> items;
    // The first entry (from 0) of a Base64 payload that does not read; `items` is then empty.
    std::optional<std::size_t> notBase64;
};

// Takes the payload: its texts and body are freed where this runs.
SignItems signItemsOf(SignPayload payload);

// The bytes a text is signed as: 1200 UTF-16LE, 1201 UTF-16BE, 1251 Windows-1251, anything else
// (or no code page) UTF-8. A text the code page cannot hold is signed as UTF-8.
Bytes contentData(std::string_view text, std::optional<std::int64_t> codepage);
// The same for a text already in a buffer of its own (with the room it keeps), which is returned
// as it is unless the code page asks for other bytes.
Bytes contentData(Bytes utf8, std::optional<std::int64_t> codepage);

} // namespace orvo
