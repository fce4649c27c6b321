// The certificates of one token session beside the details of the selected one; a double click
// or "View Details" opens the detail window.
#pragma once

#include "app/CertificateListViewModel.h"
#include "core/Models.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class QListWidget;
class QStackedWidget;
class QHBoxLayout;

namespace orvo
{

class NotificationCenter;

// One list row: status seal, common name, issuer and expiry line, day badge.
class CertificateListRow : public QWidget
{
    Q_OBJECT
public:
    CertificateListRow(const CertificateInfo& certificate, TimePoint now, QWidget* parent = nullptr);
};

// The right pane for the selected certificate.
class CertificateDetailPanel : public QWidget
{
    Q_OBJECT
public:
    CertificateDetailPanel(const CertificateInfo& certificate, TimePoint now, QWidget* parent = nullptr);
};

class CertificateListView : public QWidget
{
    Q_OBJECT
public:
    enum class State { loading, error, empty, list };
    using Now = std::function<TimePoint()>;

    // Loads on showing and on every "CertificatesUpdated".
    CertificateListView(std::uint64_t sessionID, std::string tokenID,
        CertificateListViewModel::TokenCertificates tokens, CertificateListViewModel::VirtualCertificates virtuals,
        NotificationCenter& notifications, Now now = {}, QWidget* parent = nullptr);

    State state() const { return state_; }
    CertificateListViewModel& viewModel() { return *viewModel_; }
    const std::optional<CertificateInfo>& selectedCertificate() const { return selected_; }
    QListWidget* list() const { return list_; }
    // "View Details" of a row, as its context menu does it.
    void viewDetails(int row);
    // "Copy Subject" of a row.
    void copySubject(int row);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void redraw();
    void showDetail();
    void select(int row);

    std::uint64_t sessionID_;
    std::string tokenID_;
    CertificateListViewModel* viewModel_;
    Now now_;
    State state_ = State::empty;
    std::optional<CertificateInfo> selected_;
    QStackedWidget* pages_;
    QWidget* listPage_;
    QListWidget* list_;
    QPointer<QWidget> detail_;
    QHBoxLayout* listLayout_;
    QWidget* loadingPage_;
    QWidget* errorPage_;
    QWidget* emptyPage_;
};

} // namespace orvo
