// The token made for an inserted vendor card: the certificates the vendor service reports, each
// with its signing key.
#pragma once

#include "extension/ExtensionContext.h"
#include "extension/ExtensionExport.h"
#include "extension/TokenKit.h"

#include <memory>

namespace tarvik
{

class TARVIK_EXPORT Token : public tk::TKSmartCardToken, public std::enable_shared_from_this<Token>
{
    struct Private {
    };

public:
    static constexpr const char* instanceIDPrefix = "HarvaneSmartCardDriverTarvikPro";
    // The service numbers keys from 16 and certificates from tag 0x20, in the order it lists them.
    static constexpr std::int64_t firstKeyID = 16;
    static constexpr std::uint8_t firstCertificateTag = 0x20;

    // Reads the certificates from the service; nothing, with ObjectNotFound, when that fails or a
    // valid card yields no key.
    static std::shared_ptr<Token> create(std::shared_ptr<tk::TKSmartCard> smartCard, std::optional<Bytes> AID,
        tk::TKSmartCardTokenDriver* driver, ExtensionContext context, tk::TKError* error);
    Token(Private, std::shared_ptr<tk::TKSmartCard> smartCard, std::optional<Bytes> AID,
        tk::TKSmartCardTokenDriver* driver, ExtensionContext context, Bytes certData);

    // Appends a certificate item and a key item per certificate in certData; returns the keys added.
    std::int32_t ParseCertDataToItems(std::vector<std::shared_ptr<tk::TKTokenKeychainItem>>& items) const;
    std::shared_ptr<tk::TKSmartCardTokenSession> createSession(tk::TKError* error) override;

    const Bytes& certData() const { return certData_; }
    void setCertData(Bytes certData) { certData_ = std::move(certData); }
    const ExtensionContext& context() const { return context_; }
    const std::shared_ptr<XPCHelp>& xpcShare() const { return context_.xpc; }

    // The prefix and a digest of the certificates: the same card gets the same identifier each
    // time, and two cards never share one.
    static std::string instanceIDFor(const Bytes& certData);

private:
    ExtensionContext context_;
    Bytes certData_;
};

} // namespace tarvik
