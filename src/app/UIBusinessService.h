// The narrow set of operations the login and settings screens use instead of the core services:
// slots, a token's model and serial, login with the session policy's auto-logout, logout, log
// export and the interface language.
#pragma once

#include "core/Models.h"
#include "token/AuthenticationService.h"
#include "token/PKCS11Manager.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

// wrongPIN and pinLocked: the token refused the PIN (or its PIN is locked); authFailed: any other
// failure (the token gone, no answer), which says nothing of the PIN.
enum class LoginResult { success, authFailed, wrongPIN, pinLocked };

struct TokenModelAndSerial {
    std::string model;
    std::string serial;
    // The token's CK_TOKEN_INFO flags: what its PIN's state is before any key is typed.
    std::uint64_t flags = 0;
    bool operator==(const TokenModelAndSerial&) const = default;
};

class TokenInfoReading
{
public:
    virtual ~TokenInfoReading() = default;
    virtual QCoro::Task<std::vector<SlotData>> loadSlots() = 0;
    virtual QCoro::Task<std::optional<TokenModelAndSerial>> tokenInfo(SlotData slot) = 0;
};

class LoginControlling
{
public:
    virtual ~LoginControlling() = default;
    virtual QCoro::Task<LoginResult> login(SlotData slot, std::string pin, bool extendedSession) = 0;
    virtual QCoro::Task<> logout() = 0;
    // True while a token login runs, whoever started it.
    virtual bool isLoggingIn() const = 0;
};

class SessionControlling
{
public:
    virtual ~SessionControlling() = default;
    virtual SessionPolicy sessionPolicy() const = 0;
};

class LogExporting
{
public:
    virtual ~LogExporting() = default;
    virtual void exportLogsSave() = 0;
    virtual void exportLogsShare() = 0;
    virtual void revealLogs() = 0;
};

class UIBusinessService : public TokenInfoReading,
                          public LoginControlling,
                          public SessionControlling,
                          public LogExporting
{
public:
    // Raw language code "en", "ru" or "uz".
    virtual void setLanguage(const std::string& languageCode) = 0;
};

// What the facade hands on to the shell; the composition root fills it in. An empty action does
// nothing.
struct UIServiceActions {
    std::function<void(const std::string&)> setLanguage;
    std::function<void()> saveLogs;
    std::function<void()> shareLogs;
    std::function<void()> revealLogs;
};

// The facade over the login session and the token. Its session policy decides the auto-logout:
// SessionPolicy::classic() for the application's own screens.
class BaseUIService : public UIBusinessService
{
public:
    BaseUIService(AuthenticationService& auth, PKCS11Manager& pkcs11, SessionPolicy policy = SessionPolicy::standard(),
        UIServiceActions actions = {});

    SessionPolicy sessionPolicy() const override { return policy_; }
    QCoro::Task<std::vector<SlotData>> loadSlots() override;
    QCoro::Task<std::vector<SlotData>> refreshSlots() { return loadSlots(); }
    // The token's model and serial, blanks and tabs trimmed; absent when it cannot be read.
    QCoro::Task<std::optional<TokenModelAndSerial>> tokenInfo(SlotData slot) override;
    // Logs in and, on success, arms the auto-logout of sessionPolicy().
    QCoro::Task<LoginResult> login(SlotData slot, std::string pin, bool extendedSession) override;
    QCoro::Task<> logout() override;
    bool isLoggingIn() const override { return auth_.isLoading(); }
    void setLanguage(const std::string& languageCode) override;
    void exportLogsSave() override;
    void exportLogsShare() override;
    void revealLogs() override;

private:
    void armSession(bool extended);

    AuthenticationService& auth_;
    PKCS11Manager& pkcs11_;
    SessionPolicy policy_;
    UIServiceActions actions_;
};

} // namespace orvo
