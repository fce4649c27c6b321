// The active signing certificate: stored choice, matching rules, and the revision with its
// notification raised on the main thread once per change.
#include "store/ActiveSignCertStore.h"

#include "platform/SettingsStore.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <thread>

namespace orvo
{
namespace
{

using Active = ActiveSignCertStore::Active;

// Each test starts with no stored choice, and with the notifications that clearing queued already
// delivered.
class ActiveSignCertStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        store_.clear();
        // Handling the queued revision change from clear() here keeps it from reaching a spy made
        // later in the test.
        QCoreApplication::processEvents();
    }

    // Built on the process-wide settings store, so a choice left by one test would be seen by the
    // next without the clear in SetUp.
    ActiveSignCertStore store_ { SettingsStore::shared() };
};

TEST_F(ActiveSignCertStoreTest, CurrentAnswersTheStoredChoiceAtOnce)
{
    EXPECT_EQ(store_.current(), std::nullopt);
    store_.setActive("0A:1B", "ab:cd", true);
    EXPECT_EQ(store_.current(), (Active { "0A:1B", "ab:cd", true }));
    // An empty serial and an empty thumbprint count as no choice, whatever isVirtual says; a
    // thumbprint alone does count.
    store_.setActive("", "", true); // the flag alone is no choice
    EXPECT_EQ(store_.current(), std::nullopt);
    store_.setActive("", "EF", false);
    EXPECT_EQ(store_.current(), (Active { "", "EF", false }));
    store_.clear();
    EXPECT_EQ(store_.current(), std::nullopt);
}

TEST_F(ActiveSignCertStoreTest, MatchingByThumbprintElseBySerial)
{
    struct Case {
        const char* what;
        Active stored;
        std::string serial;
        std::string thumbprint;
        bool expected;
    };
    // Thumbprints are compared after norm (colons and blanks dropped, upper case) and decide
    // whenever both sides have one. Serials decide, case-sensitively, only when the stored choice
    // has no thumbprint.
    const Case cases[] = {
        { "thumbprints in two notations", { "01", "AB:CD:EF", false }, "", "abcdef", true },
        { "blanks between the octets", { "01", "AB CD EF", false }, "", "ab:cd:ef", true },
        { "thumbprints differ, serials equal", { "01", "ABCDEF", false }, "01", "ABCDEE", false },
        { "no stored thumbprint: serials decide", { "0a1b", "", true }, "0a1b", "ABCDEF", true },
        { "serials compared exactly", { "0a1b", "", true }, "0A1B", "", false },
        { "no given thumbprint: a stored one is not matched by serial", { "0a1b", "ABCD", true }, "0a1b", "", false },
        { "nothing to compare", { "", "ABCD", true }, "0a1b", "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case replaces the choice set by the previous one.
        store_.setActive(c.stored.serialNumber, c.stored.thumbprint, c.stored.isVirtual);
        EXPECT_EQ(store_.isActive(c.serial, c.thumbprint), c.expected);
    }
    store_.clear();
    EXPECT_FALSE(store_.isActive("0a1b", "ABCD"));
    // norm on "ab:Cd:01" drops both colons and upper-cases the letters, giving "ABCD01".
    EXPECT_EQ(ActiveSignCertStore::norm("ab:Cd:01"), "ABCD01");
}

TEST_F(ActiveSignCertStoreTest, EachChangeRaisesTheRevisionOnceOnTheMainThread)
{
    QSignalSpy spy(&store_, &ActiveSignCertStore::revisionChanged);
    const int before = store_.revision();
    store_.setActive("01", "AB", false);
    // The store is cleared from another thread, then the revision and the signal are checked
    // before and after the main thread handles events: two changes, so revision +2 and two
    // signals.
    std::thread([this] { store_.clear(); }).join();
    EXPECT_EQ(store_.revision(), before); // not yet: the main thread has not run
    EXPECT_EQ(spy.count(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(store_.revision(), before + 2);
    EXPECT_EQ(spy.count(), 2);
}

} // namespace
} // namespace orvo
