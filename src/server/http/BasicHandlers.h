// The handlers that need nothing from signing: the version query, the /auth pair and the status.
#pragma once

#include "server/http/HTTPMessage.h"
#include "token/AuthenticationService.h"
#include "token/SigningPIN.h"
#include "usecase/SigningPINPolicy.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <string_view>

namespace orvo
{

// Used when the program carries no version text of its own.
inline constexpr std::string_view fallbackVersion = "1.0.0";

// /crypto/getVersion: the plain success envelope with the version.
HTTPResponse versionResponse(std::string_view programVersion);

// /auth/status: whether a token login session is open. A requester that may not learn it
// (`shown` false: a page the user has not allowed to identify them) hears "false".
HTTPResponse authStatusResponse(const AuthenticationService* authService, bool shown = true);

// /auth/request: shows the signing-PIN dialog (naming the requester) and checks the PIN; the PIN
// itself is neither answered nor kept.
QCoro::Task<HTTPResponse> authRequestResponse(QPointer<SigningPINPolicy> pinPolicy, SigningRequester requester);

// /api/v1/status and /crypto/status; without the login state (both flags false) when not `shown`.
HTTPResponse apiStatusResponse(const AuthenticationService* authService, bool shown = true);

} // namespace orvo
