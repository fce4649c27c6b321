// Loads the scripted module as the agent's PKCS#11 module for every test of this binary.
#include "ScriptedModuleFixture.h"
#include "support/BuildLocations.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <cstdlib>
#include <dlfcn.h>
#include <stdexcept>

namespace orvo::test
{

namespace
{

void* moduleHandle()
{
    // The same image the manager loads later through ORVO_PKCS11_MODULE: one state for both.
    static void* handle = [] {
        void* opened = dlopen(ORVO_SCRIPTED_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!opened)
            throw std::runtime_error(std::string("cannot load the scripted module: ") + dlerror());
        return opened;
    }();
    return handle;
}

template <typename Fn> Fn symbol(const char* name)
{
    auto* fn = reinterpret_cast<Fn>(dlsym(moduleHandle(), name));
    if (!fn)
        throw std::runtime_error(std::string("scripted module lacks ") + name);
    return fn;
}

} // namespace

std::string scriptedModulePath()
{
    return ORVO_SCRIPTED_MODULE_PATH;
}

ScriptedModuleState* resetScriptedModule()
{
    return symbol<ScriptedModuleState* (*)()>("orvo_scripted_module_reset")();
}

void applyScriptedEntries()
{
    symbol<void (*)()>("orvo_scripted_module_apply_entries")();
}

const TestMain testMain({
    .env = { { "ORVO_PKCS11_MODULE", ORVO_SCRIPTED_MODULE_PATH } },
    .application = TestMainOptions::Application::core, // the authentication service's waits run on its event loop
});

} // namespace orvo::test
