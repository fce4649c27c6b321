// A card in a reader through pcscd (support/VirtualCard.h), read by the token layer in this process:
// the fixture itself (start, pull, insert, pcscd stopped and started), and both ways the agent
// reaches a card, OpenSC's PKCS#11 module and PKCS#15 read directly through libopensc, naming the
// card as the card names itself.
#include "support/VirtualCard.h"

#include "support/TestTime.h"
#include "token/OpenSCManager.h"
#include "token/PKCS11Manager.h"

#include <gtest/gtest.h>

using namespace orvo;
using namespace orvo::test;
using namespace std::chrono_literals;

namespace
{

const std::string openscModule = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
const std::string openscLibrary = "/usr/lib/x86_64-linux-gnu/libopensc.so.8";

class CardInReader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = VirtualCard::unavailable())
            GTEST_SKIP() << "no virtual card: " << *why;
        card = &VirtualCard::shared();
        card->ready();
    }

    VirtualCard* card = nullptr;
};

TEST_F(CardInReader, StartsQuicklyAndFollowsTheCardAndTheService)
{
    // The start is what every card test pays: the database, pcscd and the card seen.
    EXPECT_LT(card->startTime(), scaled(3s)) << card->logs();
    EXPECT_TRUE(card->waitForCard(true, 0ms));
    card->pull();
    EXPECT_FALSE(card->waitForCard(true, 300ms));
    card->insert();
    card->stopService();
    EXPECT_FALSE(card->waitForCard(true, 0ms)) << "no pcscd, no card";
    card->startService();
    // The card program finds the new pcscd's driver by itself, as a card left in a reader does.
    EXPECT_TRUE(card->waitForCard(true, scaled(5s))) << card->logs();
    card->reset();
    EXPECT_TRUE(card->waitForCard(true, scaled(2s)));
}

// Both drivers over the same card: the names are the card's own, and the serial is the same
// through either.
TEST_F(CardInReader, BothDriversNameTheCardAsItNamesItself)
{
    struct Case {
        const char* name;
        PKCS11Manager::ModuleSearch search;
        DriverMode mode;
        std::string label;
        std::string model;
    };
    PKCS11Manager::ModuleSearch viaModule;
    viaModule.openscPaths = { openscModule };
    PKCS11Manager::ModuleSearch direct;
    direct.openscLibraryPaths = { openscLibrary };
    // The emulated card labels its token after the holder of its certificate.
    const Case cases[] = {
        { "OpenSC PKCS#11", viaModule, DriverMode::direct64bit, card->commonName(), "PKCS#15 emulated" },
        { "PKCS#15 direct", direct, DriverMode::pkcs15Direct, card->commonName(), "PKCS#15 emulated" },
    };
    std::vector<std::string> serials;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PKCS11Manager manager(c.search);
        manager.initialize();
        ASSERT_EQ(manager.driverMode(), c.mode);
        std::optional<CK_SLOT_ID> slot;
        for (const auto& listed : manager.getSlots()) {
            if (listed.isTokenPresent && listed.description.starts_with("Virtual PCD"))
                slot = listed.slotID;
        }
        ASSERT_TRUE(slot) << card->logs();
        const TokenInfo token = manager.getTokenInfo(*slot);
        EXPECT_EQ(token.label, c.label);
        EXPECT_EQ(token.manufacturer, "Common Access Card");
        EXPECT_EQ(token.model, c.model);
        EXPECT_EQ(token.serialNumber.size(), 16u) << token.serialNumber;
        serials.push_back(token.serialNumber);
        manager.finalize();
    }
    EXPECT_EQ(serials.front(), serials.back());
}

} // namespace
