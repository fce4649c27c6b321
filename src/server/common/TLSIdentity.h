// The HTTPS identity of the loopback servers: made once per installation (a local authority limited by
// name constraints to localhost, 127.0.0.1 and ::1, which signs the listener's RSA-2048 certificate;
// files 0600 in application support), or the PEM file a setting names.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvo
{

class TLSIdentityError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TLSIdentity
{
public:
    // A generated identity is made again when less than this is left of its validity.
    static constexpr std::chrono::hours renewBefore { 24 * 30 };
    static constexpr int validityDays = 825;
    static constexpr int authorityValidityDays = 3650;
    // The common name of every generated authority starts so (a random part follows).
    static constexpr const char* authorityNamePrefix = "OrvoTokenManager local authority";

    // Files of the per-installation identity inside a folder (application support by default).
    static std::filesystem::path certificateFile(const std::filesystem::path& folder);
    static std::filesystem::path keyFile(const std::filesystem::path& folder);
    static std::filesystem::path authorityFile(const std::filesystem::path& folder);
    static std::filesystem::path authorityKeyFile(const std::filesystem::path& folder);

    // The identity of the setting when it names a file, else the per-installation one in
    // application support. Blocking (key generation, file I/O): run off the main thread.
    static TLSIdentity load();
    // The per-installation identity of a folder: read, or made when missing, unreadable or about
    // to expire; a listener certificate the folder's authority did not sign (the self-signed one
    // of earlier versions) is made again under it. Unreadable files are moved aside, never
    // overwritten.
    static TLSIdentity loadOrCreate(const std::filesystem::path& folder);
    // An identity from one PEM file with the key and the certificates.
    static TLSIdentity fromPEMFile(const std::filesystem::path& file);

    const QSslCertificate& certificate() const { return chain_.front(); }
    const QList<QSslCertificate>& chain() const { return chain_; }
    // What a browser is asked to trust: the last certificate of the chain (the local authority of a
    // generated identity).
    const QSslCertificate& trustAnchor() const { return chain_.back(); }
    // Server side, no client certificate asked; protocol versions and ciphers stay Qt's defaults.
    QSslConfiguration serverConfiguration() const;
    // SHA-256 of the certificate in colon-separated hex, for the log (never the key).
    std::string fingerprint() const;

private:
    TLSIdentity(QSslKey key, QList<QSslCertificate> chain);
    QSslKey key_;
    QList<QSslCertificate> chain_;
};

} // namespace orvo
