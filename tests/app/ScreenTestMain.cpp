// The panel screens' models: plain rules, the certificate list and the servers' switch, under a
// Qt core application with private settings.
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
