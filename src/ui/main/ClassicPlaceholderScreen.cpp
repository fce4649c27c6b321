#include "ui/main/ClassicPlaceholderScreen.h"

#include "ui/main/ClassicComponents.h"

#include <QVBoxLayout>

namespace orvo
{

ClassicPlaceholderScreen::ClassicPlaceholderScreen(const QString& title, QWidget* parent)
    : QWidget(parent)
    , header_(new ClassicScreenHeader(title, this))
{
    connect(header_, &ClassicScreenHeader::back, this, &ClassicPlaceholderScreen::back);
    auto* card = new ClassicCard(this);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->addWidget(new ClassicSectionHeader(title, card));
    card->setMinimumHeight(96);

    auto* content = screenContent(this, header_, -1);
    content->addWidget(card);
}

} // namespace orvo

#include "moc_ClassicPlaceholderScreen.cpp"
