// One SoftHSM2 token and private settings for the use cases over a login.
#include "support/PrivateSettings.h"
#include "support/TestMain.h"
#include "token/AuthenticationTestSupport.h"

namespace orvo::test
{

const TestMain testMain([] {
    TestMainOptions options = loginTestMain();
    options.environments = { newEnvironment<PrivateSettings> };
    return options;
}());

} // namespace orvo::test
