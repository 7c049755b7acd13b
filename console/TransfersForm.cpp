/*
 * Turns the FTP server's state into a live table of file transfers. TransferSnapshots walks the
 * server's control connections and makes a snapshot for each one busy with a download or upload of
 * a file. While the window is shown, a timer calls Refresh, which gives the snapshots from source_
 * (none when it is unset) and the window's own millisecond clock to a TransferList. ShowRows then
 * mirrors that list's rows into the tree widget by position, each row with a progress bar in its
 * Progress column.
 */
#include "TransfersForm.h"

#include "FtpServer.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QProgressBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace quill {

namespace {

// Column indices in display order; kColumnCount, last, is the number of columns.
enum Column { kVisitor, kFile, kDirection, kProgress, kBytes, kSpeed, kColumnCount };

QString StateText(const TransferRow& row)
{
    // A running row shows its smoothed speed (empty until one is known); an ended row shows how it
    // ended.
    switch (row.state) {
    case TransferState::Running:
        return SpeedText(row.speed);
    case TransferState::Complete:
        return QStringLiteral("complete");
    case TransferState::Stopped:
        return QStringLiteral("stopped");
    }
    return QString();
}

// The bar counts in kilobytes: a file of several gigabytes does not fit an int.
void ShowProgress(QProgressBar& bar, const TransferRow& row)
{
    const TransferSnapshot& t = row.transfer;
    if (t.total < 0) {
        // Uploads: how much is coming is not known; busy while running, full once ended.
        const int max = row.state == TransferState::Running ? 0 : 1;
        bar.setRange(0, max);
        bar.setValue(max);
        return;
    }
    // Kilobytes, at least 1: 5,000,000 bytes gives 4882, and a file under 1024 bytes gives 1,
    // since a range of 0 to 0 would show the busy bar.
    const int total = static_cast<int>(std::max<qint64>(1, t.total / 1024));
    // Bytes done are capped at the total; an empty file (total 0) counts as full.
    const int done = t.total > 0 ? static_cast<int>(std::min(t.done, t.total) / 1024) : total;
    bar.setRange(0, total);
    // Fills the bar once all bytes are done, even where the rounding leaves it short: a 500-byte
    // file gives done 0 of 1.
    bar.setValue(t.total > 0 && t.done >= t.total ? total : std::min(done, total));
}

} // namespace

std::vector<TransferSnapshot> TransferSnapshots(TFtpServer& server)
{
    std::vector<TransferSnapshot> transfers;
    for (int i = 0; i < server.ClientCount(); ++i) {
        TFtpCtrlSocket* client = server.Client(i);
        if (!client || client->FilePath.empty())
            continue; // no file: a listing, or no transfer yet
        const TFtpCmdKind kind = client->CurrentCommand;
        if (kind != ckRETR && kind != ckSTOR && kind != ckAPPE)
            continue;
        TransferSnapshot t;
        // The visitor's record and its data connection's serial: a new
        // connection is a new transfer, also for the same file.
        t.key = client->Name() + '/' + std::to_string(client->DataSerial());
        t.visitor = client->GetPeerAddr();
        t.file = client->FileArg.empty()
            ? QFileInfo(QString::fromStdString(client->FilePath)).fileName().toStdString()
            : client->FileArg;
        t.direction = kind == ckRETR ? TransferDirection::Download : TransferDirection::Upload;
        // A record without a data stream is reported ended, and ok unless its transfer was
        // aborted.
        t.running = client->DataStream != nullptr;
        t.ok = !client->TransferAborted;
        // Only running transfers read their position and size; an ended snapshot keeps done 0 and
        // total -1, and TransferList keeps the last running values for that row.
        if (t.running) {
            t.done = client->DataStream->Position();
            if (t.direction == TransferDirection::Download) {
                const QFileInfo file(QString::fromStdString(client->FilePath));
                // Downloads take the total from the file's size on disk, or -1 when the file is
                // gone; uploads always stay -1.
                t.total = file.exists() ? file.size() : -1;
            }
        }
        transfers.push_back(std::move(t));
    }
    return transfers;
}

TransfersForm::TransfersForm(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    // --- The window
    setObjectName(QStringLiteral("transfersForm"));
    setWindowTitle(Caption());
    resize(640, 220);

    // --- The table
    transferTable_ = new QTreeWidget(this);
    transferTable_->setObjectName(QStringLiteral("transferTable"));
    transferTable_->setColumnCount(kColumnCount);
    transferTable_->setHeaderLabels(
        { QStringLiteral("Visitor"), QStringLiteral("File"), QStringLiteral("Direction"),
            QStringLiteral("Progress"), QStringLiteral("Bytes"), QStringLiteral("Speed") });
    transferTable_->setRootIsDecorated(false);
    transferTable_->setUniformRowHeights(true);
    transferTable_->setSelectionMode(QAbstractItemView::NoSelection);
    transferTable_->setFocusPolicy(Qt::NoFocus);
    // Every column fits its contents except File, which takes the spare width, and Progress, fixed
    // at 120 pixels for the bar.
    transferTable_->header()->setStretchLastSection(false);
    transferTable_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    transferTable_->header()->setSectionResizeMode(kFile, QHeaderView::Stretch);
    transferTable_->header()->setSectionResizeMode(kProgress, QHeaderView::Fixed);
    transferTable_->header()->resizeSection(kProgress, 120);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(transferTable_);

    // --- Updates: only while the window is shown
    clock_.start();
    // clock_ started once above gives the steady milliseconds TransferList needs; time spent
    // hidden still counts, so rows that had lingered long enough go at the next show.
    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, &TransfersForm::Refresh);
}

void TransfersForm::ShowForward()
{
    show();
    raise();
    activateWindow();
}

void TransfersForm::Refresh()
{
    // An empty snapshot, when no source is set, ends every running row.
    list_.Update(source_ ? source_() : std::vector<TransferSnapshot>(), clock_.elapsed());
    ShowRows();
}

void TransfersForm::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    Refresh(); // what happened while hidden shows at once
    // Started after the first refresh so the table is current before the first tick.
    timer_.start();
}

void TransfersForm::hideEvent(QHideEvent* event)
{
    // Stopped so the server is not polled while nobody sees the table.
    timer_.stop();
    QWidget::hideEvent(event);
}

void TransfersForm::ShowRows()
{
    const auto& rows = list_.Rows();
    // Rows keep their order, so the items are reused in place.
    while (transferTable_->topLevelItemCount() > static_cast<int>(rows.size()))
        delete transferTable_->takeTopLevelItem(transferTable_->topLevelItemCount() - 1);
    // New items go at the end, each with its own progress bar widget.
    while (transferTable_->topLevelItemCount() < static_cast<int>(rows.size())) {
        auto* item = new QTreeWidgetItem(transferTable_);
        auto* bar = new QProgressBar(transferTable_);
        bar->setTextVisible(true);
        // Keeps the bar about one text line high, so rows stay uniform and compact.
        bar->setMaximumHeight(transferTable_->fontMetrics().height() + 4);
        transferTable_->setItemWidget(item, kProgress, bar);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TransferRow& row = rows[i];
        QTreeWidgetItem* item = transferTable_->topLevelItem(static_cast<int>(i));
        item->setText(kVisitor, QString::fromStdString(row.transfer.visitor));
        item->setText(kFile, QString::fromStdString(row.transfer.file));
        item->setToolTip(kFile, QString::fromStdString(row.transfer.file));
        item->setText(kDirection,
            row.transfer.direction == TransferDirection::Download ? QStringLiteral("Download")
                                                                  : QStringLiteral("Upload"));
        item->setText(kBytes, ProgressText(row.transfer));
        item->setText(kSpeed, StateText(row));
        // The cast fails when an item has no bar, and that row's progress is then left alone.
        if (auto* bar = qobject_cast<QProgressBar*>(transferTable_->itemWidget(item, kProgress)))
            ShowProgress(*bar, row);
    }
}

} // namespace quill
