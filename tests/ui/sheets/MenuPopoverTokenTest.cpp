// The popover's expiry banner over certificates of a test CA on the SoftHSM2 token, read the way
// the agent reads them: each import makes the popover look again, and the certificate that ends
// first decides the banner.
#include "SheetsTestSupport.h"
#include "support/TestPKI.h"
#include "support/TestTime.h"
#include "ui/sheets/CertificateText.h"
#include "ui/sheets/MenuPopover.h"

#include <QLabel>
#include <QPushButton>

namespace orvo::test
{
namespace
{

using namespace std::chrono_literals;
using CertificateText::Shade;

class MenuPopoverTokenTest : public SheetsTest
{
protected:
    void TearDown() override
    {
        popover.reset();
        SheetsTest::TearDown();
    }

    template <typename T> T* shown(const char* name) { return visible<T>(*popover, name); }

    std::unique_ptr<MenuBarView> popover;
};

TEST_F(MenuPopoverTokenTest, BannerFollowsTheImportedCertificates)
{
    login();
    popover = std::make_unique<MenuBarView>(*auth, [this](std::uint64_t session, std::string label) {
        return listing->getCertificates(session, std::move(label));
    });
    popover->show();
    settle();
    ASSERT_TRUE(waitUntil([&] { return !popover->expiryViewModel().isLoadingCertificates(); }));
    EXPECT_FALSE(shown<QPushButton>("expiryBanner")) << "the token's own certificates run for years";

    TestPKI pki;
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point notBefore, notAfter;
        Shade shade;
        const char* title;
        const char* dayLine; // none for a certificate that is not valid now
    };
    // Each ends before the one imported earlier, so that it is the one the banner is about.
    // clang-format off
    const Case cases[] = {
        { "Fifteen Days", now - 300 * day, now + 15 * day + 2h, Shade::yellow, "Certificate expiring soon", "Certificate expires in 15 days" },
        { "Ten Days", now - 300 * day, now + 10 * day + 2h, Shade::orange, "Certificate expiring soon", "Certificate expires in 10 days" },
        { "Seven Days", now - 300 * day, now + 7 * day + 2h, Shade::red, "Certificate expiring soon", "Certificate expires in 7 days" },
        { "Not Begun", now + 2 * day, now + 5 * day, Shade::red, "Not yet valid", nullptr },
        { "Ended", now - 300 * day, now - 2 * day, Shade::red, "Certificate expired", nullptr },
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestPKI::Identity identity = pki.issue(c.name, c.notBefore, c.notAfter);
        importer->importCertificate(identity.certificate, *auth->currentSessionID(), std::string(c.name), std::nullopt);
        NotificationCenter::shared().post(Notifications::certificatesUpdated);
        ASSERT_TRUE(waitUntil([&] {
            const auto& picked = popover->expiryViewModel().expiringCertificate();
            return picked && picked->subject.find(c.name) != std::string::npos;
        })) << "the popover looks again after an import";
        settle();

        auto* banner = qobject_cast<CertificateExpiryWarningBanner*>(shown<QPushButton>("expiryBanner"));
        ASSERT_TRUE(banner);
        EXPECT_EQ(banner->property("shade").toInt(), int(c.shade));
        EXPECT_EQ(banner->warningColor(), CertificateText::color(c.shade));
        EXPECT_EQ(shown<QLabel>("bannerTitle")->text(), QString::fromLatin1(c.title));
        auto* days = shown<QLabel>("bannerDays");
        EXPECT_EQ(days ? days->text() : QString(), QString::fromLatin1(c.dayLine ? c.dayLine : ""));
    }

    // Logging out takes the banner away.
    QCoro::waitFor(auth->logout());
    settle();
    EXPECT_FALSE(shown<QPushButton>("expiryBanner"));
}

} // namespace
} // namespace orvo::test
