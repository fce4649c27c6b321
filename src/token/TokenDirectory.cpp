/*
 * Reads the module's slots and tokens through the shared PKCS11Manager inside background calls, so
 * initialize() and getSlots() run off the main thread and the awaiting coroutine resumes with the
 * result. A token counts only when its slot reports one present and isUserToken accepts it.
 * absence() builds on firstToken() and turns its outcome, or the PKCS11Error it raises, into
 * either nothing or the smart-card service's words.
 */
#include "token/TokenDirectory.h"

#include "platform/BackgroundCall.h"
#include "token/PCSCService.h"
#include "token/PKCS11Manager.h"
#include "token/PKCS11ModelBuilders.h"

#include <utility>

namespace orvo
{

TokenDirectory::TokenDirectory(PKCS11Manager& manager)
    : manager_(manager)
{
}

// The module may block for as long as the token takes; the main thread goes on serving.

QCoro::Task<std::vector<SlotData>> TokenDirectory::listSlots()
{
    // The lambda captures a plain pointer to the manager rather than this object, so the worker
    // thread touches only the manager, which must outlive the call.
    PKCS11Manager* manager = &manager_;
    auto call = backgroundCall([manager] {
        manager->initialize();
        return manager->getSlots();
    });
    co_return co_await std::move(call);
}

QCoro::Task<std::vector<TokenInfo>> TokenDirectory::listTokens()
{
    PKCS11Manager* manager = &manager_;
    auto call = backgroundCall([manager] {
        manager->initialize();
        std::vector<TokenInfo> tokens;
        // Slots without a token are skipped before getTokenInfo is asked, and a present token
        // still has to pass isUserToken to be listed.
        for (const SlotData& slot : manager->getSlots()) {
            if (!slot.isTokenPresent)
                continue;
            TokenInfo token = manager->getTokenInfo(slot.slotID);
            if (isUserToken(token))
                tokens.push_back(std::move(token));
        }
        return tokens;
    });
    co_return co_await std::move(call);
}

QCoro::Task<std::optional<TokenInfo>> TokenDirectory::firstToken()
{
    PKCS11Manager* manager = &manager_;
    auto call = backgroundCall([manager]() -> std::optional<TokenInfo> {
        manager->initialize();
        for (const SlotData& slot : manager->getSlots()) {
            if (!slot.isTokenPresent)
                continue;
            TokenInfo token = manager->getTokenInfo(slot.slotID);
            // Returns at the first accepted token, so later slots are never queried.
            if (isUserToken(token))
                return token;
        }
        return std::nullopt;
    });
    co_return co_await std::move(call);
}

QCoro::Task<std::optional<std::string>> TokenDirectory::absence()
{
    // The service's text for its current state, or an empty string when PCSCService gives none for
    // that state.
    const auto serviceWords = [] {
        const char* unreachable = PCSCService::unreachableText(PCSCService::state());
        return std::string(unreachable ? unreachable : "");
    };
    try {
        auto finding = firstToken();
        if (co_await std::move(finding))
            co_return std::nullopt;
        co_return serviceWords();
    } catch (const PKCS11Error& error) {
        // A driver that cannot reach pcscd fails to start or to list: no token can be there. Any
        // other failure (no driver at all) is not this one.
        switch (error.kind()) {
        case PKCS11Error::Kind::noSlots:
        case PKCS11Error::Kind::noTokens:
            co_return serviceWords();
        // A failed start yields the service's words only when there are some; an empty result here
        // would claim no token is connected, so it falls through to none instead.
        case PKCS11Error::Kind::initializationFailed:
            if (std::string words = serviceWords(); !words.empty())
                co_return words;
            break;
        default:
            break;
        }
        co_return std::nullopt;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

} // namespace orvo
