// The application's main window: one face at a time (login, full panel, guest panel), rebuilt
// on each change of face and of language, styled by the user's appearance choice, 420 pixels
// wide and as tall as its face allows on the screen.
#pragma once

#include "app/ClassicRootState.h"
#include "app/MainWindowServices.h"
#include "app/WindowActivation.h"
#include "ui/main/ClassicStyle.h"

#include <QMainWindow>
#include <QPointer>
#include <string>

namespace orvo
{

class ClassicMainWindow : public QMainWindow, public WindowActivation
{
    Q_OBJECT
public:
    explicit ClassicMainWindow(MainWindowServices services, QWidget* parent = nullptr);
    ~ClassicMainWindow() override;

    // Shown, not minimised, raised and active; a dialog shown over it, unanswered, gets the
    // keyboard instead.
    void activate() override;

    ClassicRootState& rootState() { return rootState_; }
    ClassicRootState::Face face() const { return face_; }
    // The face on screen (login view or panel view).
    QWidget* faceWidget() const { return faceWidget_; }
    ClassicStyle::Theme theme() const { return theme_; }
    // The panel put aside when a wrong signing PIN ended the login, with whatever its form holds;
    // it comes back when the same token logs in again. Null when there is none.
    QWidget* keptPanel() const { return keptPanel_; }

protected:
    bool event(QEvent* event) override;

private:
    // Title bar and borders a window manager usually adds, until the real frame is known.
    static constexpr int assumedFrameHeight = 32;

    void buildFace(ClassicRootState::Face face);
    void applyAppearance();
    void fitToContent();
    void dropKeptPanel();
    // The newest dialog shown over the window, or null.
    QWidget* waitingQuestion() const;
    // The token of the login: its serial number and label.
    std::string loggedInToken() const;

    MainWindowServices services_;
    ClassicRootState rootState_;
    ClassicRootState::Face face_;
    QPointer<QWidget> faceWidget_;
    QPointer<QWidget> keptPanel_;
    std::string keptToken_;
    // The login that the kept panel belonged to was ended by a wrong signing PIN.
    bool keptForEndedLogin_ = false;
    ClassicStyle::Theme theme_ = ClassicStyle::Theme::light;
};

} // namespace orvo
