// The origin block's line under a page that came over plain http: a site, a local network's name and
// an address on the network get it, a page of this computer and an https page do not.
#include "ui/shell/OriginBlock.h"

#include <QLabel>
#include <gtest/gtest.h>

namespace orvo::test
{
namespace
{

TEST(OriginBlock, PlainHTTPFromTheNetworkIsSaidUnderTheName)
{
    const struct {
        const char* origin;
        bool said;
    } cases[] = {
        { "http://bank.example", true },
        { "http://192.168.1.20", true },
        { "http://192.168.1.20:8080", true },
        { "http://[2001:db8::1]", true },
        { "http://10.0.0.1", true },
        // Names of the local network, which no public suffix holds.
        { "http://intranet", true },
        { "http://nas.lan:5000", true },
        { "http://bank.example.", true },
        { "https://192.168.1.20", false },
        { "https://bank.example", false },
        { "https://intranet", false },
        { "http://127.0.0.1:8080", false },
        { "http://127.0.0.2", false },
        { "http://[::1]", false },
        { "http://[::ffff:7f00:1]", false },
        { "http://localhost", false },
        { "http://localhost.:3000", false },
        { "http://app.localhost", false },
        // A name that only looks like this computer's.
        { "http://localhost.example", true },
        { "http://127.0.0.1.example", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        OriginBlock block(c.origin, 400);
        EXPECT_EQ(block.findChild<QLabel*>(QStringLiteral("originNotEncryptedLabel")) != nullptr, c.said);
    }
}

} // namespace
} // namespace orvo::test
