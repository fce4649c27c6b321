// A form's call that the token failed: the token may have been pulled out meanwhile.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <exception>
#include <optional>
#include <string>

namespace orvo
{

class AuthenticationService;

// The token refused or broke the call (not the file, the keychain or the input).
bool isTokenFailure(const std::exception& error);

// A token pulled out may answer the right PIN as a wrong one, or fail a write: when the
// session's token is gone, `failure` says so instead of what the call reported.
QCoro::Task<> explainRemovedToken(QPointer<AuthenticationService> auth, std::optional<std::string>& failure);

} // namespace orvo
