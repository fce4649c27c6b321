// What OpenSC's pkcs11-spy recorded between the agent and its token: the PINs that reached it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace orvo::test
{

// The recording module: ORVO_PKCS11_MODULE names it, PKCS11SPY the real module behind it and
// PKCS11SPY_OUTPUT the record.
inline constexpr const char* spyModule = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";

// The PINs of every C_Login in pkcs11-spy's record, in order: the bytes of its dump of pPin, as many
// as its length says ("[in] pPin[ulPinLen] <address> / 6", then lines of an offset, hex bytes and
// their letters).
inline std::vector<std::string> loginPINs(const std::string& record)
{
    std::vector<std::string> pins;
    std::istringstream lines(record);
    std::string line;
    bool inLogin = false;
    std::size_t left = 0; // bytes of the PIN still to read
    while (std::getline(lines, line)) {
        if (line.find(": C_") != std::string::npos) {
            inLogin = line.ends_with(": C_Login");
            left = 0;
        } else if (inLogin && line.find("[in] pPin") != std::string::npos) {
            const auto slash = line.rfind("/ ");
            left = slash == std::string::npos ? 0 : std::stoul(line.substr(slash + 2));
            pins.emplace_back();
        } else if (left > 0) {
            std::istringstream words(line);
            std::string offset, byte;
            words >> offset;
            while (left > 0 && words >> byte && byte.size() == 2) {
                pins.back() += char(std::stoi(byte, nullptr, 16));
                --left;
            }
        }
    }
    return pins;
}

} // namespace orvo::test
