/*
 * Checks `macAddresses`, which turns a list of network interfaces into hardware addresses. Each
 * address comes out as twelve uppercase hex digits with no separators, in list order, and
 * duplicates are kept. Entries that fail the filter are dropped.
 */
#include "platform/NetworkInfo.h"

#include <gtest/gtest.h>

using namespace orvo::NetworkInfo;

TEST(NetworkInfo, KeepsEthernetTypeInterfacesWithRealAddresses)
{
    const std::vector<std::uint8_t> mac = { 0x3c, 0x22, 0xfb, 0x01, 0xa2, 0x9e };
    // Dropped: both loopback-flagged entries, the all-zero address, the 8-byte address, and
    // `bridge0` and `docker0` even though they hold six non-zero bytes.
    const std::vector<InterfaceEntry> entries = {
        { "lo", true, { 0, 0, 0, 0, 0, 0 } }, { "en0", false, mac }, { "bridge0", false, { 1, 2, 3, 4, 5, 6 } },
        { "docker0", false, { 2, 2, 3, 4, 5, 6 } }, { "eth1", false, { 0, 0, 0, 0, 0, 0 } }, // all zero
        { "en5", false, { 1, 2, 3, 4, 5, 6, 7, 8 } }, // 8-byte address
        { "wlp2s0", false, { 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01 } },
        { "enp0s31f6", true, { 1, 1, 1, 1, 1, 1 } }, // loopback flag
        { "eth0", false, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 } }, { "en0", false, mac }, // duplicates stay
    };
    // For example, bytes 3c 22 fb 01 a2 9e become "3C22FB01A29E". The second `en0` appears again
    // at the end.
    const std::vector<std::string> expected = { "3C22FB01A29E", "AABBCCDDEE01", "001122334455", "3C22FB01A29E" };
    EXPECT_EQ(macAddresses(entries), expected);
}

TEST(NetworkInfo, NothingQualifies)
{
    EXPECT_TRUE(
        macAddresses(std::vector<InterfaceEntry> { { "lo", true, {} }, { "bridge0", false, { 1, 2, 3, 4, 5, 6 } } })
            .empty());
    EXPECT_TRUE(macAddresses(std::vector<InterfaceEntry> {}).empty());
}

TEST(NetworkInfo, SystemListIsWellFormed)
{
    // The machine's real interfaces are used, so only the shape of each address is checked; an
    // empty list also passes.
    for (const auto& address : macAddresses()) {
        EXPECT_EQ(address.size(), 12u);
        EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
}
