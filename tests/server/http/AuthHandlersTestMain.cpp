// One SoftHSM2 token per process for the /auth handler tests.
#include "support/TestMain.h"
#include "token/AuthenticationTestSupport.h"

#include <QCoreApplication>

namespace orvo::test
{

const TestMain testMain(loginTestMain());

} // namespace orvo::test
