// The installation key as its users take it: fetched once, kept once had, never replaced by a
// stand-in while the keychain cannot give it, and the stores that wait for it losing nothing.
#include "store/InstallationKeySource.h"

#include "store/LocalPFXStorage.h"
#include "store/VirtualTokenStore.h"
#include "support/TempDir.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace orvo
{
namespace
{

using test::TempDir;

SecretSealer keychainSealer()
{
    std::array<unsigned char, 32> key;
    key.fill(0x3C);
    return SecretSealer(key);
}

// A keychain that is locked until the test unlocks it, and counts how often it is asked.
struct Keychain {
    std::atomic_bool locked { true };
    std::atomic_int asked { 0 };
    std::shared_ptr<InstallationKeySource> source()
    {
        return std::make_shared<InstallationKeySource>([this] {
            ++asked;
            // Slow enough that callers meet while one fetch runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (locked)
                throw KeychainUnavailable::locked("test keychain");
            return keychainSealer();
        });
    }
};

std::string fileText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(InstallationKeySourceTest, AFailureIsNotKeptAndTheKeyOnceHadIs)
{
    Keychain keychain;
    auto keys = keychain.source();
    EXPECT_FALSE(keys->cached());
    try {
        keys->sealer();
        FAIL() << "a locked keychain gave a key";
    } catch (const KeychainUnavailable& error) {
        EXPECT_EQ(error.kind(), KeychainUnavailable::Kind::locked);
        EXPECT_STREQ(error.what(), "The keychain is locked: unlock it and try again");
    }
    EXPECT_FALSE(keys->cached());

    keychain.locked = false;
    const std::string sealed = keys->sealer().seal("secret");
    EXPECT_EQ(keychainSealer().open(sealed), "secret");
    ASSERT_TRUE(keys->cached());
    keychain.locked = true;
    EXPECT_NO_THROW(keys->sealer());
    EXPECT_EQ(keychain.asked, 2);
}

TEST(InstallationKeySourceTest, CallersMeetingAFetchWaitForItAndAskOnce)
{
    Keychain keychain;
    keychain.locked = false;
    auto keys = keychain.source();
    std::vector<std::thread> callers;
    std::atomic_int opened { 0 };
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            if (keys->sealer().open(keychainSealer().seal("x")) == "x")
                ++opened;
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(opened, 8);
    EXPECT_EQ(keychain.asked, 1);
}

// A refusal is shared like a key: callers that met a failing fetch do not each ask again in turn,
// which would make the last of them wait for every fetch before it.
TEST(InstallationKeySourceTest, CallersMeetingAFailingFetchShareItsRefusal)
{
    Keychain keychain;
    auto keys = keychain.source();
    std::vector<std::thread> callers;
    std::atomic_int refused { 0 };
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            try {
                keys->sealer();
            } catch (const KeychainUnavailable& error) {
                if (error.kind() == KeychainUnavailable::Kind::locked)
                    ++refused;
            }
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(refused, 8);
    EXPECT_LT(keychain.asked, 8) << "each waiting caller fetched again";
    EXPECT_FALSE(keys->cached());
}

// Kept passwords read while the key cannot be had: written back as read, a refusal when asked
// for, opened once the key is there.
TEST(InstallationKeySourceTest, KeptPasswordsWaitForTheKeyAndAreNeverLost)
{
    TempDir folder("orvo-key-source");
    const auto file = folder / "pfx_storage.dat";
    LocalPFXStorage(file, keychainSealer(), "scramble").storePFX({ 0x30, 0x01 }, "first password", "AA01", "first");
    const std::string before = fileText(file);

    Keychain keychain;
    LocalPFXStorage storage(file, keychain.source(), "scramble");
    EXPECT_EQ(storage.thumbprints(), std::vector<std::string> { "AA01" });
    EXPECT_THROW(storage.getPFX("AA01"), KeychainUnavailable);
    EXPECT_THROW(storage.storePFX({ 0x30, 0x02 }, "second password", "BB02", "second"), KeychainUnavailable);
    EXPECT_FALSE(storage.getPFX("BB02"));
    // A change that needs no key (another entry removed) writes the waiting one back as it was.
    storage.removePFX("CC03");
    EXPECT_EQ(fileText(file), before);
    EXPECT_TRUE(storage.getAllStoredPFX().at("AA01").password.empty());

    keychain.locked = false;
    EXPECT_EQ(storage.getPFX("AA01")->password, "first password");
    storage.storePFX({ 0x30, 0x02 }, "second password", "BB02", "second");
    LocalPFXStorage again(file, keychainSealer(), "scramble");
    EXPECT_EQ(again.getPFX("AA01")->password, "first password");
    EXPECT_EQ(again.getPFX("BB02")->password, "second password");
}

// Rows read while the key cannot be had are whole and say their key waits; none is written.
TEST(InstallationKeySourceTest, TokenRowsWaitForTheKeyAndNoneIsWritten)
{
    TempDir folder("orvo-key-source");
    const auto file = folder / "request.db";
    const std::vector<std::uint8_t> privateKey { 1, 2, 3, 4 };
    ASSERT_TRUE(
        VirtualTokenStore(file, keychainSealer()).insertPending("c1", "CN", "123", "csr", privateKey, "today", "bank"));

    Keychain keychain;
    VirtualTokenStore store(file, keychain.source());
    const auto waiting = store.findByContainer("c1");
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->privKeyWaitsForKey);
    EXPECT_TRUE(waiting->privKey.empty());
    EXPECT_EQ(waiting->cn, "CN");
    EXPECT_THROW(store.insertPending("c2", "CN2", "456", "csr", privateKey, "today", "bank"), KeychainUnavailable);
    EXPECT_FALSE(store.findByContainer("c2"));

    keychain.locked = false;
    store.keys().sealer();
    const auto opened = store.findByContainer("c1");
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->privKeyWaitsForKey);
    EXPECT_EQ(opened->privKey, privateKey);
}

} // namespace
} // namespace orvo
