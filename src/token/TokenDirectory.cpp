#include "token/TokenDirectory.h"

#include "token/BackgroundCall.h"
#include "token/PKCS11Manager.h"

#include <algorithm>

namespace orvo
{

TokenDirectory::TokenDirectory(PKCS11Manager& manager)
    : manager_(manager)
{
}

// The module may block for as long as the token takes; the main thread goes on serving.

QCoro::Task<std::vector<SlotData>> TokenDirectory::listSlots()
{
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
        for (const SlotData& slot : manager->getSlots()) {
            if (slot.isTokenPresent)
                tokens.push_back(manager->getTokenInfo(slot.slotID));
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
        const std::vector<SlotData> slotList = manager->getSlots();
        const auto slot = std::find_if(
            slotList.begin(), slotList.end(), [](const SlotData& candidate) { return candidate.isTokenPresent; });
        if (slot == slotList.end())
            return std::nullopt;
        return manager->getTokenInfo(slot->slotID);
    });
    co_return co_await std::move(call);
}

} // namespace orvo
