// Certificate listing: the order of its sources, labels, key containers, the local store and the
// virtual tokens' certificates, against SoftHSM2 tokens.
#include "CertificateFixture.h"
#include "core/Conversions.h"

#include <QCoro/QCoroTask>
#include <algorithm>

using namespace orvo;
using namespace orvo::test;

namespace
{

// Collects each listed certificate's id and sorts them, so the tests compare against expected
// lists without depending on the order the service returns. Duplicates are kept, so a certificate
// listed twice would show up as a mismatch.
std::vector<std::string> sortedIDs(const std::vector<CertificateInfo>& certificates)
{
    std::vector<std::string> ids;
    for (const CertificateInfo& info : certificates)
        ids.push_back(info.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Runs a listing task to its end on this thread's event loop; the error text when it throws.
std::pair<std::vector<CertificateInfo>, std::string> waitForListing(QCoro::Task<std::vector<CertificateInfo>> task)
{
    // first receives the listing on success and second the exception text. An empty second
    // therefore means nothing threw, which is what the tests check with EXPECT_EQ(error, "").
    std::pair<std::vector<CertificateInfo>, std::string> result;
    // The catch sits inside the coroutine so that the text of any std::exception is recorded
    // instead of escaping from waitFor.
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            result.first = co_await std::move(task);
        } catch (const std::exception& error) {
            result.second = error.what();
        }
    };
    // waitFor spins an event loop until the wrapper finishes, so the by-reference captures of
    // result and task stay alive for the whole run.
    QCoro::waitFor(wrapper());
    return result;
}

} // namespace

// Each case picks a token, fills the local store and sets the virtual certificate list, then
// checks the sorted ids. Going by the cases, certificate objects win over data objects, and data
// objects win over the local store.
TEST_F(CertificateTest, ListingTakesTheFirstSourceThatYields)
{
    // An identity to put in the local store, together with the password and label that storePFX
    // receives.
    struct Kept {
        const TestIdentity* identity;
        std::string password;
        std::string label;
    };
    struct Case {
        const char* name;
        const char* token;
        std::vector<Kept> kept; // in the local store
        // Returned by the service's callback. The second case shows that a token certificate
        // matching one of these is dropped from the listing.
        std::vector<Bytes> virtualCertificates;
        std::vector<std::string> ids;
    };
    const Kept keptLocally { &tokens().keptLocally, tokens().keptLocally.password, "Kept Locally" };
    // Ids expected from DataOnly's data objects. The container id is only expected when populate
    // managed to write the container. The list is sorted so it matches the output of sortedIDs.
    std::vector<std::string> fromData { "Empty Password", "Kept On Token" };
    if (tokens().withContainer)
        fromData.push_back("-container-1");
    std::sort(fromData.begin(), fromData.end());
    // In the fourth case the local store holds three entries but only "Kept Locally" is listed.
    // "Unreadable" was stored with "wrong-password", and "Virtual Twin" is dropped because its DER
    // is in the virtual list.
    const Case cases[] = {
        { "certificate objects; the local store is not consulted", "Listing", { keptLocally }, {},
            { "Signer One", "Virtual Twin", "Подписант" } },
        { "a virtual token's certificate is left out", "Listing", {}, { tokens().virtualTwin.certificateDER },
            { "Signer One", "Подписант" } },
        { "no certificate object: data objects", "DataOnly", { keptLocally }, {}, fromData },
        { "nothing on the token: the local store, an unreadable file left out", "Empty",
            { keptLocally, { &tokens().unreadable, "wrong-password", "Unreadable" },
                { &tokens().virtualTwin, tokens().virtualTwin.password, "Virtual Twin" } },
            { tokens().virtualTwin.certificateDER }, { "Kept Locally" } },
        { "nothing anywhere", "Empty", {}, {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for every case, so entries kept by one case do not carry over into the next.
        StoreFixture kept;
        for (const Kept& entry : c.kept)
            kept.storage->storePFX(entry.identity->pfx, entry.password, entry.identity->thumbprint, entry.label);
        SigningService keptSoftware(*kept.storage);
        // Copied so that the lambda owns its own list by value for as long as the service holds
        // the callback.
        const std::vector<Bytes> virtualCertificates = c.virtualCertificates;
        CertificateService service(
            manager(), keptSoftware, *kept.storage, [virtualCertificates] { return virtualCertificates; });
        LoggedInSession session(manager(), c.token);
        // "token_7" is only passed through. The loop below checks that every entry, whatever its
        // source, carries it as tokenID.
        const std::vector<CertificateInfo> listed = service.listCertificates(session.handle(), "token_7");
        EXPECT_EQ(sortedIDs(listed), c.ids);
        for (const CertificateInfo& info : listed)
            EXPECT_EQ(info.tokenID, "token_7");
    }
}

// A listing is kept between calls: what this process writes on the token or deletes from it
// shows at the next call all the same, and so does another session.
TEST_F(CertificateTest, AKeptListingFollowsWhatTheModuleChanges)
{
    // One service serves every call here, so its kept listing is reused from call to call.
    CertificateService service = listing();
    LoggedInSession session(manager(), "Import");
    const std::vector<std::string> before = sortedIDs(service.listCertificates(session.handle(), "token_4"));
    EXPECT_EQ(sortedIDs(service.listCertificates(session.handle(), "token_4")), before);

    // Writes through the same module that the service reads. The very next listing must include
    // "Listed Later" even though an earlier listing was kept.
    const CK_OBJECT_HANDLE added
        = import.importCertificateToToken(tokens().keptLocally.certificateDER, session.handle(), "Listed Later");
    std::vector<std::string> withAdded = before;
    withAdded.push_back("Listed Later");
    std::sort(withAdded.begin(), withAdded.end());
    EXPECT_EQ(sortedIDs(service.listCertificates(session.handle(), "token_4")), withAdded);

    // Destroying the object must bring the listing back to exactly the ids from before.
    manager().destroyObject(session.handle(), added);
    EXPECT_EQ(sortedIDs(service.listCertificates(session.handle(), "token_4")), before);

    // A session on a different token must not reuse the Import token's kept listing. The expected
    // ids are the Listing token's certificates.
    LoggedInSession other(manager(), "Listing");
    EXPECT_EQ(sortedIDs(service.listCertificates(other.handle(), "token_4")),
        (std::vector<std::string> { "Signer One", "Virtual Twin", "Подписант" }));
}

TEST_F(CertificateTest, KeyContainerIsKeptInMemoryForSigning)
{
    // populate writes the container only when withContainer is set, so without it there is nothing
    // to check.
    if (!tokens().withContainer)
        GTEST_SKIP() << "openssl has no GOST engine to encipher the key container";
    LoggedInSession session(manager(), "DataOnly");
    const std::vector<CertificateInfo> listed = listing().listCertificates(session.handle(), "token_1");
    const auto container = std::find_if(listed.begin(), listed.end(),
        [](const CertificateInfo& info) { return info.thumbprint == tokens().container.thumbprint; });
    ASSERT_NE(container, listed.end());
    EXPECT_EQ(container->id, "-container-1");
    // Listing the token put the container's PFX into the fixture's storage with persist false.
    const std::optional<PFXInfo> kept = store.storage->getPFX(tokens().container.thumbprint);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data, tokens().container.pfx);
    EXPECT_FALSE(kept->persist);
    // After reopening, the entry is gone, which confirms it lived only in that storage instance.
    store.reopen();
    EXPECT_FALSE(store.storage->getPFX(tokens().container.thumbprint));
}

TEST_F(CertificateTest, DetailsOfOneObject)
{
    LoggedInSession session(manager(), "Listing");
    // Exactly one certificate object on the Listing token carries this label.
    const auto handles = objectsLabelled(manager(), session.handle(), CKO_CERTIFICATE, asData("Signer One"));
    ASSERT_EQ(handles.size(), 1u);
    const CertificateInfo info = listing().certificateDetails(session.handle(), handles.front());
    // The id is "Orvo Listing One", the third argument that populate passed to addRSAKeyPair, not
    // the object's label. tokenID is empty because certificateDetails is given no token id.
    EXPECT_EQ(info.id, "Orvo Listing One");
    EXPECT_EQ(info.tokenID, "");
    EXPECT_EQ(info.thumbprint, thumbprintOf(tokens().listed));

    // A private-key handle with the same label must be rejected as certificate data, as a
    // sessionError.
    const auto keys = objectsLabelled(manager(), session.handle(), CKO_PRIVATE_KEY, asData("Signer One"));
    ASSERT_EQ(keys.size(), 1u);
    try {
        listing().certificateDetails(session.handle(), keys.front());
        // Reached only when no exception was thrown.
        ADD_FAILURE() << "a key object gave certificate details";
    } catch (const CertificateServiceError& error) {
        EXPECT_EQ(error.kind(), CertificateServiceError::Kind::sessionError);
        EXPECT_STREQ(error.what(), "Session error: Invalid certificate data");
    }
}

TEST_F(CertificateTest, ListingOffTheCallingThread)
{
    LoggedInSession session(manager(), "Listing");
    CertificateService service = listing();
    // getCertificates returns a task, and waitForListing drives it to completion on this thread.
    const auto [listed, error] = waitForListing(service.getCertificates(session.handle(), "token_3"));
    EXPECT_EQ(error, "");
    EXPECT_EQ(sortedIDs(listed), (std::vector<std::string> { "Signer One", "Virtual Twin", "Подписант" }));

    // The module rejects this handle with CKR_SESSION_HANDLE_INVALID. The listing comes back empty
    // and the error text is set.
    const auto [none, failure] = waitForListing(service.getCertificates(0xDEAD, "token_3"));
    EXPECT_TRUE(none.empty());
    // The token's error once, not wrapped again in the service's.
    EXPECT_EQ(failure, PKCS11Error::sessionFailed(CKR_SESSION_HANDLE_INVALID).what());
}
