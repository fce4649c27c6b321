#include "ui/shell/BrowserTrustNotice.h"

#include "app/BrowserTrustControl.h"
#include "core/Log.h"
#include "l10n/LanguageService.h"
#include "ui/shell/QuestionDialog.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <chrono>

namespace orvo::BrowserTrustNotice
{

namespace
{

// Centres the notice on the window, but keeps its frame whole on that window's screen, its title
// bar in reach, even over a short window at the screen's edge.
void placeOver(QWidget& box, const QWidget& window)
{
    // A frame the window manager has not put around the notice yet is added later around where its
    // content stands (X11's static gravity): a usual title bar and border stand in for it until then.
    constexpr int assumedTitleBar = 32;
    constexpr int assumedBorder = 4;
    const bool framed = box.frameGeometry().size() != box.size();
    const QSize frame
        = framed ? box.frameGeometry().size() : box.size() + QSize(2 * assumedBorder, assumedTitleBar + assumedBorder);
    QPoint topLeft = window.frameGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2);
    if (const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
        topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
    }
    if (framed)
        box.move(topLeft);
    else
        box.setGeometry(QRect(topLeft + QPoint(assumedBorder, assumedTitleBar), box.size()));
}

// Shows the notice over its window, placed and with the keyboard.
void present(QMessageBox& box)
{
    box.show();
    if (const QWidget* window = box.parentWidget(); window && window->isVisible())
        placeOver(box, *window);
    box.raise();
    box.activateWindow();
}

// Holds the notice back until its window has its place and the keyboard. Shown with the window, the
// notice is placed before the window is (on Wayland it opens apart, in the screen's corner), and
// the keyboard the desktop then gives the new window leaves the notice. A window the desktop never
// activates gets the notice after a moment all the same.
class ShowOnceActive : public QObject
{
public:
    static constexpr std::chrono::milliseconds longestWait { 1500 };

    ShowOnceActive(QWidget& window, QMessageBox& box)
        : QObject(&box)
        , window_(&window)
        , box_(box)
    {
        window.installEventFilter(this);
        QTimer::singleShot(longestWait, this, &ShowOnceActive::show);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Once the activation has been handled: the window's own reaction to it comes first.
        if (watched == window_ && event->type() == QEvent::WindowActivate)
            QTimer::singleShot(0, this, &ShowOnceActive::show);
        return false;
    }

private:
    void show()
    {
        if (shown_)
            return;
        shown_ = true;
        if (window_)
            window_->removeEventFilter(this);
        present(box_);
        deleteLater();
    }

    QPointer<QWidget> window_;
    QMessageBox& box_;
    bool shown_ = false;
};

} // namespace

void offerOnce(QWidget* parent)
{
    if (BrowserTrustControl::offered())
        return;
    // One offer at a time: a start from the menu while it waits brings it forward again.
    static QPointer<QMessageBox> waiting;
    if (waiting) {
        waiting->raise();
        waiting->activateWindow();
        return;
    }

    QMessageBox* box
        = ask({ .name = "browserTrustNotice",
                  .actName = "trustButton",
                  .keepName = "notNowButton",
                  .title = LanguageService::text("Trust in browsers"),
                  .text = LanguageService::text(
                      "Bank pages reach the agent over https://localhost. Add the agent's local authority to "
                      "your browsers (Chromium and Firefox) so that they connect without a certificate "
                      "warning? It can vouch for localhost only, and you can remove it in the settings."),
                  .actTitle = LanguageService::text("Trust in browsers"),
                  .keepTitle = LanguageService::text("Not now"),
                  .actIsDefault = true,
                  .blocksParent = false,
                  .showNow = false },
            parent, [window = QPointer<QWidget>(parent)](bool trusted) {
                if (!trusted)
                    return;
                // Outlives the notice; gone once it has answered.
                auto* control = new BrowserTrustControl(QCoreApplication::instance());
                QObject::connect(control, &BrowserTrustControl::changed, control, [control, window] {
                    if (control->isBusy())
                        return;
                    // What was done, said the way the settings screen says it.
                    QString text;
                    if (control->errorMessage()) {
                        Log::debug("⚠️ Browser trust:", *control->errorMessage());
                        text = QString::fromStdString(*control->errorMessage());
                    } else {
                        QStringList names;
                        for (const auto& browser : control->trustedIn())
                            names << QString::fromStdString(browser);
                        text = names.isEmpty()
                            ? LanguageService::text("Not trusted in any browser")
                            : LanguageService::text("Trusted in: %1").arg(names.join(QStringLiteral(", ")));
                    }
                    // Over the window the offer stood over, as the offer was.
                    QWidget* over = window && window->isVisible() ? window.data() : nullptr;
                    present(*ask({ .name = "browserTrustDone",
                                     .actName = "okButton",
                                     .title = LanguageService::text("Trust in browsers"),
                                     .text = text,
                                     .actTitle = LanguageService::text("OK"),
                                     .blocksParent = false,
                                     .showNow = false },
                        over));
                    control->deleteLater();
                });
                control->trust();
            });
    // Asked once, whatever the answer, but only once answered by one of its buttons (Escape presses
    // "Not now"): a notice closed otherwise (the agent quit, the session ended, its close button)
    // comes again. The settings screen keeps both actions.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [] { BrowserTrustControl::markOffered(); });
    waiting = box;
    Log::debug("🔐", "Offering to let the browsers trust the agent");
    QWidget* window = box->parentWidget();
    if (window && window->isVisible() && !window->isActiveWindow())
        new ShowOnceActive(*window, *box);
    else
        present(*box);
}

} // namespace orvo::BrowserTrustNotice
