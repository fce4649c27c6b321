// The login screens' facade over one SoftHSM2 token per process.
#include "support/TestMain.h"
#include "token/AuthenticationTestSupport.h"

#include <QCoreApplication>

namespace orvo::test
{

const TestMain testMain(loginTestMain());

} // namespace orvo::test
