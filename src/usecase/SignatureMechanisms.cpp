#include "usecase/SignatureMechanisms.h"

#include "signing/SignatureAlgorithm.h"

#include <algorithm>
#include <array>

namespace orvo
{

namespace
{

constexpr std::string_view rawRSA = "RSA_PKCS";
constexpr std::string_view sha1RSA = "SHA1withRSA";

struct DigestInfoForm {
    Bytes prefix;
    std::size_t digestSize;
    bool sha1;
};

// The DER DigestInfo of each hash RSA_PKCS may sign: the prefix, then the digest itself.
const std::array<DigestInfoForm, 4>& digestInfoForms()
{
    // clang-format off
    static const std::array<DigestInfoForm, 4> forms { {
        { { 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14 }, 20, true },
        { { 0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20 }, 32, false },
        { { 0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30 }, 48, false },
        { { 0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40 }, 64, false },
    } };
    // clang-format on
    return forms;
}

// The form `data` is, if it is one of them exactly.
const DigestInfoForm* digestInfoOf(const Bytes& data)
{
    for (const DigestInfoForm& form : digestInfoForms()) {
        if (data.size() == form.prefix.size() + form.digestSize
            && std::equal(form.prefix.begin(), form.prefix.end(), data.begin()))
            return &form;
    }
    return nullptr;
}

MechanismDecision decided(MechanismDecision::Kind kind, std::string message)
{
    return { kind, {}, std::move(message) };
}

} // namespace

const std::vector<std::string_view>& rawSignatureMechanisms()
{
    static const std::vector<std::string_view> names { defaultSignatureMechanism, "SHA384withRSA", "SHA512withRSA",
        sha1RSA, rawRSA };
    return names;
}

bool isVerifiableMechanism(std::string_view requested)
{
    const auto& names = rawSignatureMechanisms();
    return std::find(names.begin(), names.end(), requested) != names.end();
}

MechanismDecision decideRawSignatureMechanism(
    const std::optional<std::string>& requested, const SigningRequester& requester, const Bytes& data)
{
    const std::string name = requested.value_or(std::string(defaultSignatureMechanism));
    // Names are matched exactly: a near name would be a guess at what the page meant.
    if (!isVerifiableMechanism(name)) {
        std::string list;
        for (const std::string_view known : rawSignatureMechanisms())
            list += (list.empty() ? "" : ", ") + std::string(known);
        return decided(MechanismDecision::Kind::unknown, "Unknown mechanism; use one of " + list);
    }
    // A page is any requester that names an origin, trusted or not; only local programs keep SHA-1.
    const bool page = !requester.origin.empty();
    if (name == sha1RSA && page)
        return decided(MechanismDecision::Kind::refused, "SHA-1 signatures are not made for web pages");
    if (name == rawRSA) {
        // Raw RSA signs whatever it is given: only a trusted requester gets it, and only over a
        // DigestInfo, so that the signature always stands for a hash it names.
        if (!requester.trusted)
            return decided(MechanismDecision::Kind::refused,
                "Raw RSA signatures are made only for local programs and trusted origins");
        const DigestInfoForm* form = digestInfoOf(data);
        if (!form || (form->sha1 && page))
            return decided(MechanismDecision::Kind::notDigestInfo,
                "RSA_PKCS signs only a DER DigestInfo of SHA-256, SHA-384 or SHA-512");
    }
    return { MechanismDecision::Kind::allowed, name, {} };
}

} // namespace orvo
