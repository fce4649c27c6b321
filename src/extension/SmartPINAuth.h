// The PIN operation of a session: the framework collects the PIN, and finishing it has the vendor
// service check the PIN.
#pragma once

#include "extension/ExtensionExport.h"
#include "extension/TokenKit.h"

#include <memory>
#include <string_view>

namespace tarvik
{

class TokenSession;

class TARVIK_EXPORT SmartPINAuth : public tk::TKTokenSmartCardPINAuthOperation
{
public:
    // Withdraws any earlier authentication of the session until this operation succeeds.
    explicit SmartPINAuth(std::shared_ptr<TokenSession> session);

    bool finishWithError(tk::TKError* error) override;
    const std::shared_ptr<TokenSession>& session() const { return session_; }

    // The LOGIN block: as many bytes as the PIN has UTF-16 units, set to 0xFF and then overwritten
    // by the PIN's UTF-8 bytes, cut at that length (a PIN outside ASCII loses its tail).
    static Bytes PINBlock(std::string_view pin);

private:
    std::shared_ptr<TokenSession> session_;
};

} // namespace tarvik
