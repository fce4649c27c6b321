#include "app/ConsentDialogController.h"

#include <QCoro/QCoroSignal>
#include <QPushButton>

namespace orvo
{

ConsentDialogController::ConsentDialogController(QObject* parent)
    : QObject(parent)
{
}

ConsentDialogController::~ConsentDialogController()
{
    delete window_;
}

QCoro::Task<bool> ConsentDialogController::askConsent(ConsentRequest request)
{
    QPointer<ConsentDialogController> self(this);
    while (self && busy_)
        co_await qCoro(this, &ConsentDialogController::answered);
    if (!self)
        co_return false;
    busy_ = true;

    const QString origin = QString::fromStdString(request.origin);
    const QString text = request.kind == ConsentRequest::Kind::identify
        ? tr("The page %1 asks to read your token serial numbers, certificates and the computer's network "
             "addresses.")
              .arg(origin)
        : tr("The page %1 asks to perform \"%2\" on your computer.")
              .arg(origin, QString::fromStdString(request.action));
    auto* box = new QMessageBox(QMessageBox::Question, tr("Allow this page?"), text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* allow = box->addButton(tr("Allow"), QMessageBox::AcceptRole);
    allow->setObjectName("allowButton");
    QPushButton* deny = box->addButton(tr("Deny"), QMessageBox::RejectRole);
    deny->setObjectName("denyButton");
    box->setDefaultButton(deny);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    window_ = box;
    bool allowed = false;
    connect(box, &QMessageBox::buttonClicked, box,
        [&allowed, allow](QAbstractButton* clicked) { allowed = clicked == allow; });
    QPointer<QMessageBox> guard(box);
    box->open();
    emit dialogShown(box);
    // Closing the window counts as "Deny".
    co_await qCoro(box, &QObject::destroyed);
    if (!self)
        co_return false;
    busy_ = false;
    emit answered();
    co_return allowed;
}

} // namespace orvo
