// The PIN operation of a session.
#include "extension/SmartPINAuth.h"

#include "extension/Token.h"
#include "extension/TokenSession.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace tarvik
{

SmartPINAuth::SmartPINAuth(std::shared_ptr<TokenSession> session)
    : session_(std::move(session))
{
    session_->setAuthState(TokenSession::notAuthenticated);
    pinFormat() = { 8, 64, 64 };
}

namespace
{

// Length of one UTF-8 sequence starting at `at` and the UTF-16 units of its character; none when
// the bytes there are not valid UTF-8.
std::optional<std::pair<std::size_t, std::size_t>> utf8Sequence(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    if (first < 0x80)
        return std::pair<std::size_t, std::size_t> { 1, 1 };
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        codePoint = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        codePoint = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        codePoint = first & 0x07;
    } else {
        return std::nullopt;
    }
    if (length > text.size() - at)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return std::nullopt;
        codePoint = codePoint << 6 | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (codePoint < smallest[length] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
        return std::nullopt;
    return std::pair<std::size_t, std::size_t> { length, codePoint >= 0x10000 ? 2 : 1 };
}

} // namespace

Bytes SmartPINAuth::PINBlock(std::string_view pin)
{
    // The vendor service reads as many bytes as the PIN has UTF-16 units: 0xFF, then the UTF-8
    // bytes over them, cut at that length. A PIN that is not UTF-8 leaves the block all 0xFF
    // (each byte that does not decode counting as one unit).
    std::size_t units = 0;
    bool valid = true;
    for (std::size_t at = 0; at < pin.size();) {
        const auto sequence = utf8Sequence(pin, at);
        if (!sequence) {
            valid = false;
            ++units;
            ++at;
            continue;
        }
        units += sequence->second;
        at += sequence->first;
    }
    Bytes block(units, 0xFF);
    if (valid)
        std::copy_n(pin.begin(), std::min(units, pin.size()), block.begin());
    return block;
}

bool SmartPINAuth::finishWithError(tk::TKError* error)
{
    Bytes block = PINBlock(PIN());
    const bool accepted = session_->smartToken()->xpcShare()->PKCS_LoginWithPasswd(block);
    explicit_bzero(block.data(), block.size());
    if (!accepted) {
        session_->setAuthState(TokenSession::notAuthenticated);
        tk::setError(error, tk::TKErrorCodeAuthenticationFailed);
        return false;
    }
    if (const auto& card = session_->smartCard()) {
        card->setSensitive(true);
        card->setContext(true);
    }
    session_->setAuthState(TokenSession::authenticated);
    return true;
}

} // namespace tarvik
