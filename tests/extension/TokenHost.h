// Plays the operating system's token framework: loads the plug-in named by its manifest, hands it
// a card, and drives session, PIN operation and signature as the framework would.
#pragma once

#include "extension/TokenKit.h"

#include <filesystem>
#include <memory>
#include <string>

namespace tarvik::test
{

class TokenHost
{
public:
    // Throws when the manifest, the library or its principal class cannot be loaded.
    explicit TokenHost(const std::filesystem::path& manifest);
    ~TokenHost();

    tk::TKSmartCardTokenDriver& driver() { return *driver_; }
    const std::string& principalClass() const { return principalClass_; }

    // What a client's signing request becomes: the key must offer the algorithm, the key's
    // constraint is met with the user's PIN, then the session signs.
    static std::optional<Bytes> signWithPIN(tk::TKSmartCardTokenSession& session, const tk::ObjectID& keyObjectID,
        const tk::TKTokenKeyAlgorithm& algorithm, const Bytes& data, const std::string& pin, tk::TKError* error);

private:
    void* library_ = nullptr;
    std::string principalClass_;
    std::unique_ptr<tk::TKSmartCardTokenDriver> driver_;
};

} // namespace tarvik::test
