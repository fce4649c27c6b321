// Runs the extension's tests with a runtime folder of this process's own, so that the plug-in's
// default service endpoint never meets another test process's service.
#include "ExtensionFixture.h"

#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    tarvik::test::TempFolder runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    return RUN_ALL_TESTS();
}
