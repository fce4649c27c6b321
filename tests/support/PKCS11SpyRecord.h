// What OpenSC's pkcs11-spy recorded between the agent and its token: the PINs that reached it, and
// what it was given to sign.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace orvo::test
{

// The recording module: ORVO_PKCS11_MODULE names it, PKCS11SPY the real module behind it and
// PKCS11SPY_OUTPUT the record.
inline constexpr const char* spyModule = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";

// The bytes of input `argument` of every call of `function` in pkcs11-spy's record, in order: its
// dump's bytes, as many as its length says ("[in] pPin[ulPinLen] <address> / 6", then lines of an
// offset, at most 16 hex bytes and their letters).
inline std::vector<std::string> callInputs(
    const std::string& record, const std::string& function, const std::string& argument)
{
    std::vector<std::string> inputs;
    std::istringstream lines(record);
    std::string line;
    bool inCall = false;
    std::size_t left = 0; // bytes of the input still to read
    while (std::getline(lines, line)) {
        if (line.find(": C_") != std::string::npos) {
            inCall = line.ends_with(": " + function);
            left = 0;
        } else if (inCall && line.find("[in] " + argument + "[") != std::string::npos) {
            const auto slash = line.rfind("/ ");
            left = slash == std::string::npos ? 0 : std::stoul(line.substr(slash + 2));
            inputs.emplace_back();
        } else if (left > 0 && !line.starts_with("    ")) {
            left = 0; // a dump's lines are indented; the letters after its bytes may hold any sign
        } else if (left > 0) {
            std::istringstream words(line);
            std::string offset, byte;
            words >> offset;
            // The letters after the bytes may hold words of two characters.
            for (int column = 0; column < 16 && left > 0 && words >> byte && byte.size() == 2; ++column) {
                inputs.back() += char(std::stoi(byte, nullptr, 16));
                --left;
            }
        }
    }
    return inputs;
}

// The PINs of every C_Login, in order.
inline std::vector<std::string> loginPINs(const std::string& record)
{
    return callInputs(record, "C_Login", "pPin");
}

} // namespace orvo::test
