/*
 * Loads a list's certificates in the background and keeps only the newest load's result. load
 * marks the load as running and numbers it, then starts run without awaiting it. run awaits the
 * injected token reader, turns any exception into user text, and drops the result if the object is
 * gone or a newer load has started. On success it merges the token's certificates with the virtual
 * ones through joined.
 */
#include "app/CertificateListViewModel.h"

#include "app/TokenTexts.h"
#include "l10n/LanguageService.h"
#include "store/ActiveSignCertStore.h"
#include "store/VirtualTokenStore.h"

#include <QPointer>
#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

namespace orvo
{

CertificateListViewModel::CertificateListViewModel(
    TokenCertificates tokenCertificates, VirtualCertificates virtualCertificates, QObject* parent)
    : QObject(parent)
    , tokenCertificates_(std::move(tokenCertificates))
    , virtualCertificates_(std::move(virtualCertificates))
{
}

void CertificateListViewModel::load(std::uint64_t sessionID, std::string tokenID)
{
    isLoading_ = true;
    errorMessage_.reset();
    emit changed();
    // Only a local holds the task, and it is never awaited, so load returns while the reading goes
    // on. The pre-incremented generation_ makes this load the newest.
    [[maybe_unused]] auto running = run(++generation_, sessionID, std::move(tokenID));
}

QCoro::Task<> CertificateListViewModel::run(std::uint64_t generation, std::uint64_t sessionID, std::string tokenID)
{
    // The screen, and this object with it, may go while the token is read.
    QPointer<CertificateListViewModel> self(this);
    // A local copy, so the reader is still held in the coroutine frame if this object is destroyed
    // while the reading is awaited.
    const TokenCertificates read = tokenCertificates_;
    std::vector<CertificateInfo> fromToken;
    std::optional<std::string> failure;
    try {
        // A missing reader takes the same path as a failed read and ends as an error message.
        if (!read)
            throw std::runtime_error("The certificates cannot be read now.");
        auto reading = read(sessionID, tokenID);
        fromToken = co_await std::move(reading);
    } catch (const std::exception& error) {
        failure = userErrorText(error, LanguageService::shared());
    }
    // With loads numbered 1 then 2, load 1 finishing last sees generation_ 2 ≠ 1 and returns,
    // leaving isLoading and the list as load 2 sets them.
    if (!self || generation != self->generation_)
        co_return;
    if (failure) {
        // certificates_ keeps the last successful list; only the message changes.
        self->errorMessage_ = std::move(failure);
    } else {
        // The virtual certificates are read only after the token read succeeds, so they reflect
        // the state when the load ends.
        std::vector<CertificateInfo> virtuals
            = self->virtualCertificates_ ? self->virtualCertificates_() : std::vector<CertificateInfo> {};
        self->certificates_ = joined(std::move(fromToken), std::move(virtuals));
    }
    self->isLoading_ = false;
    emit self->changed();
}

std::vector<CertificateInfo> CertificateListViewModel::virtualCertificates(
    const std::vector<VirtualTokenRecord>& activeRecords,
    const std::function<std::optional<CertificateInfo>(const VirtualTokenRecord&)>& certificateOf)
{
    std::vector<CertificateInfo> certificates;
    for (const VirtualTokenRecord& record : activeRecords) {
        if (std::optional<CertificateInfo> certificate = certificateOf(record))
            certificates.push_back(std::move(*certificate));
    }
    return certificates;
}

std::vector<CertificateInfo> CertificateListViewModel::joined(
    std::vector<CertificateInfo> tokenCertificates, std::vector<CertificateInfo> virtualCertificates)
{
    std::set<std::string> virtualThumbprints;
    for (const CertificateInfo& certificate : virtualCertificates) {
        // Empty thumbprints never match: a token certificate without one is always kept, and a
        // virtual one without one removes nothing.
        if (!certificate.thumbprint.empty())
            virtualThumbprints.insert(ActiveSignCertStore::norm(certificate.thumbprint));
    }
    std::erase_if(tokenCertificates, [&](const CertificateInfo& certificate) {
        return !certificate.thumbprint.empty()
            && virtualThumbprints.contains(ActiveSignCertStore::norm(certificate.thumbprint));
    });
    // The virtual certificates are moved onto the end in their given order.
    tokenCertificates.insert(tokenCertificates.end(), std::make_move_iterator(virtualCertificates.begin()),
        std::make_move_iterator(virtualCertificates.end()));
    return tokenCertificates;
}

} // namespace orvo

#include "moc_CertificateListViewModel.cpp"
