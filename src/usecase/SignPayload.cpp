#include "usecase/SignPayload.h"

#include "core/Conversions.h"
#include "core/ExchangeSize.h"
#include "core/HugePages.h"
#include "core/Windows1251.h"
#include "signing/CMSBuilder.h"

#include <utility>

namespace orvo
{

namespace
{

Bytes utf16Data(const std::vector<char32_t>& points, bool littleEndian)
{
    Bytes out;
    out.reserve(points.size() * 2);
    const auto put = [&](std::uint16_t unit) {
        const auto high = std::uint8_t(unit >> 8);
        const auto low = std::uint8_t(unit & 0xFF);
        out.push_back(littleEndian ? low : high);
        out.push_back(littleEndian ? high : low);
    };
    for (const char32_t point : points) {
        if (point < 0x10000) {
            put(std::uint16_t(point));
        } else {
            const char32_t v = point - 0x10000;
            put(std::uint16_t(0xD800 + (v >> 10)));
            put(std::uint16_t(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

// The text in the code page asked for; absent when it stays UTF-8 (no code page, one not converted
// to, or a text the code page cannot hold).
std::optional<Bytes> converted(std::string_view text, std::optional<std::int64_t> codepage)
{
    if (!codepage)
        return std::nullopt;
    switch (*codepage) {
    case 1200:
    case 1201:
        if (const auto points = utf8CodePoints(text))
            return utf16Data(*points, *codepage == 1200);
        return std::nullopt;
    case 1251:
        return Windows1251::encode(text);
    default:
        return std::nullopt;
    }
}

// A long text read from where it stands in the body, through its escapes, into a buffer with the
// room its CMS wants.
Bytes longTextData(const ElidedJSON& elided, std::size_t index, std::optional<std::int64_t> codepage)
{
    Bytes utf8;
    utf8.reserve(CMSBuilder::capacityForContent(elided.strings[index].size()));
    preferHugePages(utf8.data(), utf8.capacity());
    elided.appendValue(index, utf8);
    return contentData(std::move(utf8), codepage);
}

} // namespace

SignPayload SignPayload::ofTexts(std::vector<std::string> texts, Form form)
{
    SignPayload payload;
    payload.texts = std::move(texts);
    payload.form = form;
    return payload;
}

SignPayload SignPayload::inBody(std::vector<std::string> texts, std::shared_ptr<const BodyTexts> body)
{
    SignPayload payload;
    payload.texts = std::move(texts);
    payload.body = std::move(body);
    return payload;
}

std::optional<SignPayload> SignPayload::ofDigest(std::string base64, std::optional<std::uint64_t> documentSize)
{
    const std::optional<Bytes> digest = strictBase64Data(base64);
    if (!digest || digest->size() != digestBytes)
        return std::nullopt;
    SignPayload payload = ofTexts({ std::move(base64) }, Form::digest);
    payload.documentSize = documentSize;
    return payload;
}

std::optional<SignPayload> SignPayload::ofNamedDigests(const std::optional<std::string>& sha256,
    const std::optional<std::string>& gost, std::optional<std::uint64_t> documentSize)
{
    Bytes joined;
    std::uint8_t named = 0;
    for (const auto& [text, bit] :
        { std::pair { &sha256, CMSContent::digestSHA256 }, { &gost, CMSContent::digestGOST } }) {
        if (!*text)
            continue;
        const std::optional<Bytes> digest = strictBase64Data(**text);
        if (!digest || digest->size() != digestBytes)
            return std::nullopt;
        joined.insert(joined.end(), digest->begin(), digest->end());
        named |= bit;
    }
    if (named == 0)
        return std::nullopt;
    SignPayload payload = ofTexts({ base64String(joined) }, Form::digest);
    payload.documentSize = documentSize;
    payload.namedDigests = named;
    return payload;
}

std::optional<DigestFault> digestRequestFault(const DigestRequest& request)
{
    if (request.documentSize && *request.documentSize < 0)
        return DigestFault { "documentSize", "below 0" };
    if (!request.digest && !request.named)
        return std::nullopt;
    // Either the key's own digest, or digests named by their hash: never both, read one way or the other.
    if (request.digest && request.named)
        return DigestFault { "digest", "given with sha256Digest or gostDigest" };
    const std::string_view member = request.digest ? "digest" : "sha256Digest or gostDigest";
    if (request.content)
        return DigestFault { member, "given with obj or objArray" };
    if (request.cms)
        return DigestFault { member, "given with cms" };
    if (request.attachedAsked)
        return DigestFault { member, "a digest is signed detached only" };
    return std::nullopt;
}

std::size_t SignPayload::bytes() const
{
    std::size_t total = 0;
    for (const std::string& text : texts) {
        const auto standing = body ? body->elided.standsFor(text) : std::nullopt;
        total += standing ? standing->size() : text.size();
    }
    return total;
}

bool SignPayload::isLarge() const
{
    return isLargeExchange(bytes());
}

SignItems signItemsOf(SignPayload payload)
{
    SignItems read;
    // Each text is read into a buffer of its size, in a list of the right length from the start.
    read.items.reserve(payload.texts.size());
    for (std::size_t i = 0; i < payload.texts.size(); ++i) {
        std::string& text = payload.texts[i];
        if (payload.form != SignPayload::Form::text) {
            std::optional<Bytes> decoded = strictBase64Data(text);
            if (!decoded)
                return SignItems { {}, i };
            read.items.push_back(std::move(*decoded));
        } else if (const auto index = payload.body ? payload.body->elided.indexOf(text) : std::nullopt) {
            read.items.push_back(longTextData(payload.body->elided, *index, payload.codepage));
        } else {
            read.items.push_back(contentData(text, payload.codepage));
        }
        // Not held twice while the next is read.
        std::string().swap(text);
    }
    return read;
}

Bytes contentData(std::string_view text, std::optional<std::int64_t> codepage)
{
    if (auto other = converted(text, codepage))
        return std::move(*other);
    Bytes utf8;
    // With room for the CMS that may be built around it.
    utf8.reserve(CMSBuilder::capacityForContent(text.size()));
    preferHugePages(utf8.data(), utf8.capacity());
    // As bytes of the same type: one memmove, not a loop converting each character.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    utf8.assign(bytes, bytes + text.size());
    return utf8;
}

Bytes contentData(Bytes utf8, std::optional<std::int64_t> codepage)
{
    if (auto other = converted(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()), codepage))
        return std::move(*other);
    return utf8;
}

} // namespace orvo
