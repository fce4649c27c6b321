// Plays the operating system's token framework.
#include "TokenHost.h"

#include <algorithm>
#include <dlfcn.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tarvik::test
{

// Reads the JSON manifest, loads the library it names relative to the manifest's folder, then
// calls the named entry point with the principal class to get the driver. Each missing piece
// throws with its own message.
TokenHost::TokenHost(const std::filesystem::path& manifest)
{
    std::ifstream in(manifest);
    if (!in)
        throw std::runtime_error("no manifest " + manifest.string());
    auto json = nlohmann::json::parse(in);
    principalClass_ = json.at("principalClass").get<std::string>();
    auto library = manifest.parent_path() / json.at("library").get<std::string>();
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here rather than in the
    // middle of a test; RTLD_LOCAL keeps the plug-in's symbols to itself.
    library_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_)
        throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    using Create = tk::TKSmartCardTokenDriver* (*)(const char*);
    auto create = reinterpret_cast<Create>(::dlsym(library_, json.at("entryPoint").get<std::string>().c_str()));
    if (!create)
        throw std::runtime_error("the plug-in has no entry point");
    driver_.reset(create(principalClass_.c_str()));
    if (!driver_)
        throw std::runtime_error("the plug-in does not make " + principalClass_);
}

TokenHost::~TokenHost()
{
    // The driver is destroyed before dlclose, because its code lives in the library being
    // unloaded.
    driver_.reset();
    if (library_)
        ::dlclose(library_);
}

// The order is fixed: first the algorithm check, then the key lookup, then the PIN operation if
// the key has a sign constraint, and only then the signature. Any failing step returns nullopt
// with the error set.
std::optional<Bytes> TokenHost::signWithPIN(tk::TKSmartCardTokenSession& session, const tk::ObjectID& keyObjectID,
    const tk::TKTokenKeyAlgorithm& algorithm, const Bytes& data, const std::string& pin, tk::TKError* error)
{
    if (!session.supportsOperation(tk::TKTokenOperationSignData, keyObjectID, algorithm)) {
        tk::setError(error, tk::TKErrorCodeBadParameter, "the key does not offer this algorithm");
        return std::nullopt;
    }
    auto key = session.token()->keychainContents().keyForObjectID(keyObjectID, error);
    if (!key)
        return std::nullopt;
    // A key with no sign constraint skips the PIN entirely and signs at once.
    auto constraint = key->constraints().find(tk::TKTokenOperationSignData);
    if (constraint != key->constraints().end()) {
        auto operation = session.beginAuthForOperation(tk::TKTokenOperationSignData, constraint->second, error);
        if (!operation)
            return std::nullopt;
        // The framework collects only PINs that fit the operation's format.
        const auto& format = operation->pinFormat();
        // Counts characters, not bytes, by skipping UTF-8 continuation bytes (top bits 10):
        // "пароль12" is 14 bytes but 8 characters.
        auto characters = static_cast<int>(std::count_if(
            pin.begin(), pin.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        // Both bounds are inclusive. A PIN outside them is refused before any PIN reaches the
        // operation.
        if (characters < format.minPINLength || characters > format.maxPINLength) {
            tk::setError(error, tk::TKErrorCodeBadParameter, "the PIN does not fit the format");
            return std::nullopt;
        }
        operation->setPIN(pin);
        if (!operation->finishWithError(error))
            return std::nullopt;
    }
    return session.signData(data, keyObjectID, algorithm, error);
}

} // namespace tarvik::test
