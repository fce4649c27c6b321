// The question asked before an expired or not yet valid certificate becomes the one that signs:
// banks refuse what it signs, and nothing else would tell the user before they sign.
#pragma once

#include "core/Models.h"

#include <functional>

class QWidget;

namespace orvo
{

class ActiveSignCertStore;

// A valid certificate is made active at once (`activate`); for another the user is asked first,
// and `declined` runs when they keep it inactive. Never blocks: the question is a window of its own.
// Judged at `now`.
void activateWithWarning(QWidget* parent, const CertificateInfo& certificate, TimePoint now,
    std::function<void()> activate, std::function<void()> declined = {});
// The active-certificate switch: `on` makes the certificate the store's active one (asking first as
// above), off clears the choice.
void switchActiveCertificate(QWidget* parent, ActiveSignCertStore& store, const CertificateInfo& certificate, bool on,
    TimePoint now, std::function<void()> declined);

} // namespace orvo
