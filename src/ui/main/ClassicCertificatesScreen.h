// The panel's certificates route: the token's certificates, then the active virtual tokens',
// each with a switch that marks it as the active signing certificate; a click opens its details,
// and a button leads to the import.
#pragma once

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace orvo
{

class CertificateListViewModel;
class ClassicCertificateRow;
class ClassicPanelState;
class ClassicRowList;
class ClassicScreenHeader;
struct MainWindowServices;

class ClassicCertificatesScreen : public QWidget
{
    Q_OBJECT
public:
    ClassicCertificatesScreen(const MainWindowServices& services, ClassicPanelState& panel, QWidget* parent = nullptr);

    CertificateListViewModel& viewModel() const { return *viewModel_; }
    ClassicScreenHeader* header() const { return header_; }
    // The block shown: "loadingCard", "errorCard", "emptyCard" or "certificateList".
    QWidget* stateBlock() const { return block_; }
    QList<ClassicCertificateRow*> rows() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void reload();
    void refreshBlock();
    void refreshActive();
    void toggle(const ClassicCertificateRow& row, bool active);

    const MainWindowServices& services_;
    ClassicPanelState& panel_;
    CertificateListViewModel* viewModel_;
    ClassicScreenHeader* header_;
    QVBoxLayout* content_;
    QPointer<QWidget> block_;
    ClassicRowList* list_ = nullptr;
    bool appeared_ = false;
};

} // namespace orvo
