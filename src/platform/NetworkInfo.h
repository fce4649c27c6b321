// The machine's Ethernet-type hardware addresses, reported to pages and sent to banks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::NetworkInfo
{

// One link-layer entry of the interface list, as the system gives it.
struct InterfaceEntry {
    std::string name;
    bool isLoopback = false;
    std::vector<std::uint8_t> hardwareAddress;
};

// Addresses of the non-loopback interfaces named en*, eth* or wl* with a 6-byte, non-zero
// address, each as 12 upper-case hexadecimal digits, in the system's order.
std::vector<std::string> macAddresses();

// The same filter over a given list.
std::vector<std::string> macAddresses(const std::vector<InterfaceEntry>& entries);

// The link-layer entries of getifaddrs.
std::vector<InterfaceEntry> systemInterfaces();

} // namespace orvo::NetworkInfo
