// Access to the fake OpenSC card library from its test binary, the fixture card, and a manager
// that reaches tokens only through that library.
#pragma once

#include "FakeOpenSC.h"
#include "support/BuildLocations.h"
#include "support/PKCS11ErrorCheck.h"
#include "token/PKCS11Manager.h"

#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvo::test
{

inline const std::string fakeOpenSCPath = ORVO_FAKE_OPENSC_PATH;
inline const std::string fakeOpenSCWithoutBindPath = ORVO_FAKE_OPENSC_WITHOUT_BIND_PATH;

// Resets the library at `path` and answers its state. The test binary keeps the library open, so
// the image (and its state) outlives the managers that load and unload it.
inline FakeOpenSCState* resetFakeOpenSC(const std::string& path = fakeOpenSCPath)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error("cannot load the fake OpenSC library: " + std::string(dlerror()));
    auto reset = reinterpret_cast<FakeOpenSCState* (*)()>(dlsym(handle, "orvo_fake_opensc_reset"));
    if (!reset)
        throw std::runtime_error("the fake OpenSC library lacks its reset");
    return reset();
}

inline FakeBytes der(std::uint8_t tag, std::size_t length)
{
    FakeBytes bytes(length, tag);
    bytes[0] = 0x30;
    return bytes;
}

// Reader 0 is empty. Reader 1 holds a card whose PIN list starts with the SO PIN and the PUK;
// its user PIN is "1234"; it carries a public and a private certificate. Reader 2 has no name
// and holds a card with one local user PIN "9999" and one certificate.
inline std::vector<FakeReader> fixtureReaders()
{
    FakeCard card;
    card.label = "Holder One";
    card.manufacturer = "Card Maker";
    // Longer than a token's 16 characters: its end names the card.
    card.serialNumber = "4070507236000058bd002c19b5";
    card.pins = {
        { "SO PIN", "87654321", fakePINInitialized | fakePINSO },
        { "PUK", "11111111", fakePINInitialized | fakePINUnblocking },
        { "User PIN", "1234" },
    };
    card.certificates = {
        { "Signing", { 0x01 }, der(0xA1, 40) },
        { "Encryption", { 0x02, 0x02 }, der(0xA2, 60), true },
    };
    FakeCard other;
    other.emulated = true;
    other.serialNumber = "0102";
    other.pins = { { "Local PIN", "9999", fakePINInitialized | fakePINLocal } };
    other.certificates = { { "Other", { 0x09 }, der(0xA9, 20) } };
    return {
        { "Empty Reader", std::nullopt },
        { "Card Reader", card },
        { std::nullopt, other },
    };
}

inline PKCS11Manager::ModuleSearch librarySearch(const std::string& library = fakeOpenSCPath)
{
    PKCS11Manager::ModuleSearch search;
    search.openscLibraryPaths = { library };
    return search;
}

// A manager over the fixture readers, in PKCS#15 mode. Every test ends with every context, card,
// binding and read certificate given back, and no pointer misused.
class FakeOpenSCTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake = resetFakeOpenSC();
        fake->readers = fixtureReaders();
    }

    void TearDown() override
    {
        if (manager_)
            manager_->finalize();
        EXPECT_EQ(fake->liveContexts, 0);
        EXPECT_EQ(fake->liveCards, 0);
        EXPECT_EQ(fake->liveBindings, 0);
        EXPECT_EQ(fake->liveCertificates, 0);
        for (const auto& note : fake->misuses)
            ADD_FAILURE() << "misuse: " << note;
        EXPECT_EQ(fake->overlaps.load(), 0);
    }

    PKCS11Manager& manager()
    {
        if (!manager_) {
            manager_ = std::make_unique<PKCS11Manager>(librarySearch());
            manager_->initialize();
            EXPECT_EQ(manager_->driverMode(), DriverMode::pkcs15Direct);
        }
        return *manager_;
    }

    FakeCard& cardIn(std::size_t reader) { return *fake->readers.at(reader).card; }

    FakeOpenSCState* fake = nullptr;

private:
    std::unique_ptr<PKCS11Manager> manager_;
};

} // namespace orvo::test
