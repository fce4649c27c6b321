// The settings screen's hold on the browsers' trust of the local HTTPS authority: the state (which
// browsers trust it), "Trust in browsers" and "Remove", each run off the main thread. Lives as long
// as the screen.
#pragma once

#include "server/common/BrowserTrust.h"

#include <QObject>
#include <QSslCertificate>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo
{

class BrowserTrustControl : public QObject
{
    Q_OBJECT
public:
    struct Options {
        std::filesystem::path home;
        // The certificate to trust; blocking (it may make the identity), run off the main thread.
        std::function<QSslCertificate()> authority;
        // What was done, so that Remove undoes it.
        std::filesystem::path record;
        std::string certutil = BrowserTrust::defaultCertutil;
        // The session's XDG data folder (none: home/.local/share).
        std::filesystem::path dataHome {};
    };

    // The user's home and the identity the servers use.
    explicit BrowserTrustControl(QObject* parent = nullptr);
    explicit BrowserTrustControl(Options options, QObject* parent = nullptr);

    // Whether the one-time notice at start was answered ("browserTrustOffered"), and noting that
    // it was: asked once, whatever the answer.
    static bool offered();
    static void markOffered();

    void refresh();
    void trust();
    void remove();

    bool isBusy() const { return busy_; }
    bool isKnown() const { return known_; }
    const std::vector<BrowserTrust::Entry>& entries() const { return entries_; }
    // The browsers that trust the authority now ("Chromium", "Firefox (<profile>)").
    std::vector<std::string> trustedIn() const;
    // Why the last action could not run, or the first database it failed on.
    const std::optional<std::string>& errorMessage() const { return error_; }

signals:
    void changed();

private:
    enum class Action { state, trust, remove };
    struct Outcome {
        std::vector<BrowserTrust::Entry> entries;
        std::optional<std::string> error;
    };
    static Outcome perform(const Options& options, Action action);
    void run(Action action);

    Options options_;
    bool busy_ = false;
    bool known_ = false;
    std::vector<BrowserTrust::Entry> entries_;
    std::optional<std::string> error_;
};

} // namespace orvo
