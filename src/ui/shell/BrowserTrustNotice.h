// The first start's offer to let the browsers trust the local HTTPS authority: asked until answered
// once per user, never acted on without a click on "Trust in browsers".
#pragma once

class QWidget;

namespace orvo::BrowserTrustNotice
{

// Shows the offer, without blocking and in front of `parent`, unless it was answered before
// ("browserTrustOffered").
void offerOnce(QWidget* parent = nullptr);

} // namespace orvo::BrowserTrustNotice
