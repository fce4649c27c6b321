/*
 * Runs the browser trust checks and changes off the main thread and keeps their last result for a
 * screen. Each of refresh, trust and remove goes through run(), which refuses while another runs,
 * marks the control busy, and hands a copy of the options to perform() on the global thread pool.
 * The finished result replaces the entries and the error and emits changed(). perform turns any
 * exception or missing certutil into error text.
 */
#include "app/BrowserTrustControl.h"

#include "core/Paths.h"
#include "platform/SettingsStore.h"
#include "server/common/TLSIdentity.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

namespace orvo
{

// The trust anchor is loaded only when a trust or state action calls this lambda; remove never
// does.
BrowserTrustControl::BrowserTrustControl(QObject* parent)
    : BrowserTrustControl(Options { Paths::home(), [] { return TLSIdentity::load().trustAnchor(); },
                              BrowserTrust::recordFile(), BrowserTrust::defaultCertutil, Paths::dataHome() },
        parent)
{
}

BrowserTrustControl::BrowserTrustControl(Options options, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
{
}

bool BrowserTrustControl::offered()
{
    return SettingsStore::shared().read(Settings::browserTrustOffered);
}

void BrowserTrustControl::markOffered()
{
    SettingsStore::shared().write(Settings::browserTrustOffered, true);
}

void BrowserTrustControl::refresh()
{
    run(Action::state);
}

void BrowserTrustControl::trust()
{
    run(Action::trust);
}

void BrowserTrustControl::remove()
{
    run(Action::remove);
}

std::vector<std::string> BrowserTrustControl::trustedIn() const
{
    // A browser counts as trusted whether it already held the anchor or had it added by the last
    // action.
    std::vector<std::string> browsers;
    for (const auto& entry : entries_)
        if (entry.outcome == BrowserTrust::Outcome::trusted || entry.outcome == BrowserTrust::Outcome::added)
            browsers.push_back(entry.database.title());
    return browsers;
}

BrowserTrustControl::Outcome BrowserTrustControl::perform(const Options& options, Action action)
{
    Outcome outcome;
    try {
        const BrowserTrust browsers(options.home, options.record, options.certutil, options.dataHome);
        // Without certutil nothing is attempted and the entries stay empty.
        if (!browsers.certutilAvailable())
            return { {}, options.certutil + " not found: install libnss3-tools" };
        if (action == Action::remove)
            outcome.entries = browsers.remove();
        else if (action == Action::trust)
            outcome.entries = browsers.trust(options.authority());
        else
            outcome.entries = browsers.state(options.authority());
    } catch (const std::exception& error) {
        return { {}, error.what() };
    }
    // A per-browser failure does not throw: the first failed entry's description becomes the
    // error, and later ones are dropped.
    for (const auto& entry : outcome.entries)
        if (entry.outcome == BrowserTrust::Outcome::failed && !outcome.error)
            outcome.error = BrowserTrust::describe(entry);
    return outcome;
}

void BrowserTrustControl::run(Action action)
{
    // A request made while one runs is dropped, not queued.
    if (busy_)
        return;
    busy_ = true;
    emit changed();
    // The watcher is this object's child: a screen closed meanwhile hears nothing back.
    auto* watcher = new QFutureWatcher<Outcome>(this);
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher] {
        Outcome outcome = watcher->result();
        watcher->deleteLater();
        busy_ = false;
        // True only when the last run returned at least one entry, so an error with no browsers
        // leaves it false.
        known_ = !outcome.entries.empty();
        entries_ = std::move(outcome.entries);
        error_ = std::move(outcome.error);
        emit changed();
    });
    // The options are copied into the task, so the worker never reads this object's members.
    watcher->setFuture(QtConcurrent::run([options = options_, action] { return perform(options, action); }));
}

} // namespace orvo

#include "moc_BrowserTrustControl.cpp"
