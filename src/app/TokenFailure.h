// A form's call that the token failed: the token may have been pulled out meanwhile.
#pragma once

#include "token/SessionActivity.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace orvo
{

class AuthenticationService;

// The token refused or broke the call (not the file, the keychain or the input).
bool isTokenFailure(const std::exception& error);

// A failed call in the user's words (the keychain's reason as it stands). A token pulled out
// may answer the right PIN as a wrong one, or fail a write: when the token failed and the
// session's token is gone, the text says so instead of what the call reported.
QCoro::Task<std::string> tokenCallFailureText(std::exception_ptr error, QPointer<AuthenticationService> auth);

// What a form's call came to: its value, or the text of its failure.
template <typename T> struct TokenCallOutcome {
    std::optional<T> value;
    std::optional<std::string> failure;
};

// Awaits a form's call on the token, ends `busy` when it is over, and words a failure with
// tokenCallFailureText. Nothing when `form` went while it waited: the caller touches nothing then.
template <typename T>
QCoro::Task<std::optional<TokenCallOutcome<T>>> awaitTokenCall(
    QPointer<QObject> form, QPointer<AuthenticationService> auth, SessionActivity::Scope busy, QCoro::Task<T> call)
{
    TokenCallOutcome<T> outcome;
    std::exception_ptr error;
    try {
        outcome.value = co_await std::move(call);
    } catch (...) {
        error = std::current_exception();
    }
    busy = {};
    if (!form)
        co_return std::nullopt;
    if (error) {
        auto wording = tokenCallFailureText(error, auth);
        outcome.failure = co_await std::move(wording);
        if (!form)
            co_return std::nullopt;
    }
    co_return outcome;
}

} // namespace orvo
