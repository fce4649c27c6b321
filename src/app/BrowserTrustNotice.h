// The first start's offer to let the browsers trust the local HTTPS authority: asked once per user,
// never acted on without a click on "Trust in browsers".
#pragma once

class QWidget;

namespace orvo::BrowserTrustNotice
{

// Shows the offer, without blocking, unless it was made before ("browserTrustOffered").
void offerOnce(QWidget* parent = nullptr);

} // namespace orvo::BrowserTrustNotice
