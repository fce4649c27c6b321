/*
 * Lists the machine's link-layer interface entries and reduces them to MAC address strings.
 * systemInterfaces copies each AF_PACKET entry of getifaddrs into a plain InterfaceEntry and frees
 * the system list. macAddresses filters such a list by name prefix, loopback flag, address length
 * and all-zero addresses, so the same filter also runs over a prepared list.
 */
#include "platform/NetworkInfo.h"

#include <algorithm>
#include <cstdio>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <string_view>
#include <sys/socket.h>

namespace orvo::NetworkInfo
{

std::vector<InterfaceEntry> systemInterfaces()
{
    std::vector<InterfaceEntry> entries;
    ifaddrs* list = nullptr;
    // If the system list cannot be read, the result is simply empty.
    if (getifaddrs(&list) != 0)
        return entries;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        // Only AF_PACKET entries carry a sockaddr_ll with a hardware address. The IPv4 and IPv6
        // entries of the same interface are skipped.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || !it->ifa_name)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // The reported length is clamped to the size of the sll_addr array, so a larger sll_halen
        // never reads past it.
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        entries.push_back({ it->ifa_name, (it->ifa_flags & IFF_LOOPBACK) != 0,
            std::vector<std::uint8_t>(link->sll_addr, link->sll_addr + length) });
    }
    freeifaddrs(list);
    return entries;
}

std::vector<std::string> macAddresses(const std::vector<InterfaceEntry>& entries)
{
    std::vector<std::string> addresses;
    for (const auto& entry : entries) {
        const std::string_view name = entry.name;
        // For example, "enp3s0", "eth0" and "wlp2s0" pass, while "lo", "docker0" and "virbr0" do
        // not.
        const bool ethernetType = name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
        if (!ethernetType || entry.isLoopback || entry.hardwareAddress.size() != 6)
            continue;
        // An all-zero address carries no identity, so it is dropped.
        if (std::all_of(entry.hardwareAddress.begin(), entry.hardwareAddress.end(), [](auto b) { return b == 0; }))
            continue;
        // Twelve hex digits plus the terminator: the bytes 00 1a 2b 3c 4d 5e become
        // "001A2B3C4D5E".
        char text[13];
        const auto& a = entry.hardwareAddress;
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
        addresses.emplace_back(text);
    }
    return addresses;
}

std::vector<std::string> macAddresses()
{
    return macAddresses(systemInterfaces());
}

} // namespace orvo::NetworkInfo
