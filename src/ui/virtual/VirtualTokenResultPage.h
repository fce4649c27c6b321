// The request just generated, as Base64 text in a scrolling box, with "Copy CSR" and "Done".
#pragma once

#include "ui/virtual/VirtualTokenPage.h"

#include <QWidget>
#include <memory>
#include <string_view>

namespace Ui
{
class VirtualTokenResultPage;
}

namespace orvo
{
class VirtualTokenResultPage : public VirtualTokenPage
{
    Q_OBJECT
public:
    VirtualTokenResultPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);
    ~VirtualTokenResultPage() override;

    // The screen's controls as its form lays them out (ui_VirtualTokenResultPage.h declares them).
    const Ui::VirtualTokenResultPage& form() const { return *ui_; }

signals:
    void done();

private:
    void refresh();
    void copy();

    std::unique_ptr<Ui::VirtualTokenResultPage> ui_;
};

} // namespace orvo
