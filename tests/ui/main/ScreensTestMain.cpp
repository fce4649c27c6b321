// Panel screen tests: an offscreen QApplication with a fixed font and locale, private settings
// and one SoftHSM2 token per process holding two signing certificates.
#include "support/PrivateSettings.h"
#include "support/SoftHSMToken.h"

#include <QApplication>
#include <QFont>
#include <QLocale>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    using namespace orvo::test;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
    ::testing::AddGlobalTestEnvironment(new SoftHSMEnvironment({}, [](SoftHSMToken& token) {
        // openssl reads the further name parts out of the common name's text.
        token.addRSAKeyPair("01", "Signer One", "Alisher Navoiy/O=Orvo Bank/C=UZ");
        token.addRSAKeyPair("02", "Signer Two", "Zahiriddin Bobur/O=Samarqand Savdo/C=UZ");
    }));
    // Never look for a display, also when ctest discovers the tests.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Screenshots and text widths must not depend on the machine's fonts or locale.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return RUN_ALL_TESTS();
}
