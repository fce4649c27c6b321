// The slots and tokens the module shows, read off the main thread: the listings the servers
// answer without a login.
#pragma once

#include "core/Models.h"

#include <QCoro/QCoroTask>
#include <optional>
#include <vector>

namespace orvo
{

class PKCS11Manager;

class TokenDirectory
{
public:
    explicit TokenDirectory(PKCS11Manager& manager);

    // Every slot, in the module's order; none is no error. Throws PKCS11Error.
    QCoro::Task<std::vector<SlotData>> listSlots();
    // The token in every slot that holds an initialised one (a user's), in slot order. Throws PKCS11Error.
    QCoro::Task<std::vector<TokenInfo>> listTokens();
    // The token in the first slot that holds an initialised one; none when no slot does. Throws
    // PKCS11Error.
    QCoro::Task<std::optional<TokenInfo>> firstToken();
    // Whether no token can be asked for a PIN or a list: none when a user's token is present (or
    // the module failed otherwise: the caller goes on and meets that failure itself); else why
    // none is: empty when none is connected, the smart-card service's words when it does not run.
    // Never throws.
    QCoro::Task<std::optional<std::string>> absence();

private:
    PKCS11Manager& manager_;
};

} // namespace orvo
