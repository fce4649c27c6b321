// Panel screen tests: an offscreen QApplication with a fixed font and locale, private settings
// and one SoftHSM2 token per process holding two signing certificates.
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"
#include "support/TestMain.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <gtest/gtest.h>

namespace orvo::test
{

const TestMain testMain({
    .application = TestMainOptions::Application::widgets,
    .platform = TestMainOptions::Platform::offscreen,
    .environments = { newEnvironment<PrivateSettings> },
    .softHSM = TestMainOptions::Token {
        .populate =
            [](SoftHSMToken& token) {
                // openssl reads the further name parts out of the common name's text.
                token.addRSAKeyPair("01", "Signer One", "Alisher Navoiy/O=Orvo Bank/C=UZ");
                token.addRSAKeyPair("02", "Signer Two", "Zahiriddin Bobur/O=Samarqand Savdo/C=UZ");
            },
    },
    .fixedFont = true,
    .englishLocale = true,
});

} // namespace orvo::test
