// Virtual-token tests run under a Qt core application with settings and data in private folders.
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
