// A manager that records the token calls and can stand in for what SoftHSM2 never answers, and a
// fixture over one SoftHSM2 token.
#pragma once

#include "AuthenticationSeams.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test
{

inline constexpr const char* privateObjectLabel = "Auth private";

// What a binary of login tests needs (its TestMain): a Qt application for the service's waits and
// the token holding the private object.
inline TestMainOptions loginTestMain()
{
    return {
        .application = TestMainOptions::Application::core,
        .softHSM = TestMainOptions::Token {
            .populate = [](SoftHSMToken& token) { token.addDataObject(privateObjectLabel, { 0x01, 0x02 }, true); },
        },
    };
}

// The real manager over SoftHSM2, recording the session calls made through it. failNextLogin()
// answers the next login or PIN check with an error SoftHSM2 cannot produce (a locked PIN, a
// device error) before it reaches the token.
class RecordingManager : public PKCS11Manager
{
public:
    RecordingManager()
        : PKCS11Manager(ModuleSearch::standard())
    {
    }

    CK_SESSION_HANDLE openSession(CK_SLOT_ID slotID) override
    {
        const auto session = PKCS11Manager::openSession(slotID);
        record("open " + std::to_string(session));
        return session;
    }
    void closeSession(CK_SESSION_HANDLE session) override
    {
        record("close " + std::to_string(session));
        PKCS11Manager::closeSession(session);
    }
    void login(CK_SESSION_HANDLE session, const std::string& pin) override
    {
        record("login " + std::to_string(session));
        failIfAsked();
        PKCS11Manager::login(session, pin);
    }
    void verifyPIN(CK_SESSION_HANDLE session, const std::string& pin) override
    {
        record("verify " + std::to_string(session));
        failIfAsked();
        PKCS11Manager::verifyPIN(session, pin);
    }
    void logout(CK_SESSION_HANDLE session) override
    {
        record("logout " + std::to_string(session));
        PKCS11Manager::logout(session);
    }
    TokenInfo getTokenInfo(CK_SLOT_ID slotID) override
    {
        TokenInfo info = PKCS11Manager::getTokenInfo(slotID);
        if (blankSerial)
            info.serialNumber.clear();
        if (const auto added = flagsAdded.find(slotID); added != flagsAdded.end())
            info.flags |= added->second;
        return info;
    }
    std::vector<CK_OBJECT_HANDLE> findObjects(
        CK_SESSION_HANDLE session, const PKCS11Template& attributes, CK_ULONG maxObjects = defaultMaxObjects) override
    {
        const PKCS11Attribute certificates = PKCS11Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE);
        if (std::any_of(attributes.begin(), attributes.end(), [&](const PKCS11Attribute& attribute) {
                return attribute.type == certificates.type && attribute.value == certificates.value;
            }))
            ++certificateSearches;
        return PKCS11Manager::findObjects(session, attributes, maxObjects);
    }
    std::vector<SlotData> getSlots() override
    {
        auto slotList = PKCS11Manager::getSlots();
        if (hideTokens) {
            for (auto& slot : slotList)
                slot.isTokenPresent = false;
        }
        return slotList;
    }

    std::vector<std::string> calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    void failNextLogin(PKCS11Error error)
    {
        std::lock_guard lock(mutex_);
        failLoginWith = error;
    }

    bool hideTokens = false;
    std::atomic<int> certificateSearches = 0; // searches for certificate objects, from any thread
    bool blankSerial = false; // tokens answer with an empty serial number, as some do
    // Flags a slot's token adds to SoftHSM2's own (its PIN locked or at its last try, which SoftHSM2
    // never says). Set before the calls that read them.
    std::map<CK_SLOT_ID, std::uint64_t> flagsAdded;

private:
    void failIfAsked()
    {
        std::optional<PKCS11Error> failure;
        {
            std::lock_guard lock(mutex_);
            failure.swap(failLoginWith);
        }
        if (failure)
            throw *failure;
    }
    void record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<PKCS11Error> failLoginWith;
};

// One login over the process's SoftHSM2 token, with a hand-moved clock.
class LoginFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager.initialize();
        slot = tokenSlot();
        auth = std::make_unique<AuthenticationService>(manager, clock);
    }

    CK_SLOT_ID tokenSlot()
    {
        for (const auto& candidate : manager.getSlots()) {
            if (candidate.isTokenPresent && manager.getTokenInfo(candidate.slotID).label == token().label())
                return candidate.slotID;
        }
        throw std::runtime_error("the SoftHSM2 token is not listed");
    }

    static SoftHSMToken& token() { return SoftHSMEnvironment::token(); }
    void login(const std::string& pin = token().userPin())
    {
        QCoro::waitFor(auth->authenticate(slot, pin));
        ASSERT_TRUE(auth->isAuthenticated()) << "the test token's login failed";
    }
    void logout() { QCoro::waitFor(auth->logout()); }

    RecordingManager manager;
    FakeClock clock;
    ScriptedPrompt prompt;
    CK_SLOT_ID slot = 0;
    std::unique_ptr<AuthenticationService> auth;
};

// The login fixture where a PIN may be wrong: login() only tries it.
class AuthenticationTest : public LoginFixture
{
protected:
    static std::string goodPIN() { return token().userPin(); }

    void login(const std::string& pin = goodPIN()) { QCoro::waitFor(auth->authenticate(slot, pin)); }

    // Moves the clock and waits until the auto-logout it fires has finished.
    bool advanceUntilLoggedOut(std::chrono::milliseconds by)
    {
        bool finished = false;
        QObject context;
        QObject::connect(auth.get(), &AuthenticationService::authenticationStateChanged, &context,
            [&] { finished = !auth->isAuthenticated(); });
        clock.advance(by);
        return waitUntil([&] { return finished; });
    }

    // Private objects are visible only to a session whose token is logged in.
    bool sessionIsLoggedIn()
    {
        const auto session = auth->currentSessionID();
        return session && manager.findDataObject(*session, privateObjectLabel).has_value();
    }

    std::string tokenID() const { return "token_" + std::to_string(slot); }
};

} // namespace orvo::test
