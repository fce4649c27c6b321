// The banks whose KMS servers issue virtual tokens, and the defaults used to reach them.
#pragma once

#include <string>
#include <vector>

namespace orvo
{

struct KMSBank {
    std::string name;
    std::string address; // KMS base URL, ending with "/"

    bool operator==(const KMSBank&) const = default;
};

// The built-in bank table and its defaults; the HTTP client that uses them comes with virtual tokens.
namespace KMSBanks
{
const std::vector<KMSBank>& banks();
const KMSBank& defaultBank();
// The API token sent when the user has configured none: the `kmsToken` setting's default,
// read from the installed defaults file.
std::string sharedToken();
} // namespace KMSBanks

} // namespace orvo

template <> struct std::hash<orvo::KMSBank> {
    std::size_t operator()(const orvo::KMSBank& bank) const noexcept
    {
        const std::size_t a = std::hash<std::string> {}(bank.name);
        return a ^ (std::hash<std::string> {}(bank.address) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
