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

enum class LoginResult { success, authFailed };

struct TokenModelAndSerial {
    std::string model;
    std::string serial;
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
};

class SessionControlling
{
public:
    virtual ~SessionControlling() = default;
    virtual SessionPolicy sessionPolicy() const = 0;
};

// Log export actions; they do nothing until the application registers its log exporter.
class LogExporting
{
public:
    struct Actions {
        std::function<void()> save;
        std::function<void()> share;
        std::function<void()> reveal;
    };
    static void registerActions(Actions actions);

    virtual ~LogExporting() = default;
    virtual void exportLogsSave();
    virtual void exportLogsShare();
    virtual void revealLogs();
};

class UIBusinessService : public TokenInfoReading,
                          public LoginControlling,
                          public SessionControlling,
                          public LogExporting
{
public:
    // Raw language code "en", "ru" or "uz".
    virtual void setLanguage(const std::string& languageCode) = 0;

    // The application's language service registers how a language is set (the token layer does
    // not know the shell).
    static void registerLanguageSetter(std::function<void(const std::string&)> setter);
};

class BaseUIService : public UIBusinessService
{
public:
    BaseUIService(AuthenticationService& auth, PKCS11Manager& pkcs11);

    SessionPolicy sessionPolicy() const override { return SessionPolicy::standard(); }
    QCoro::Task<std::vector<SlotData>> loadSlots() override;
    // The token's model and serial, blanks and tabs trimmed; absent when it cannot be read.
    QCoro::Task<std::optional<TokenModelAndSerial>> tokenInfo(SlotData slot) override;
    // Logs in and, on success, arms the auto-logout of sessionPolicy().
    QCoro::Task<LoginResult> login(SlotData slot, std::string pin, bool extendedSession) override;
    QCoro::Task<> logout() override;
    void setLanguage(const std::string& languageCode) override;

protected:
    AuthenticationService& auth_;
    PKCS11Manager& pkcs11_;

private:
    void armSession(bool extended);
};

class ClassicUIService : public BaseUIService
{
public:
    using BaseUIService::BaseUIService;
    SessionPolicy sessionPolicy() const override { return SessionPolicy::classic(); }
    QCoro::Task<std::vector<SlotData>> refreshSlots() { return loadSlots(); }
};

class ExtendedUIService : public BaseUIService
{
public:
    using BaseUIService::BaseUIService;
    SessionPolicy sessionPolicy() const override { return SessionPolicy::extended(); }
};

namespace UIServiceFactory
{
// A new service over the shared authentication service and PKCS#11 manager.
std::unique_ptr<UIBusinessService> make();
// One service for the life of the process; first used on the main thread.
UIBusinessService& shared();
} // namespace UIServiceFactory

} // namespace orvo
