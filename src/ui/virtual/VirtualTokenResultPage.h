// The request just generated, as Base64 text in a scrolling box, with "Copy CSR" and "Done".
#pragma once

#include "ui/virtual/VirtualTokenPage.h"

#include <QWidget>
#include <memory>
#include <string_view>

class QPlainTextEdit;

namespace Ui
{
class VirtualTokenResultPage;
}

namespace orvo
{

class VirtualTokenButton;

class VirtualTokenResultPage : public VirtualTokenPage
{
    Q_OBJECT
public:
    VirtualTokenResultPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);
    ~VirtualTokenResultPage() override;

    QPlainTextEdit* requestText() const;
    VirtualTokenButton* copyButton() const;
    VirtualTokenButton* doneButton() const;

signals:
    void done();

private:
    void refresh();
    void copy();

    std::unique_ptr<Ui::VirtualTokenResultPage> ui_;
};

} // namespace orvo
