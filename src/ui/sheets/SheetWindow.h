// The window host of the sheets: settings, the certificate list, change PIN, import and the
// virtual-token manager, each in a window-modal dialog that its close button, a dismiss and the
// virtual-token manager's close end.
#pragma once

#include "app/MainWindowServices.h"
#include "app/MenuSheetType.h"

#include <QDialog>
#include <QPointer>
#include <functional>

namespace orvo
{

// The virtual-token manager built for a title and its close callback.
using VirtualTokenViewFactory = std::function<QWidget*(const QString& title, std::function<void()> onClose)>;

class SheetWindow : public QDialog
{
    Q_OBJECT
public:
    SheetWindow(MenuSheetType sheet, MainWindowServices services, VirtualTokenViewFactory virtualTokenView = {},
        QWidget* parent = nullptr);

    MenuSheetType sheet() const { return sheet_; }
    // The current content under the title bar.
    QWidget* content() const { return content_; }

private:
    void showCertificatesContent();

    MenuSheetType sheet_;
    MainWindowServices services_;
    QPointer<QWidget> content_;
    QWidget* body_ = nullptr;
    std::optional<std::uint64_t> shownSession_;
    bool certificatesShown_ = false;
};

// Opens the sheet in a window-modal dialog over `parent` (application-modal without one).
SheetWindow* showSheet(MenuSheetType sheet, MainWindowServices services, QWidget* parent = nullptr,
    VirtualTokenViewFactory virtualTokenView = {});

} // namespace orvo
