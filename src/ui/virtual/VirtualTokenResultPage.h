// The request just generated, as Base64 text in a scrolling box, with "Copy CSR" and "Done".
#pragma once

#include "ui/virtual/VirtualTokenPage.h"

#include <QWidget>
#include <string_view>

namespace Ui
{
class VirtualTokenResultPage;
}

namespace orvo
{

class VirtualTokenResultPage : public VirtualTokenFormPage<Ui::VirtualTokenResultPage>
{
    Q_OBJECT
public:
    VirtualTokenResultPage(VirtualTokenViewModel& viewModel, LanguageService& language, QWidget* parent = nullptr);

signals:
    void done();

private:
    void refresh();
    void copy();
};

} // namespace orvo
