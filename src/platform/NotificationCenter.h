// Named notifications with user info between services, posted from any thread and delivered to
// their observers on the main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvo
{

// Names posted across the system, and the user-info keys they carry.
namespace Notifications
{
// Status menu asks the main window to show a screen.
inline constexpr std::string_view showCertificatesFromMenu = "ShowCertificatesFromMenu";
inline constexpr std::string_view showChangePINFromMenu = "ShowChangePINFromMenu";
inline constexpr std::string_view showImportCertificateFromMenu = "ShowImportCertificateFromMenu";
inline constexpr std::string_view showSettingsFromMenu = "ShowSettingsFromMenu";
inline constexpr std::string_view showVirtualTokenFromMenu = "ShowVirtualTokenFromMenu";
inline constexpr std::string_view showCertificateDetails = "ShowCertificateDetails";
inline constexpr std::string_view certificateKey = "certificate";
// A certificate import finished; certificate lists reload.
inline constexpr std::string_view certificatesUpdated = "CertificatesUpdated";
// The change-PIN form changed the PIN and logged the user out.
inline constexpr std::string_view pinChangedSuccessfully = "PINChangedSuccessfully";
// The installation key is being fetched (the keychain may be asking the user), was had, or cannot
// be had now: the state (InstallationKeySource::State as int) and a text for the user.
inline constexpr std::string_view installationKeyStatus = "InstallationKeyStatus";
inline constexpr std::string_view installationKeyStateKey = "state";
inline constexpr std::string_view installationKeyTextKey = "text";
} // namespace Notifications

struct Notification {
    std::string name;
    QVariantMap userInfo;
};

class NotificationCenter : public QObject
{
    Q_OBJECT
public:
    using ObserverID = std::uint64_t;
    using Handler = std::function<void(const Notification&)>;

    // The process-wide centre; lives on the thread that first asks for it (the main thread).
    static NotificationCenter& shared();

    NotificationCenter();

    // Calls `handler` for every notification named `name` until removed or until `context`
    // is destroyed. Handlers run on the centre's thread.
    ObserverID addObserver(std::string_view name, QObject* context, Handler handler);
    void removeObserver(ObserverID id);

    // Posted on the centre's thread: delivered at once, before post returns. Posted elsewhere:
    // queued to the centre's thread.
    void post(std::string_view name, QVariantMap userInfo = {});

private:
    struct Observer {
        ObserverID id;
        std::string name;
        QPointer<QObject> context;
        bool hasContext;
        Handler handler;
    };

    void deliver(const Notification& notification);

    std::mutex mutex_;
    std::vector<Observer> observers_;
    ObserverID nextID_ = 1;
};

} // namespace orvo
