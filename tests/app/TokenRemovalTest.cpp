// A token pulled out while logged in. SoftHSM2 stands in for it: the token's files go from under
// the open session, and from then on the module answers every call on it, C_Login with the right
// PIN included, with a general error. The window must say "token removed" at once and never blame
// the PIN, in the change-PIN form, the signing dialog and the login form.
#include "app/ChangePINViewModel.h"
#include "app/ClassicPanelState.h"
#include "app/TokenTexts.h"
#include "l10n/LanguageService.h"
#include "token/SessionActivity.h"
#include "ui/shell/ShellTestSupport.h"
#include "usecase/SigningPINPolicy.h"

#include <filesystem>

namespace orvo::test
{
namespace
{

class TokenRemovalTest : public LoginFixture
{
protected:
    void TearDown() override { LanguageService::shared().setCurrentLanguage(AppLanguage::english); }

    // What the module sees when the token is pulled out: its files are gone.
    static void pullOut()
    {
        for (const auto& entry : std::filesystem::directory_iterator(token().folder() + "/tokens"))
            std::filesystem::remove_all(entry.path());
    }

    NotificationCenter notifications;
    SessionActivity activity;
};

TEST_F(TokenRemovalTest, EveryPINTypedAfterRemovalIsAnsweredTokenRemoved)
{
    login();
    ClassicPanelState panel(*auth, false, notifications, nullptr);
    ASSERT_EQ(panel.pill(), ClassicPanelState::Pill::ready);
    int announced = 0;
    QObject::connect(&panel, &ClassicPanelState::pillChanged, [&] { ++announced; });
    pullOut();

    {
        SCOPED_TRACE("the change-PIN form, right current PIN, Russian window");
        LanguageService::shared().setCurrentLanguage(AppLanguage::russian);
        ChangePINViewModel form({ .auth = *auth, .pkcs11 = manager, .clock = clock, .activity = &activity });
        form.setCurrentPin(token().userPin());
        form.setNewPin("Orvo*Pin1");
        form.setConfirmPin("Orvo*Pin1");
        QCoro::waitFor(form.changePIN());
        EXPECT_EQ(form.errorMessage(), "Ошибка смены PIN: Токен извлечён. Вставьте его и повторите попытку.");
        LanguageService::shared().setCurrentLanguage(AppLanguage::english);
    }
    {
        SCOPED_TRACE("the window, still logged in");
        EXPECT_TRUE(auth->isAuthenticated());
        EXPECT_EQ(panel.pill(), ClassicPanelState::Pill::tokenRemoved);
        EXPECT_EQ(ClassicPanelState::pillText(panel.pill()), "Token removed");
        EXPECT_GE(announced, 1) << "the header is not told";
    }
    {
        SCOPED_TRACE("the signing dialog, right and wrong PIN");
        SigningPINPolicy policy(*auth);
        policy.setPINPrompt(&prompt);
        prompt.typed = { token().userPin(), "000000" };
        const SigningPINResult result = QCoro::waitFor(policy.requestAndVerifyPINForSigning());
        EXPECT_FALSE(result.isSuccess());
        ASSERT_EQ(prompt.verdicts.size(), 2u);
        for (const PINCheck& verdict : prompt.verdicts)
            EXPECT_EQ(verdict.kind, PINCheck::Kind::tokenRemoved);
    }
    {
        SCOPED_TRACE("the login form, right PIN");
        QCoro::waitFor(auth->authenticate(slot, token().userPin()));
        EXPECT_FALSE(auth->isAuthenticated());
        ASSERT_TRUE(auth->authenticationError());
        EXPECT_EQ(auth->authenticationError()->kind(), AuthenticationError::Kind::tokenRemoved);
        LanguageService uzbek("uz");
        uzbek.setCurrentLanguage(AppLanguage::uzbek);
        EXPECT_EQ(authenticationErrorText(*auth->authenticationError(), uzbek),
            "Token chiqarib olindi. Uni qo'yib, qayta urinib ko'ring.");
        EXPECT_EQ(panel.pill(), ClassicPanelState::Pill::tokenRemoved) << "kept until the next login";
    }
}

} // namespace
} // namespace orvo::test
