// Checks on the errors the token layer throws.
#pragma once

#include "token/PKCS11Error.h"

#include <functional>
#include <gtest/gtest.h>

namespace orvo::test
{

// Runs `call` and checks it throws a PKCS11Error of `kind`; returns the error for more checks.
inline PKCS11Error expectPKCS11Error(const std::function<void()>& call, PKCS11Error::Kind kind)
{
    try {
        call();
    } catch (const PKCS11Error& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        return error;
    }
    ADD_FAILURE() << "no PKCS11Error thrown";
    return PKCS11Error::unknown("<none thrown>");
}

} // namespace orvo::test
