/*
 * Builds the certificates route: a header with a back link, an import button, and above that
 * button one block that reflects the list view model's state. Each changed signal from the view
 * model runs refreshBlock, which replaces that block with a loading, error, empty or list card.
 * Flipping a row's switch calls toggle, which passes the choice to the active-certificate store.
 * Loading starts on the first show rather than at construction. followCertificates re-marks the
 * rows when the active certificate changes and reloads when the token's certificates change.
 */
#include "ui/main/ClassicCertificatesScreen.h"

#include "app/CertificateDisplay.h"
#include "app/CertificateListViewModel.h"
#include "app/ClassicPanelState.h"
#include "app/MainWindowServices.h"
#include "l10n/LanguageService.h"
#include "platform/NotificationCenter.h"
#include "store/ActiveSignCertStore.h"
#include "token/AuthenticationService.h"
#include "ui/main/ActivationWarning.h"
#include "ui/main/ClassicCertificateRow.h"
#include "ui/main/ClassicComponents.h"
#include "ui/main/ClassicControls.h"
#include "ui/main/ScreenParts.h"
#include "ui/main/ScreenSymbols.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace orvo
{

using CertificateDisplay::ListState;
using ClassicStyle::Color;
using ClassicStyle::Tint;

ClassicCertificatesScreen::ClassicCertificatesScreen(
    const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent)
    : QWidget(parent)
    , services_(services)
    , panel_(panel)
    , viewModel_(new CertificateListViewModel(services.tokenCertificates, services.virtualCertificates, this))
    , header_(new ClassicScreenHeader(QString::fromStdString(services.language.translate("Certificates")), this))
    , content_(screenContent(this, header_, 14))
{
    ScreenSymbols::ensureResources();
    connect(header_, &ClassicScreenHeader::back, &panel_, [this] { panel_.setRoute(ClassicRoute::home()); });

    auto* importButton = new ClassicPrimaryButton(this);
    importButton->setObjectName(QStringLiteral("importButton"));
    importButton->setTitle(QString::fromStdString(services.language.translate("Import Certificate")));
    importButton->setSymbol(ScreenSymbols::docBadgePlus);
    connect(importButton, &QAbstractButton::clicked, &panel_,
        [this] { panel_.setRoute(ClassicRoute::importCertificate()); });

    content_->addWidget(importButton);

    connect(viewModel_, &CertificateListViewModel::changed, this, &ClassicCertificatesScreen::refreshBlock);
    followCertificates(
        this, services_, [this] { refreshActive(); }, [this] { reload(); });
    // Draws a first block from the view model's state before any load; the first real load waits
    // for showEvent.
    refreshBlock();
}

void ClassicCertificatesScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only the first show loads; later shows keep the list, which followCertificates keeps
    // current.
    if (appeared_)
        return;
    appeared_ = true;
    reload();
}

void ClassicCertificatesScreen::reload()
{
    const std::optional<std::uint64_t> session = services_.authentication.currentSessionID();
    const std::optional<TokenInfo>& token = services_.authentication.currentToken();
    // Without both a session and a current token there is nothing to load, and the shown block
    // stays as it is.
    if (!session || !token)
        return;
    viewModel_->load(*session, token->label);
}

QList<ClassicCertificateRow*> ClassicCertificatesScreen::rows() const
{
    // Rows are found among the list's children, so the result is empty while a loading, error or
    // empty card is shown.
    return list_ ? list_->findChildren<ClassicCertificateRow*>() : QList<ClassicCertificateRow*> {};
}

void ClassicCertificatesScreen::refreshBlock()
{
    // The old block leaves the layout and is hidden at once, but deleteLater defers its
    // destruction to the event loop; block_ is a QPointer, so a block already destroyed reads as
    // null here.
    if (block_) {
        content_->removeWidget(block_);
        block_->hide();
        block_->deleteLater();
    }
    // Cleared first so that rows() and refreshActive find no rows unless the list case below sets
    // it again.
    list_ = nullptr;
    const auto tr
        = [this](std::string_view english) { return QString::fromStdString(services_.language.translate(english)); };
    const ListState state = CertificateDisplay::listState(
        viewModel_->isLoading(), viewModel_->errorMessage(), viewModel_->certificates().empty());
    switch (state) {
    case ListState::loading:
        block_ = makeLoadingCard(12, this);
        break;
    case ListState::error: {
        // The earlier list is not shown beside a failure.
        auto* card = new ClassicCard(this);
        card->setObjectName(QStringLiteral("errorCard"));
        auto* message
            = new TintedLabel(QString::fromStdString(*viewModel_->errorMessage()), Tint { Color::errorText }, card);
        message->setObjectName(QStringLiteral("errorText"));
        message->setFont(ClassicStyle::font(12));
        message->setWordWrap(true);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(message);
        block_ = card;
        break;
    }
    case ListState::empty:
        block_ = makeEmptyCard(tr("No certificates"), 12, this);
        break;
    case ListState::list:
        list_ = makeCertificateList(viewModel_->certificates(), services_.activeCertificate,
            ClassicCertificateRow::Ending::activeSwitch, services_.language, panel_, this);
        // A switch only requests a change; each row keeps its shown value until refreshActive
        // marks it from the store.
        for (ClassicCertificateRow* row : rows())
            connect(
                row, &ClassicCertificateRow::activeToggleRequested, this, [this, row](bool on) { toggle(*row, on); });
        block_ = list_;
        break;
    }
    // Index 0 puts the block above the import button, which was the only widget in the content
    // layout before it.
    content_->insertWidget(0, block_);
}

void ClassicCertificatesScreen::toggle(const ClassicCertificateRow& row, bool active)
{
    ActiveSignCertStore* store = services_.activeCertificate;
    // Without a store the request is dropped, and the row goes on showing its current value.
    if (!store)
        return;
    const CertificateInfo& certificate = row.certificate();
    // The store announces the change a turn later; every row follows then.
    // An expired certificate is made active only once the user was told.
    switchActiveCertificate(this, *store, certificate, active,
        (services_.clock ? *services_.clock : SessionClock::system()).now(), [this] { refreshActive(); });
}

void ClassicCertificatesScreen::refreshActive()
{
    // Marks every row from the store's current answer, not from what a switch asked for.
    markActive(rows(), *services_.activeCertificate);
}

} // namespace orvo

#include "moc_ClassicCertificatesScreen.cpp"
