// The driver the token framework asks for a token when a vendor card is inserted.
#pragma once

#include "extension/ExtensionContext.h"
#include "extension/ExtensionExport.h"
#include "extension/TokenKit.h"

namespace tarvik
{

class TARVIK_EXPORT TarvikSmartTokenDriver : public tk::TKSmartCardTokenDriver
{
public:
    // The shared service client, the extension's texts and the system log.
    TarvikSmartTokenDriver();
    explicit TarvikSmartTokenDriver(ExtensionContext context);

    std::shared_ptr<tk::TKSmartCardToken> createTokenForSmartCard(
        std::shared_ptr<tk::TKSmartCard> smartCard, std::optional<Bytes> AID, tk::TKError* error) override;

private:
    ExtensionContext context_;
};

} // namespace tarvik
