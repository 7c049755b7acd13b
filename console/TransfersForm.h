// The transfers window: one row per running transfer (the visitor, the file,
// which way, bytes done of all, speed, a progress bar), read from the server
// a few times a second while the window is shown. An ended transfer stays a
// few seconds with its outcome, then leaves. Not modal; made once at start-up.
#pragma once

#include "TransferList.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

class QTreeWidget;

namespace quill {

class TFtpServer;

// The transfers the server's registry shows now: for each visitor whose
// last transfer command is a download or an upload of a file, its stream's
// position and the file's size, or that it has ended and how.
std::vector<TransferSnapshot> TransferSnapshots(TFtpServer& server);

class TransfersForm : public QWidget {
public:
    explicit TransfersForm(QWidget* parent = nullptr);

    static QString Caption() { return QStringLiteral("Transfers"); }
    // How often the list is read while the window is shown.
    static constexpr int kRefreshMs = 250;

    // Where the transfers come from; nothing is listed without one.
    void SetSource(std::function<std::vector<TransferSnapshot>()> source) { source_ = std::move(source); }
    // Shows the window, or brings it forward when it is already shown.
    void ShowForward();
    // Reads the source once and shows the result (the timer calls it).
    void Refresh();

    const TransferList& List() const { return list_; }
    QTreeWidget& Table() { return *transferTable_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void ShowRows();

    std::function<std::vector<TransferSnapshot>()> source_;
    TransferList list_;
    QTreeWidget* transferTable_ = nullptr;
    QTimer timer_;
    QElapsedTimer clock_;
};

} // namespace quill
