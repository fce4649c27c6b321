// The window host of the sheets: settings, the certificate list, change PIN, import and the
// virtual-token manager, each in a window-modal dialog that its close button, a dismiss and the
// virtual-token manager's close end; never Return or Escape.
#pragma once

#include "app/MainWindowServices.h"
#include "app/MenuSheetType.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QVBoxLayout;

namespace orvo
{

class SheetWindow : public QDialog
{
    Q_OBJECT
public:
    // The virtual-token case shows `services.virtualTokenScreen`, the manager the composition
    // root builds; its own close ends this window.
    SheetWindow(MenuSheetType sheet, MainWindowServices services, QWidget* parent = nullptr);

    MenuSheetType sheet() const { return sheet_; }
    // The current content under the title bar.
    QWidget* content() const { return content_; }

protected:
    // Return and Escape never end the window nor press a button: only the close button and the
    // manager's close do, so nothing typed is lost to a stray key.
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void addTitleBar(QVBoxLayout& outer);
    // No button of the window takes Return for itself.
    void keepButtonsFromReturn();
    void showCertificatesContent();
    // The title bar and the no-token message in the language chosen now.
    void retranslate();

    MenuSheetType sheet_;
    MainWindowServices services_;
    QPointer<QWidget> content_;
    QWidget* body_ = nullptr;
    QLabel* heading_ = nullptr;
    std::optional<std::uint64_t> shownSession_;
    bool certificatesShown_ = false;
};

// Opens the sheet in a window-modal dialog over `parent` (application-modal without one).
SheetWindow* showSheet(MenuSheetType sheet, MainWindowServices services, QWidget* parent = nullptr);

} // namespace orvo
