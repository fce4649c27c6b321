// The dark palette a dark desktop gives the application, for the windows built while it lives.
#pragma once

#include <QApplication>
#include <QColor>
#include <QPalette>

namespace orvo::test
{

// While an object built with `on` lives, the application uses the dark palette. Destroying it sets
// a default-constructed `QPalette`, not the palette that was there before.
struct DarkPalette {
    explicit DarkPalette(bool on)
        : on(on)
    {
        // With `on` false nothing changes, so one test body can run both light and dark.
        if (on)
            QApplication::setPalette(palette());
    }
    ~DarkPalette()
    {
        if (on)
            QApplication::setPalette(QPalette());
    }
    // Not copyable, so the palette is reset by only one destructor.
    DarkPalette(const DarkPalette&) = delete;
    DarkPalette& operator=(const DarkPalette&) = delete;

    // Only the roles listed get a colour; the others keep `QPalette`'s defaults.
    static QPalette palette()
    {
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(30, 30, 32));
        dark.setColor(QPalette::Base, QColor(44, 44, 46));
        dark.setColor(QPalette::AlternateBase, QColor(54, 54, 56));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Text, Qt::white);
        dark.setColor(QPalette::Button, QColor(58, 58, 60));
        dark.setColor(QPalette::ButtonText, Qt::white);
        dark.setColor(QPalette::Highlight, QColor(10, 132, 255));
        dark.setColor(QPalette::HighlightedText, Qt::white);
        dark.setColor(QPalette::PlaceholderText, QColor(152, 152, 157));
        dark.setColor(QPalette::Mid, QColor(84, 84, 88));
        return dark;
    }

    bool on;
};

} // namespace orvo::test
