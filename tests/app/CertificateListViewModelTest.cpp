// The certificate list model: what a load publishes, the virtual tokens' certificates after the
// token's, failures that keep the list, and loads that overlap.
#include "app/CertificateListViewModel.h"

#include "store/VirtualTokenStore.h"
#include "support/EventLoop.h"
#include "support/TestTime.h"
#include "token/PKCS11Error.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;

// Only the fields the model compares are filled in. serialNumber holds the name so that names()
// can print it. Token entries are given an empty tokenID because the listing stamps the requested
// ID on them (see source()).
CertificateInfo certificate(std::string name, std::string thumbprint, std::string tokenID)
{
    CertificateInfo info;
    info.subject = "CN=" + name;
    info.serialNumber = name;
    info.thumbprint = std::move(thumbprint);
    info.tokenID = std::move(tokenID);
    return info;
}

// Writes each entry as "serial@tokenID". For example, certificate("One", "11", "") listed for
// token "Token" prints as "One@Token", which shows both the order and whose entry it is.
std::vector<std::string> names(const std::vector<CertificateInfo>& certificates)
{
    std::vector<std::string> result;
    for (const CertificateInfo& info : certificates)
        result.push_back(info.serialNumber + "@" + info.tokenID);
    return result;
}

// A token listing whose calls end when the test says, each with a list or a failure.
class ScriptedListing
{
public:
    // One record per listing call. done turns true only through answer() or fail(), and failure is
    // checked first, so a call that was failed throws even if it also holds an answer.
    struct Call {
        std::uint64_t session = 0;
        std::string tokenID;
        bool done = false;
        std::vector<CertificateInfo> answer;
        std::exception_ptr failure;
    };

    // The lambda captures this, so the ScriptedListing must outlive every task it hands out. Each
    // call is held through shared_ptr, so the Call a waiting coroutine polls stays where it is
    // even when calls grows and reallocates.
    CertificateListViewModel::TokenCertificates source()
    {
        return [this](std::uint64_t session, std::string tokenID) -> QCoro::Task<std::vector<CertificateInfo>> {
            auto call = std::make_shared<Call>();
            call->session = session;
            call->tokenID = tokenID;
            calls.push_back(call);
            // The task polls every 2 ms and resumes only through the Qt event loop, so the test
            // must spin events (waitUntil or processEvents) after answer() or fail() before the
            // model sees the result.
            while (!call->done) {
                auto pause = QCoro::sleepFor(2ms);
                co_await std::move(pause);
            }
            if (call->failure)
                std::rethrow_exception(call->failure);
            std::vector<CertificateInfo> listed = call->answer;
            // Every returned entry takes the requested token ID, whatever the test put there, so
            // an entry given "" comes out as "@Token".
            for (CertificateInfo& info : listed)
                info.tokenID = tokenID;
            co_return listed;
        };
    }

    // at() throws std::out_of_range for an index the model never called, so a test that expects a
    // call which did not happen fails loudly.
    void answer(std::size_t index, std::vector<CertificateInfo> certificates)
    {
        calls.at(index)->answer = std::move(certificates);
        calls.at(index)->done = true;
    }
    // make_exception_ptr keeps the concrete type, so the model receives the PKCS11Error or
    // runtime_error the test passed and can word its message from it.
    template <typename Error> void fail(std::size_t index, Error error)
    {
        calls.at(index)->failure = std::make_exception_ptr(std::move(error));
        calls.at(index)->done = true;
    }

    // Calls are kept in the order the model started them: index 0 is the first load, index 1 the
    // second, and so on.
    std::vector<std::shared_ptr<Call>> calls;
};

TEST(CertificateListViewModel, TheTokensCertificatesThenTheVirtualOnesListedOnce)
{
    // The token's "aa:bb:cc" and the virtual entry's "AABBCC" are expected to count as the same
    // certificate: the "on both" case drops the token's copy and lists only the virtual one, after
    // the token's other entries.
    const CertificateInfo onBoth = certificate("Twin", "aa:bb:cc", "");
    struct Case {
        const char* name;
        std::vector<CertificateInfo> token;
        std::vector<CertificateInfo> virtuals;
        std::vector<std::string> listed;
    };
    // Each case gives the token's answer, the virtual provider's list, and the expected names in
    // order; the token's entries always come first.
    const Case cases[] = {
        { "nothing anywhere", {}, {}, {} },
        { "only virtual tokens, newest first", {},
            { certificate("Newer", "01", "virtual"), certificate("Older", "02", "virtual") },
            { "Newer@virtual", "Older@virtual" } },
        { "token first", { certificate("One", "11", ""), certificate("Two", "12", "") },
            { certificate("Virtual", "13", "virtual") }, { "One@Token", "Two@Token", "Virtual@virtual" } },
        { "on both: once, as the virtual entry, last",
            { certificate("One", "11", ""), onBoth, certificate("Two", "12", "") },
            { certificate("Twin", "AABBCC", "virtual") }, { "One@Token", "Two@Token", "Twin@virtual" } },
        { "no thumbprints: nothing is taken for a twin", { certificate("One", "", "") },
            { certificate("One", "", "virtual") }, { "One@Token", "One@virtual" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedListing listing;
        const std::vector<CertificateInfo> virtuals = c.virtuals;
        // The provider captures its own copy of the virtual list, so it does not depend on the
        // Case array.
        CertificateListViewModel model(listing.source(), [virtuals] { return virtuals; });
        model.load(7, "Token");
        // Loading must already be true when load() returns, before the listing has answered.
        EXPECT_TRUE(model.isLoading()) << "set before the load returns";
        ASSERT_EQ(listing.calls.size(), 1u);
        EXPECT_EQ(listing.calls[0]->session, 7u);
        EXPECT_EQ(listing.calls[0]->tokenID, "Token");
        listing.answer(0, c.token);
        ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
        EXPECT_EQ(names(model.certificates()), c.listed);
        // errorMessage() is optional; an empty optional means no error is shown.
        EXPECT_FALSE(model.errorMessage());
    }
}

TEST(CertificateListViewModel, AFailureKeepsTheListAndTheNextLoadClearsTheMessage)
{
    ScriptedListing listing;
    CertificateListViewModel model(listing.source(), [] { return std::vector<CertificateInfo> {}; });
    int changes = 0;
    QObject::connect(&model, &CertificateListViewModel::changed, [&] { ++changes; });

    model.load(1, "Token");
    listing.answer(0, { certificate("One", "11", "") });
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));

    // The second load fails with an invalid-session PKCS#11 error after the first load succeeded
    // with one entry.
    model.load(1, "Token");
    listing.fail(1, PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID));
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
    // A failed load leaves the previous list in place; only the message changes.
    EXPECT_EQ(names(model.certificates()), std::vector<std::string> { "One@Token" });
    // What happened and what to do, never the module's code.
    EXPECT_EQ(model.errorMessage(), "The session with the token has ended. Log in again.");

    model.load(1, "Token");
    EXPECT_FALSE(model.errorMessage()) << "cleared as the load starts";
    EXPECT_TRUE(model.isLoading());
    // The third load succeeds with an empty list, which replaces the kept entry.
    listing.answer(2, {});
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
    EXPECT_TRUE(model.certificates().empty());
    EXPECT_FALSE(model.errorMessage());
    // Three loads, each emitting changed once at its start and once at its end: 3 × 2 = 6.
    EXPECT_EQ(changes, 6) << "one at each start and one at each end";
}

// Two loads with the same arguments overlap. Whichever ends first, and whether the older one
// fails, only the second one's result may reach the model.
TEST(CertificateListViewModel, OfOverlappingLoadsTheLastStartedDecides)
{
    struct Case {
        const char* name;
        bool olderEndsFirst;
        bool olderFails;
    };
    const Case cases[] = {
        { "the older ends first", true, false },
        { "the older ends last", false, false },
        { "the older fails first", true, true },
        { "the older fails last", false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedListing listing;
        CertificateListViewModel model(listing.source(), [] { return std::vector<CertificateInfo> {}; });
        model.load(1, "Token"); // the list from before an import
        model.load(1, "Token"); // after "CertificatesUpdated"
        ASSERT_EQ(listing.calls.size(), 2u);
        // The older call either answers with a single entry or fails with a runtime_error, so both
        // outcomes are checked against the newer load.
        const auto endOlder = [&] {
            if (c.olderFails)
                listing.fail(0, std::runtime_error("Session error"));
            else
                listing.answer(0, { certificate("Before", "01", "") });
        };
        if (c.olderEndsFirst) {
            endOlder();
            // Events are processed, then a 10 ms sleep (longer than the 2 ms poll), then events
            // again. This gives the older task time to finish, so the checks below show that its
            // result ended neither the load nor set a message.
            QCoreApplication::processEvents();
            QThread::msleep(10);
            QCoreApplication::processEvents();
            EXPECT_TRUE(model.isLoading()) << "the newer load still runs";
            EXPECT_FALSE(model.errorMessage());
            listing.answer(1, { certificate("Before", "01", ""), certificate("Imported", "02", "") });
            ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
        } else {
            listing.answer(1, { certificate("Before", "01", ""), certificate("Imported", "02", "") });
            ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
            endOlder();
            // The newer load has already finished; the sleeps and event passes let the older task
            // complete late, and the final checks show that its list and its failure were both
            // dropped.
            QThread::msleep(10);
            QCoreApplication::processEvents();
            QThread::msleep(10);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(names(model.certificates()), (std::vector<std::string> { "Before@Token", "Imported@Token" }));
        EXPECT_FALSE(model.isLoading());
        EXPECT_FALSE(model.errorMessage());
    }
}

TEST(CertificateListViewModel, ALoadThatEndsAfterItsModelWentChangesNothing)
{
    ScriptedListing listing;
    auto model = std::make_unique<CertificateListViewModel>(
        listing.source(), [] { return std::vector<CertificateInfo> { certificate("V", "01", "virtual") }; });
    model->load(1, "Token");
    // The model is destroyed while its load still waits. The answer is released only afterwards,
    // and five 5 ms event passes give the pending task the chance to resume after the model is
    // gone.
    model.reset();
    listing.answer(0, { certificate("One", "11", "") });
    for (int i = 0; i < 5; ++i) {
        QThread::msleep(5);
        QCoreApplication::processEvents();
    }
    SUCCEED() << "no crash";
}

TEST(CertificateListViewModel, WithoutAListingTheLoadFails)
{
    // Both the listing and the virtual provider are empty std::functions. The load must still end,
    // report an error, and leave the list empty.
    CertificateListViewModel model({}, {});
    model.load(1, "Token");
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
    EXPECT_TRUE(model.errorMessage());
    EXPECT_TRUE(model.certificates().empty());
}

TEST(CertificateListViewModel, VirtualCertificatesKeepTheTokensOrderAndSkipRowsWithoutOne)
{
    // Every row gets status 1; the test does not vary it, so the result depends only on certB64
    // and on certificateOf.
    const auto row = [](std::int64_t id, std::optional<std::string> certB64) {
        VirtualTokenRecord record;
        record.id = id;
        record.status = 1;
        record.certB64 = std::move(certB64);
        return record;
    };
    // As the virtual-token service reads a row: nothing without a certificate or with bad text.
    const auto certificateOf = [](const VirtualTokenRecord& record) -> std::optional<CertificateInfo> {
        if (!record.certB64 || *record.certB64 == "not base64")
            return std::nullopt;
        // The row's text serves as both the name and the thumbprint, so names() shows which row
        // each entry came from.
        return certificate(*record.certB64, *record.certB64, "virtual");
    };
    // Rows 9, 8, 7 and 5 go in that order. Row 8 has no certificate and row 7 is rejected by
    // certificateOf, so the input order of the rest is kept: Nine, then Five.
    const std::vector<VirtualTokenRecord> active
        = { row(9, "Nine"), row(8, std::nullopt), row(7, "not base64"), row(5, "Five") };
    EXPECT_EQ(names(CertificateListViewModel::virtualCertificates(active, certificateOf)),
        (std::vector<std::string> { "Nine@virtual", "Five@virtual" }));
    // No rows give an empty list, not an error.
    EXPECT_TRUE(CertificateListViewModel::virtualCertificates({}, certificateOf).empty());
}

} // namespace
} // namespace orvo::test
