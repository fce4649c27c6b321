// Our stand-in for the operating system's token framework: shared parts of the base classes.
#include "extension/TokenKit.h"

namespace tk
{

TKSmartCard::TKSmartCard(std::string slotName, bool valid)
    : slotName_(std::move(slotName))
    , valid_(valid)
{
}

bool TKSmartCard::valid() const
{
    std::lock_guard lock(mutex_);
    return valid_;
}

void TKSmartCard::setValid(bool valid)
{
    std::lock_guard lock(mutex_);
    valid_ = valid;
}

bool TKSmartCard::sensitive() const
{
    std::lock_guard lock(mutex_);
    return sensitive_;
}

void TKSmartCard::setSensitive(bool sensitive)
{
    std::lock_guard lock(mutex_);
    sensitive_ = sensitive;
}

std::any TKSmartCard::context() const
{
    std::lock_guard lock(mutex_);
    return context_;
}

void TKSmartCard::setContext(std::any context)
{
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
}

TKSmartCardTokenDriver::~TKSmartCardTokenDriver() = default;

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

TKSmartCardTokenSession::TKSmartCardTokenSession(std::shared_ptr<TKSmartCardToken> token)
    : token_(std::move(token))
{
}

TKSmartCardTokenSession::~TKSmartCardTokenSession() = default;

} // namespace tk
