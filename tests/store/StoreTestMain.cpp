// Store tests run under a Qt core application (queued changes of the active certificate), with
// settings in a private file.
#include "support/PrivateSettings.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::core,
    .environments = { newEnvironment<PrivateSettings> },
});

} // namespace orvo::test
