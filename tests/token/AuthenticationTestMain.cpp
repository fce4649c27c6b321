// One SoftHSM2 token per process, holding a private object that only a logged-in session sees.
#include "AuthenticationTestSupport.h"
#include "support/TestMain.h"

#include <QCoreApplication>

namespace orvo::test
{

const TestMain testMain(loginTestMain());

} // namespace orvo::test
