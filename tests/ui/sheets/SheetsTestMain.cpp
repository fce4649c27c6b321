// Popover and sheet tests: an offscreen QApplication with a fixed font and locale, private
// settings and two SoftHSM2 tokens per process, the first holding two signing certificates.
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
        token.addRSAKeyPair("01", "Signer One", "Alisher Navoiy/O=Orvo Bank/C=UZ");
        token.addRSAKeyPair("02", "Signer Two", "Zahiriddin Bobur/O=Samarqand Savdo/C=UZ");
        // A second token, for the login view's token menu.
        token.addToken("Orvo Second");
    }));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Screenshots and text widths must not depend on the machine's fonts or locale.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    return RUN_ALL_TESTS();
}
