/*
 * Builds the manual request form on the shared form page base. The constructor labels the ten
 * subject fields (second argument true on eight of them, false on the two identifiers) and wires
 * the generate button. draft() and setDraft() move text between the fields and a Draft through
 * field(), which maps each Draft member pointer to its widget. Pressing generate snapshots the
 * form into a Draft and starts a coroutine on the view model. refresh, handed to follow, mirrors
 * the view model's busy flag and error into the button and banner. created is emitted only when
 * the view model reports success and the page still exists.
 */
#include "ui/virtual/VirtualTokenCreatePage.h"

#include "app/VirtualTokenViewModel.h"
#include "l10n/LanguageService.h"
#include "ui/virtual/VirtualTokenParts.h"
#include "ui_VirtualTokenCreatePage.h"

#include <QPointer>

namespace orvo
{

namespace Style = VirtualTokenStyle;
using Draft = VirtualTokenService::Draft;

namespace
{

QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

VirtualTokenCreatePage::VirtualTokenCreatePage(
    VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent)
    : VirtualTokenFormPage(viewModel, language, parent)
{
    ui_->commonNameField->setLabel(text("Full name (CN)"), true);
    ui_->organisationField->setLabel(text("Organisation"), true);
    ui_->organisationUnitField->setLabel(text("Organisation unit"), true);
    ui_->countryField->setLabel(text("Country"), true);
    ui_->regionField->setLabel(text("Region"), true);
    ui_->cityField->setLabel(text("City"), true);
    ui_->emailField->setLabel(text("Email"), true);
    ui_->streetField->setLabel(text("Street"), true);
    // These two labels are fixed strings rather than translated through text(), and they pass
    // false where the other eight pass true.
    ui_->innField->setLabel(QStringLiteral("ИНН (uzINN)"), false);
    ui_->pinflField->setLabel(QStringLiteral("ПИНФЛ (uzPINFL)"), false);

    ui_->generateButton->setSymbol(Style::Symbol::docBadgeGearshape);
    ui_->generateButton->setTitle(text("Generate CSR"));
    connect(ui_->generateButton, &QAbstractButton::clicked, this, &VirtualTokenCreatePage::generate);

    follow([this] { refresh(); });
}

QWidget* VirtualTokenCreatePage::firstFocus() const
{
    return ui_->commonNameField;
}

// A linear search over ten pairs that returns nullptr for a member not listed. draft() and
// setDraft() dereference the result without a check, so every member they loop over must have an
// entry here.
VirtualTokenField* VirtualTokenCreatePage::field(std::string Draft::*member) const
{
    const std::pair<std::string Draft::*, VirtualTokenField*> fields[] = {
        { &Draft::commonName, ui_->commonNameField },
        { &Draft::street, ui_->streetField },
        { &Draft::locality, ui_->cityField },
        { &Draft::state, ui_->regionField },
        { &Draft::country, ui_->countryField },
        { &Draft::email, ui_->emailField },
        { &Draft::organisation, ui_->organisationField },
        { &Draft::organisationUnit, ui_->organisationUnitField },
        { &Draft::uzINN, ui_->innField },
        { &Draft::uzPINFL, ui_->pinflField },
    };
    for (const auto& [bound, widget] : fields) {
        if (bound == member)
            return widget;
    }
    return nullptr;
}

Draft VirtualTokenCreatePage::draft() const
{
    Draft draft;
    // Same ten members as the table in field(); the order only decides which field is read first.
    for (auto member : { &Draft::commonName, &Draft::street, &Draft::locality, &Draft::state, &Draft::country,
             &Draft::email, &Draft::organisation, &Draft::organisationUnit, &Draft::uzINN, &Draft::uzPINFL })
        draft.*member = field(member)->text().toStdString();
    return draft;
}

void VirtualTokenCreatePage::setDraft(const Draft& draft)
{
    for (auto member : { &Draft::commonName, &Draft::street, &Draft::locality, &Draft::state, &Draft::country,
             &Draft::email, &Draft::organisation, &Draft::organisationUnit, &Draft::uzINN, &Draft::uzPINFL })
        field(member)->setText(fromStd(draft.*member));
}

void VirtualTokenCreatePage::refresh()
{
    ui_->errorBanner->showMessage(vm_.errorMessage());
    ui_->generateButton->setLoading(vm_.isBusy());
    // Disabling while the view model is busy keeps a second press from starting another create on
    // top of the first.
    ui_->generateButton->setEnabled(!vm_.isBusy());
}

void VirtualTokenCreatePage::generate()
{
    // draft() is read now and passed by value, so edits made while the request runs do not change
    // what is sent.
    [[maybe_unused]] auto running = runCreate(draft());
}

QCoro::Task<> VirtualTokenCreatePage::runCreate(Draft draft)
{
    // The page can be destroyed while the create is awaited; the QPointer turns null then, and
    // emitting through a dead this is avoided.
    QPointer<VirtualTokenCreatePage> self(this);
    auto creating = vm_.create(std::move(draft));
    const bool ok = co_await std::move(creating);
    if (self && ok)
        emit created();
}

} // namespace orvo

#include "moc_VirtualTokenCreatePage.cpp"
