// Access to the scripted PKCS#11 module from its test binary, and a fixture that resets its
// script and loads it into the shared manager.
#pragma once

#include "ScriptedModule.h"
#include "support/PKCS11ErrorCheck.h"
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

} // namespace orvo::test
