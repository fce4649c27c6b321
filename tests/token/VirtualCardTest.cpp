// A card in a reader through pcscd (support/VirtualCard.h), read by the token layer in this process:
// the fixture itself (start, pull, insert, pcscd stopped and started), both ways the agent reaches a
// card, OpenSC's PKCS#11 module and PKCS#15 read directly through libopensc, naming the card as the
// card names itself, and what the reader's watch of a login tells of the card after a failed call.
#include "support/VirtualCard.h"

#include "support/TestTime.h"
#include "token/OpenSCManager.h"
#include "token/PKCS11Manager.h"
#include "token/ReaderResetWatch.h"

#include <functional>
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

// After a call on the card failed, the login asks the reader's watch what became of the card before
// it blames the token. pcscd tells of a card taken out only at its next look at the reader, after
// the driver's call already failed: its word is waited for, so a card pulled a moment ago is
// "removed" even while pcscd still lists it. A card still there is "present" once the wait is over.
TEST_F(CardInReader, TheReadersWatchTellsWhatBecameOfTheCard)
{
    struct Case {
        const char* name;
        std::function<void(VirtualCard&)> happen;
        CardFate fate;
    };
    const Case cases[] = {
        { "nothing happened", [](VirtualCard&) {}, CardFate::present },
        { "pulled a moment ago, before pcscd looked", [](VirtualCard& c) { c.pull(false); }, CardFate::removed },
        { "pulled and put back",
            [](VirtualCard& c) {
                c.pull();
                c.insert();
            },
            CardFate::removed },
        { "reset by another program", [](VirtualCard& c) { c.reset(); }, CardFate::reset },
        { "pcscd stopped", [](VirtualCard& c) { c.stopService(); }, CardFate::serviceGone },
    };
    const auto wait = scaled(1500ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card->ready();
        card->exportEnvironment();
        const std::shared_ptr<ReaderResetWatch> watch = ReaderResetWatch::forReader(VirtualCard::readerName);
        ASSERT_TRUE(watch) << card->logs();
        c.happen(*card);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(watch->fateAfterFailure(wait), c.fate);
        const auto took = std::chrono::steady_clock::now() - asked;
        if (c.fate == CardFate::present)
            EXPECT_GE(took, wait) << "pcscd's word is waited for";
        else
            EXPECT_LT(took, wait) << "pcscd's word ends the wait";
        // What it said stays said.
        EXPECT_EQ(watch->look(), c.fate);
        EXPECT_EQ(watch->cardChanged(), c.fate != CardFate::present);
    }
}

} // namespace
