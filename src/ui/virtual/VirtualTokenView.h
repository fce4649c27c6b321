// The virtual-token manager the panel shows for its virtual-token route: a header with a back
// button over the six screens (list, issue, issued, create, result, detail). The screens and
// their form fields live as long as the view and share one view model; both go when the panel
// leaves the route.
#pragma once

#include "store/VirtualTokenStore.h"

#include <QStackedWidget>
#include <QWidget>
#include <functional>

namespace orvo
{

class ActiveSignCertStore;
class KMSClient;
class LanguageService;
class VirtualPinExpiryService;
class VirtualTokenCreatePage;
class VirtualTokenDetailPage;
class VirtualTokenHeader;
class VirtualTokenIssuePage;
class VirtualTokenIssuedPage;
class VirtualTokenListPage;
class VirtualTokenResultPage;
class VirtualTokenService;
class VirtualTokenViewModel;

class VirtualTokenView : public QWidget
{
    Q_OBJECT
public:
    enum class Screen { list, issue, issued, create, result, detail };

    struct Services {
        VirtualTokenService& tokens;
        KMSClient& kms;
        VirtualPinExpiryService& pinAge;
        LanguageService& language;
        // The switch of the detail screen is left out without it.
        ActiveSignCertStore* activeCertificate = nullptr;
    };

    // `title` is shown as given; `onClose` runs for the back button on the list.
    VirtualTokenView(const QString& title, std::function<void()> onClose, Services services, QWidget* parent = nullptr);
    ~VirtualTokenView() override;

    Screen screen() const { return screen_; }
    VirtualTokenViewModel& viewModel() const { return *vm_; }
    VirtualTokenHeader* header() const { return header_; }
    VirtualTokenListPage* listPage() const { return list_; }
    VirtualTokenIssuePage* issuePage() const { return issue_; }
    VirtualTokenIssuedPage* issuedPage() const { return issued_; }
    VirtualTokenCreatePage* createPage() const { return create_; }
    VirtualTokenResultPage* resultPage() const { return result_; }
    VirtualTokenDetailPage* detailPage() const { return detail_; }
    // The page of a screen inside its container (a scrolling area for issue and create; the issue
    // form's message and button sit below its area).
    QWidget* container(Screen screen) const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setScreen(Screen screen);
    void back();
    void resetDetailForm();
    void openIssue();
    void openCreate();
    void openDetail(const VirtualTokenRecord& record);

    std::function<void()> onClose_;
    VirtualTokenViewModel* vm_;
    VirtualTokenHeader* header_;
    QStackedWidget* stack_;
    VirtualTokenListPage* list_;
    VirtualTokenIssuePage* issue_;
    VirtualTokenIssuedPage* issued_;
    VirtualTokenCreatePage* create_;
    VirtualTokenResultPage* result_;
    VirtualTokenDetailPage* detail_;
    Screen screen_ = Screen::list;
};

} // namespace orvo
