// Our stand-in for the operating system's token framework: shared parts of the base classes.
#include "extension/TokenKit.h"

namespace tk
{

// A card starts not sensitive and with an empty context. Only the slot name and validity come from
// the caller.
TKSmartCard::TKSmartCard(std::string slotName, bool valid)
    : slotName_(std::move(slotName))
    , valid_(valid)
{
}

TKSmartCardTokenDriver::~TKSmartCardTokenDriver() = default;

// The driver pointer is stored without taking ownership.
TKSmartCardToken::TKSmartCardToken(std::shared_ptr<TKSmartCard> smartCard, std::optional<Bytes> AID,
    std::string instanceID, TKSmartCardTokenDriver* tokenDriver)
    : smartCard_(std::move(smartCard))
    , AID_(std::move(AID))
    , instanceID_(std::move(instanceID))
    , tokenDriver_(tokenDriver)
{
}

TKSmartCardToken::~TKSmartCardToken() = default;

TKTokenSmartCardPINAuthOperation::~TKTokenSmartCardPINAuthOperation() = default;

// The session holds a shared reference, which keeps its token alive for as long as the session
// exists.
TKSmartCardTokenSession::TKSmartCardTokenSession(std::shared_ptr<TKSmartCardToken> token)
    : token_(std::move(token))
{
}

TKSmartCardTokenSession::~TKSmartCardTokenSession() = default;

} // namespace tk
