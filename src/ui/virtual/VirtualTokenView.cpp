/*
 * Hosts the virtual-token screens in a stack under a header whose back button returns to the list,
 * or calls onClose when the list is already showing. Every page is built over one view model;
 * issue and create are wrapped in scrolling areas, and issue also gets its error banner and issue
 * button pinned below its area. The pages' signals drive setScreen, and the open methods reset the
 * target page's form and the view model's flags before switching. The view model loads again each
 * time the view is shown by the application rather than by the window system.
 */
#include "ui/virtual/VirtualTokenView.h"

#include "app/VirtualTokenViewModel.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/FitScrollArea.h"
#include "ui/virtual/VirtualTokenCreatePage.h"
#include "ui/virtual/VirtualTokenDetailPage.h"
#include "ui/virtual/VirtualTokenIssuePage.h"
#include "ui/virtual/VirtualTokenIssuedPage.h"
#include "ui/virtual/VirtualTokenListPage.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui/virtual/VirtualTokenResultPage.h"
#include "ui_VirtualTokenIssuePage.h"

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

namespace orvo
{

namespace Style = VirtualTokenStyle;

namespace
{

// Only the screen on show decides the size, so that a short screen is not as tall as the
// tallest one.
class CurrentPageStack : public QStackedWidget
{
public:
    explicit CurrentPageStack(QWidget* parent)
        : QStackedWidget(parent)
    {
        connect(this, &QStackedWidget::currentChanged, this, [this] {
            // Pages other than the current one get Ignored size policies, so their hints drop out
            // of layout; only the current page's Preferred hints count.
            for (int i = 0; i < count(); ++i)
                widget(i)->setSizePolicy(i == currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                    i == currentIndex() ? QSizePolicy::Preferred : QSizePolicy::Ignored);
            // Makes the enclosing layout ask for the size hints again, which now follow the new
            // page.
            updateGeometry();
        });
    }
    // With no current page, an invalid QSize is returned, leaving the size to the layout.
    QSize sizeHint() const override { return currentWidget() ? currentWidget()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return currentWidget() ? currentWidget()->minimumSizeHint() : QSize(); }
};

// The form scrolls within whatever height the window has; the widgets of `pinned` (the form's
// message and primary button) stay below the scrolling part, so they are always in reach.
QWidget* scrolling(QWidget* page, QWidget* parent, std::initializer_list<QWidget*> pinned = {})
{
    auto* area = new FitScrollArea;
    area->setWidget(page);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    page->installEventFilter(area);
    // With nothing pinned, the scroll area itself is the container in the stack.
    if (pinned.size() == 0) {
        area->setParent(parent);
        return area;
    }
    auto* holder = new QWidget(parent);
    holder->setObjectName(QStringLiteral("pinnedFormHolder"));
    QVBoxLayout* column = columnOf(0, {}, holder);
    // The area takes the leftover height (stretch 1) and the footer keeps its natural height
    // (stretch 0), so the pinned widgets stay below the area and the area shrinks first.
    column->addWidget(area, 1);
    // The pinned widgets leave the page's own layout.
    column->addWidget(pinnedFooter("pinnedActions", QMargins(16, 8, 16, 16), pinned, holder), 0);
    return holder;
}

} // namespace

VirtualTokenView::VirtualTokenView(
    const QString& title, std::function<void()> onClose, Services services, QWidget* parent)
    : QWidget(parent)
    , onClose_(std::move(onClose))
    , vm_(new VirtualTokenViewModel({ services.tokens, services.kms, services.pinAge, services.language }, this))
    , header_(new VirtualTokenHeader(title, this))
    , stack_(new CurrentPageStack(this))
    , list_(new VirtualTokenListPage(*vm_, services.language))
    , issue_(new VirtualTokenIssuePage(*vm_, services.language))
    , issued_(new VirtualTokenIssuedPage(*vm_, services.language))
    , create_(new VirtualTokenCreatePage(*vm_, services.language))
    , result_(new VirtualTokenResultPage(*vm_, services.language))
    , detail_(new VirtualTokenDetailPage(*vm_, services.language, services.activeCertificate))
{
    Style::ensureResources();
    // Same order as Screen.
    stack_->addWidget(list_);
    // The stack's order must match Screen, because setScreen and container index by int(screen);
    // for example Screen::create is 3, which is the scrolling wrapper added for create_.
    stack_->addWidget(scrolling(issue_, stack_, { issue_->form().errorBanner, issue_->form().issueButton }));
    stack_->addWidget(issued_);
    stack_->addWidget(scrolling(create_, stack_));
    stack_->addWidget(result_);
    stack_->addWidget(detail_);
    for (QWidget* page : { static_cast<QWidget*>(issue_), static_cast<QWidget*>(create_) })
        page->setProperty("classicRole", QStringLiteral("transparent"));

    columnOf(0, { header_, stack_ }, this);
    // Runs once the stack is filled, so index 0 already holds the list page.
    setScreen(Screen::list);

    connect(header_->backButton(), &QAbstractButton::clicked, this, &VirtualTokenView::back);
    connect(list_, &VirtualTokenListPage::createViaBankRequested, this, &VirtualTokenView::openIssue);
    connect(list_, &VirtualTokenListPage::manualRequested, this, &VirtualTokenView::openCreate);
    connect(list_, &VirtualTokenListPage::recordChosen, this, &VirtualTokenView::openDetail);
    connect(issue_, &VirtualTokenIssuePage::issued, this, [this] { setScreen(Screen::issued); });
    connect(issued_, &VirtualTokenIssuedPage::done, this, [this] { setScreen(Screen::list); });
    connect(create_, &VirtualTokenCreatePage::created, this, [this] { setScreen(Screen::result); });
    connect(result_, &VirtualTokenResultPage::done, this, [this] { setScreen(Screen::list); });
    // Compares record ids, so a delete of some earlier record has no effect once the user has
    // opened a different record.
    connect(detail_, &VirtualTokenDetailPage::deleted, this, [this](const VirtualTokenRecord& record) {
        // A delete that finishes after the user moved on leaves the screen alone.
        if (screen_ != Screen::detail || !detail_->record() || detail_->record()->id != record.id)
            return;
        setScreen(Screen::list);
        resetDetailForm();
    });
}

VirtualTokenView::~VirtualTokenView() = default;

QWidget* VirtualTokenView::container(Screen screen) const
{
    return stack_->widget(int(screen));
}

void VirtualTokenView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as a restore from minimized; only
    // the application's own show loads again.
    if (!event->spontaneous())
        vm_->load();
}

void VirtualTokenView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Fills the whole widget with the style's background colour, since a plain QWidget paints no
    // background of its own.
    painter.fillRect(rect(), ClassicStyle::color(Style::background, this));
}

void VirtualTokenView::setScreen(Screen screen)
{
    // screen_ must track the stack's index, because back and the delete handler decide by it.
    screen_ = screen;
    stack_->setCurrentIndex(int(screen));
}

void VirtualTokenView::back()
{
    // On the list, back leaves the view through onClose, if one was given; on every other screen
    // it returns to the list.
    if (screen_ == Screen::list) {
        if (onClose_)
            onClose_();
        return;
    }
    setScreen(Screen::list);
    resetDetailForm();
}

void VirtualTokenView::resetDetailForm()
{
    detail_->resetForm();
}

void VirtualTokenView::openIssue()
{
    // Clears the form and the OTP and error state, so a new issue never shows values from an
    // earlier attempt.
    issue_->clearForm();
    vm_->setOtpSent(false);
    vm_->setOtpError(std::nullopt);
    vm_->setErrorMessage(std::nullopt);
    setScreen(Screen::issue);
}

void VirtualTokenView::openCreate()
{
    // Each manual create starts from an empty draft and no error message.
    create_->setDraft({});
    vm_->setErrorMessage(std::nullopt);
    setScreen(Screen::create);
}

void VirtualTokenView::openDetail(const VirtualTokenRecord& record)
{
    // The record is set first, then the form is reset, and only then is the screen shown.
    detail_->setRecord(record);
    resetDetailForm();
    setScreen(Screen::detail);
}

} // namespace orvo

#include "moc_VirtualTokenView.cpp"
