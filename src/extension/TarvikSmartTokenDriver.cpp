// The driver the token framework asks for a token when a vendor card is inserted.
#include "extension/TarvikSmartTokenDriver.h"

#include "extension/Token.h"

namespace tarvik
{

TarvikSmartTokenDriver::TarvikSmartTokenDriver()
    : TarvikSmartTokenDriver(ExtensionContext::standard())
{
}

TarvikSmartTokenDriver::TarvikSmartTokenDriver(ExtensionContext context)
    : context_(std::move(context))
{
}

std::shared_ptr<tk::TKSmartCardToken> TarvikSmartTokenDriver::createTokenForSmartCard(
    std::shared_ptr<tk::TKSmartCard> smartCard, std::optional<Bytes> AID, tk::TKError* error)
{
    return Token::create(std::move(smartCard), std::move(AID), this, context_, error);
}

} // namespace tarvik
