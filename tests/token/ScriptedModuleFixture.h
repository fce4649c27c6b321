// Access to the scripted PKCS#11 module from its test binary, and a fixture that resets its
// script and loads it into the shared manager.
#pragma once

#include "ScriptedModule.h"
#include "token/PKCS11Manager.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace orvo::test
{

std::string scriptedModulePath();
ScriptedModuleState* resetScriptedModule();
void applyScriptedEntries();

class ScriptedModuleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        script = resetScriptedModule();
        manager().initialize();
        script->calls.clear();
    }
    static PKCS11Manager& manager() { return PKCS11Manager::shared(); }

    ScriptedModuleState* script = nullptr;
};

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
