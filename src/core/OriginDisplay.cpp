#include "core/OriginDisplay.h"

#include "core/AsciiCase.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <libpsl.h>
#include <mutex>
#include <optional>
#include <string>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/uloc.h>
#include <unicode/ulocdata.h>
#include <unicode/unorm2.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>
#include <unordered_map>

namespace orvo
{

namespace
{

// ICU's objects are made once and only read afterwards, which both allow from any thread.
const UIDNA* idna()
{
    // STD3 rules refuse the code points that look like the dot, slash or colon that give an
    // address its shape; the bidi and joiner checks refuse labels that would reorder the text.
    static const UIDNA* converter = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ
                | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return converter;
}

const USpoofChecker* spoofChecker()
{
    // As browsers decide for the address bar: one script per label, or Latin with the Han-based
    // scripts of Japanese, Chinese and Korean; no invisible marks, no digits of two systems; only
    // letters recommended for identifiers.
    static const USpoofChecker* checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* made = uspoof_open(&status);
        uspoof_setRestrictionLevel(made, USPOOF_HIGHLY_RESTRICTIVE);
        uspoof_setChecks(
            made, USPOOF_RESTRICTION_LEVEL | USPOOF_INVISIBLE | USPOOF_MIXED_NUMBERS | USPOOF_CHAR_LIMIT, &status);
        USet* allowed = uset_cloneAsThawed(uspoof_getRecommendedSet(&status));
        uset_addAll(allowed, uspoof_getInclusionSet(&status));
        uspoof_setAllowedChars(made, allowed, &status);
        uset_close(allowed);
        if (U_FAILURE(status)) {
            uspoof_close(made);
            return static_cast<USpoofChecker*>(nullptr);
        }
        return made;
    }();
    return checker;
}

using LabelConversion = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// One label through IDNA; false on any error ICU reports.
bool convertLabel(LabelConversion convert, std::string_view label, std::string& out)
{
    const UIDNA* converter = idna();
    if (!converter)
        return false;
    out.assign(256, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length
            = convert(converter, label.data(), int32_t(label.size()), out.data(), int32_t(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(std::size_t(length), '\0');
            continue;
        }
        if (U_FAILURE(status) || info.errors != 0 || length < 0)
            return false;
        out.resize(std::size_t(length));
        return true;
    }
    return false;
}

bool isLDH(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::vector<UChar32> codePoints(const std::string& label)
{
    std::vector<UChar32> points;
    int32_t offset = 0;
    const auto length = int32_t(label.size());
    while (offset < length) {
        UChar32 point = 0;
        U8_NEXT(label.data(), offset, length, point);
        points.push_back(point);
    }
    return points;
}

USet* frozenSet(const char16_t* pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    USet* set = uset_openPattern(pattern, -1, &status);
    if (U_FAILURE(status))
        return nullptr;
    uset_freeze(set);
    return set;
}

// Letters of Greek and Cyrillic that read as Latin ones in a sans-serif font ("ροκοκο" is "pokoko");
// a label made of nothing else imitates a Latin name, whatever its skeleton says.
bool wholeScriptLatinLookalike(const std::vector<UChar32>& points)
{
    static const USet* greek = frozenSet(u"[αηικνορτυχωϲϳ]");
    static const USet* cyrillic = frozenSet(u"[аысԁеԍһіюјӏорԗԛѕԝхуъьҽпгѵѡ]");
    const auto onlyFrom = [&](const USet* letters) {
        bool any = false;
        for (UChar32 point : points) {
            if (uset_contains(letters, point))
                any = true;
            else if (!((point >= '0' && point <= '9') || point == '-'))
                return false;
        }
        return any;
    };
    return greek && cyrillic && (onlyFrom(greek) || onlyFrom(cyrillic));
}

// The letters some language writes, by ICU's exemplar characters of each language.
const USet* writtenLetters()
{
    static const USet* letters = [] {
        USet* all = uset_openEmpty();
        const int32_t count = uloc_countAvailable();
        for (int32_t i = 0; i < count; ++i) {
            const char* locale = uloc_getAvailable(i);
            // A region's variant of a language writes the language's letters.
            if (std::char_traits<char>::find(locale, std::char_traits<char>::length(locale), '_'))
                continue;
            UErrorCode status = U_ZERO_ERROR;
            ULocaleData* data = ulocdata_open(locale, &status);
            if (U_FAILURE(status))
                continue;
            USet* exemplars
                = ulocdata_getExemplarSet(data, nullptr, USET_ADD_CASE_MAPPINGS, ULOCDATA_ES_STANDARD, &status);
            if (U_SUCCESS(status))
                uset_addAll(all, exemplars);
            uset_close(exemplars);
            ulocdata_close(data);
        }
        uset_freeze(all);
        return all;
    }();
    return letters;
}

// A Latin letter with marks on it ("ṗ" is p with a dot above).
bool isMarkedLatinLetter(UChar32 point)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    UChar parts[16];
    const int32_t length = U_SUCCESS(status) ? unorm2_getDecomposition(nfd, point, parts, 16, &status) : 0;
    if (U_FAILURE(status) || length < 2
        || !((parts[0] >= 'a' && parts[0] <= 'z') || (parts[0] >= 'A' && parts[0] <= 'Z')))
        return false;
    for (int32_t i = 1; i < length; ++i) {
        if (u_charType(parts[i]) != U_NON_SPACING_MARK)
            return false;
    }
    return true;
}

// A plain Latin name with a mark no language writes on one of its letters: "ṗaypal" is "paypal"
// with a dot a person does not see. Letters a language writes ("bücher", "việt") are read as such.
bool markedLatinLookalike(const std::vector<UChar32>& points)
{
    bool unwritten = false;
    for (UChar32 point : points) {
        if (point < 0x80) {
            if (!isLDH(char(point)))
                return false;
        } else if (!isMarkedLatinLetter(point)) {
            return false;
        } else if (!uset_contains(writtenLetters(), point)) {
            unwritten = true;
        }
    }
    return unwritten;
}

// Whether a Unicode label may be drawn as such: the spoof checker finds nothing, its skeleton
// (what it looks like, letter by letter) is not a plain Latin name, as "аррӏе" in Cyrillic or
// "gıthub" with a dotless i are, and it is no Latin name in the letters of another script or
// under a mark nobody writes.
bool readableInUnicode(const std::string& label)
{
    const USpoofChecker* checker = spoofChecker();
    if (!checker)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t found = uspoof_check2UTF8(checker, label.data(), int32_t(label.size()), nullptr, &status);
    if (U_FAILURE(status) || (found & USPOOF_ALL_CHECKS) != 0)
        return false;
    std::string skeleton(label.size() * 4 + 16, '\0');
    const int32_t length = uspoof_getSkeletonUTF8(
        checker, 0, label.data(), int32_t(label.size()), skeleton.data(), int32_t(skeleton.size()), &status);
    if (U_FAILURE(status) || length < 0)
        return false;
    skeleton.resize(std::size_t(length));
    if (std::all_of(skeleton.begin(), skeleton.end(), isLDH))
        return false;
    const std::vector<UChar32> points = codePoints(label);
    return !wholeScriptLatinLookalike(points) && !markedLatinLookalike(points);
}

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

bool allOf(std::string_view text, bool (*test)(char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHostByte(char c)
{
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool isSchemeByte(char c)
{
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '-' || c == '.';
}

bool isAddressByte(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
}

// A last label that is a number makes the host an IPv4 address, as browsers read it.
bool looksLikeIPv4(const std::vector<std::string>& labels)
{
    const std::string& last = labels.back().empty() && labels.size() > 1 ? labels[labels.size() - 2] : labels.back();
    if (allOf(last, isDigit))
        return true;
    return last.size() > 2 && last[0] == '0' && last[1] == 'x'
        && std::all_of(last.begin() + 2, last.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// One label as a person reads it, and its punycode form; false when the label cannot be shown.
// A Unicode label that could pass for another name is read in its punycode form.
bool readLabel(const std::string& label, std::string& unicode, std::string& ascii)
{
    const bool punycode = label.rfind("xn--", 0) == 0;
    if (!punycode
        && std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        unicode = ascii = label;
        return true;
    }
    std::string decoded, back;
    if (punycode) {
        ascii = unicode = label;
        // Only a label that decodes cleanly and back to the very same label is a name at all.
        if (convertLabel(uidna_labelToUnicodeUTF8, label, decoded)
            && convertLabel(uidna_labelToASCII_UTF8, decoded, back) && back == label && decoded != label
            && readableInUnicode(decoded))
            unicode = decoded;
        return true;
    }
    // Sent in Unicode (no browser does): it must already be the form IDNA maps it to, so that
    // nothing invisible or folded away hides in it.
    if (!convertLabel(uidna_labelToASCII_UTF8, label, ascii) || !convertLabel(uidna_labelToUnicodeUTF8, ascii, back)
        || back != label)
        return false;
    unicode = readableInUnicode(label) ? label : ascii;
    return true;
}

const psl_ctx_t* publicSuffixes()
{
    // The system's list when it is newer than the library's own copy.
    static const psl_ctx_t* context = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return context;
}

std::string joinLast(const std::vector<std::string>& labels, std::size_t count)
{
    std::string out;
    for (std::size_t i = labels.size() - count; i < labels.size(); ++i) {
        if (!out.empty())
            out += '.';
        out += labels[i];
    }
    return out;
}

// An origin's scheme (lower case), host (lower case, an IPv6 address in its brackets) and port.
struct OriginParts {
    std::string scheme;
    std::string host;
    std::string_view port;
    bool bracketed = false;
};

// None when the text is no scheme://host[:port] with an optional closing slash.
std::optional<OriginParts> splitOrigin(std::string_view origin)
{
    const std::size_t schemeEnd = origin.find("://");
    if (schemeEnd == std::string_view::npos)
        return std::nullopt;
    OriginParts parts;
    parts.scheme = asciiLowercased(origin.substr(0, schemeEnd));
    if (!allOf(parts.scheme, isSchemeByte) || !(parts.scheme[0] >= 'a' && parts.scheme[0] <= 'z'))
        return std::nullopt;
    std::string_view authority = origin.substr(schemeEnd + 3);
    // An origin carries no path; a lone closing slash is tolerated.
    if (authority.ends_with('/'))
        authority.remove_suffix(1);
    std::string_view hostPart = authority;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        hostPart = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::nullopt;
            parts.port = rest.substr(1);
        }
        parts.bracketed = true;
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        hostPart = authority.substr(0, colon);
        parts.port = authority.substr(colon + 1);
    }
    if (!parts.port.empty() && (!allOf(parts.port, isDigit) || parts.port.size() > 5))
        return std::nullopt;
    if (authority.ends_with(':'))
        return std::nullopt;
    parts.host = asciiLowercased(hostPart);
    if (parts.host.empty())
        return std::nullopt;
    return parts;
}

// An IPv6 address in brackets; false when it holds what no address does.
bool describeBracketedHost(const std::string& host, OriginDisplay& shown)
{
    if (!allOf(std::string_view(host).substr(1, host.size() - 2), isAddressByte))
        return false;
    shown.kind = OriginDisplay::Kind::address;
    shown.host = shown.asciiHost = shown.subdomain = host;
    return true;
}

// A host name: an IPv4 address, a local name or a site with its registrable domain; false when
// a label cannot be shown.
bool describeNamedHost(const std::string& host, OriginDisplay& shown)
{
    std::vector<std::string> labels = split(host, '.');
    const bool trailingDot = labels.size() > 1 && labels.back().empty();
    if (trailingDot)
        labels.pop_back();
    std::vector<std::string> unicode(labels.size()), ascii(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i].empty() || labels[i].size() > 255 || !allOf(labels[i], isHostByte)
            || !readLabel(labels[i], unicode[i], ascii[i]))
            return false;
    }
    const std::string dot = trailingDot ? "." : "";
    shown.host = joinLast(unicode, unicode.size()) + dot;
    shown.asciiHost = joinLast(ascii, ascii.size()) + dot;
    shown.subdomain = shown.host;
    if (looksLikeIPv4(labels)) {
        shown.kind = OriginDisplay::Kind::address;
        return true;
    }
    shown.kind = OriginDisplay::Kind::localName;
    const std::string lookup = joinLast(ascii, ascii.size());
    const char* registrable = psl_registrable_domain(publicSuffixes(), lookup.c_str());
    if (!registrable)
        return true;
    const auto count
        = std::size_t(std::count(registrable, registrable + std::char_traits<char>::length(registrable), '.') + 1);
    if (count > labels.size())
        return true;
    shown.kind = OriginDisplay::Kind::site;
    shown.registrableDomain = joinLast(unicode, count) + dot;
    shown.subdomain = shown.host.substr(0, shown.host.size() - shown.registrableDomain.size());
    return true;
}

} // namespace

std::vector<std::string> hostPieces(std::string_view host)
{
    std::vector<std::string> pieces = split(host, '.');
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
        pieces[i] += '.';
    if (pieces.size() > 1 && pieces.back().empty())
        pieces.pop_back();
    return pieces;
}

OriginDisplay describeOrigin(std::string_view origin)
{
    OriginDisplay shown;
    shown.text = std::string(origin);
    if (origin == "null") {
        shown.kind = OriginDisplay::Kind::opaque;
        return shown;
    }
    std::optional<OriginParts> parts = splitOrigin(origin);
    if (!parts)
        return shown;
    shown.scheme = std::move(parts->scheme);
    shown.port = std::string(parts->port);
    const std::string& host = parts->host;
    const bool readable = parts->bracketed ? describeBracketedHost(host, shown) : describeNamedHost(host, shown);
    return readable ? shown : OriginDisplay { .text = std::string(origin) };
}

bool OriginDisplay::onThisComputer() const
{
    // "online.localhost" has a registrable domain like any name under an unknown suffix.
    if (kind == Kind::localName || kind == Kind::site) {
        std::string_view name = asciiHost;
        if (name.ends_with('.'))
            name.remove_suffix(1);
        return name == "localhost" || name.ends_with(".localhost");
    }
    if (kind != Kind::address)
        return false;
    if (asciiHost.starts_with('[')) {
        in6_addr v6 {};
        const std::string inside = asciiHost.substr(1, asciiHost.size() - 2);
        if (inet_pton(AF_INET6, inside.c_str(), &v6) != 1)
            return false;
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    // inet_aton reads the forms a URL's host may take ("127.1", "0x7f.0.0.1") as browsers do.
    std::string address = asciiHost;
    if (address.ends_with('.'))
        address.pop_back();
    in_addr v4 {};
    return inet_aton(address.c_str(), &v4) != 0 && (ntohl(v4.s_addr) >> 24) == 127;
}

namespace
{

// An IPv6 host as a share's key: its /64, the least a network is handed, so that the addresses
// of one network (each a site of its own otherwise) count as one. An IPv4-mapped address stays
// whole: it is an IPv4 host.
std::string addressSite(const std::string& asciiHost)
{
    in6_addr v6 {};
    const std::string inside = asciiHost.size() > 2 ? asciiHost.substr(1, asciiHost.size() - 2) : std::string();
    if (!asciiHost.starts_with('[') || inet_pton(AF_INET6, inside.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6))
        return asciiHost;
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, std::uint8_t(0));
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &v6, text, sizeof text))
        return asciiHost;
    return '[' + std::string(text) + "]/64";
}

} // namespace

std::string pageSite(std::string_view origin)
{
    // Asked for every request a page sends: the few origins a browser uses are remembered.
    static std::mutex guard;
    static std::unordered_map<std::string, std::string> known;
    const std::string text(origin);
    {
        const std::lock_guard lock(guard);
        if (const auto found = known.find(text); found != known.end())
            return found->second;
    }
    const OriginDisplay shown = describeOrigin(origin);
    std::string site;
    switch (shown.kind) {
    case OriginDisplay::Kind::site:
        site = asciiLowercased(shown.registrableDomain);
        break;
    case OriginDisplay::Kind::address:
        site = addressSite(asciiLowercased(shown.asciiHost));
        break;
    case OriginDisplay::Kind::localName:
        site = asciiLowercased(shown.asciiHost);
        break;
    case OriginDisplay::Kind::opaque:
        site = "null";
        break;
    case OriginDisplay::Kind::unreadable:
        site = text;
        break;
    }
    // "bank.example." is the host "bank.example" (a name written from the root): one site.
    if (shown.kind != OriginDisplay::Kind::unreadable && site.size() > 1 && site.ends_with('.'))
        site.pop_back();
    const std::lock_guard lock(guard);
    // Many origins (a flood of made-up ones) start the table afresh rather than grow it.
    if (known.size() >= 1024)
        known.clear();
    known.emplace(text, site);
    return site;
}

} // namespace orvo
