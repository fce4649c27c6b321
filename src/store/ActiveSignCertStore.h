// The certificate the user chose to sign with when a request names none, hardware or virtual.
#pragma once

#include <QObject>
#include <optional>
#include <string>
#include <string_view>

namespace orvo
{

class SettingsStore;

class ActiveSignCertStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
public:
    struct Active {
        std::string serialNumber;
        std::string thumbprint;
        bool isVirtual = false;
        bool operator==(const Active&) const = default;
    };

    // Lives on the main thread: the revision and the notification change there.
    explicit ActiveSignCertStore(SettingsStore& settings, QObject* parent = nullptr);

    // Safe from any thread.
    std::optional<Active> current() const;
    void setActive(const std::string& serialNumber, const std::string& thumbprint, bool isVirtual);
    void clear();
    // A stored thumbprint decides (normal forms compared; a certificate without one is not it);
    // without a stored thumbprint, serials decide, exactly.
    bool isActive(const std::string& serialNumber, const std::string& thumbprint) const;

    // Colons and blanks removed, then upper-cased: normalizedThumbprint.
    static std::string norm(std::string_view thumbprint);

    // Raised by one on the main thread after each change; starts at 0 in each process.
    int revision() const { return revision_; }

signals:
    void revisionChanged(int revision);

private:
    void notifyChanged();

    SettingsStore& settings_;
    int revision_ = 0;
};

} // namespace orvo
