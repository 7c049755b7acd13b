#include "TransferList.h"

#include <algorithm>

namespace quill {

namespace {

// Each new interval's speed counts half: steady enough to read at four
// updates a second, quick enough to follow a real change.
constexpr double kSpeedWeight = 0.5;

void End(TransferRow& row, TransferState state, qint64 nowMs)
{
    row.state = state;
    row.speed = 0;
    row.endedAt = nowMs;
}

} // namespace

void TransferList::Update(const std::vector<TransferSnapshot>& snapshot, qint64 nowMs)
{
    std::vector<bool> seen(rows_.size(), false);
    for (const TransferSnapshot& t : snapshot) {
        auto row = std::find_if(
            rows_.begin(), rows_.end(), [&](const TransferRow& r) { return r.transfer.key == t.key; });
        if (row == rows_.end()) {
            // One that ended before it was ever seen running is not shown.
            if (t.running)
                rows_.push_back({ t, TransferState::Running, 0, nowMs, 0 });
            continue;
        }
        seen[static_cast<std::size_t>(row - rows_.begin())] = true;
        if (row->state != TransferState::Running)
            continue;
        if (!t.running) {
            // The stream is gone by now: a transfer that went to its end has
            // done all of it.
            if (t.ok && row->transfer.total >= 0)
                row->transfer.done = row->transfer.total;
            End(*row, t.ok ? TransferState::Complete : TransferState::Stopped, nowMs);
            continue;
        }
        const qint64 elapsed = nowMs - row->seenAt;
        if (elapsed > 0) {
            const double now = static_cast<double>(std::max<qint64>(0, t.done - row->transfer.done)) * 1000.0
                / static_cast<double>(elapsed);
            row->speed = row->speed > 0 ? kSpeedWeight * now + (1 - kSpeedWeight) * row->speed : now;
            row->seenAt = nowMs;
        }
        row->transfer = t;
    }

    // A visitor gone with its record: what it had done is all there is.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        TransferRow& row = rows_[i];
        if (!seen[i] && row.state == TransferState::Running) {
            const bool whole = row.transfer.total < 0 || row.transfer.done >= row.transfer.total;
            End(row, whole ? TransferState::Complete : TransferState::Stopped, nowMs);
        }
    }
    std::erase_if(rows_, [&](const TransferRow& r) {
        return r.state != TransferState::Running && nowMs - r.endedAt >= lingerMs_;
    });
}

QString ByteText(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    const char* units[] = { "KB", "MB", "GB", "TB" };
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString ProgressText(const TransferSnapshot& transfer)
{
    if (transfer.total < 0)
        return ByteText(transfer.done);
    return QStringLiteral("%1 of %2").arg(ByteText(transfer.done), ByteText(transfer.total));
}

QString SpeedText(double bytesPerSecond)
{
    if (bytesPerSecond <= 0)
        return QString();
    return ByteText(static_cast<qint64>(bytesPerSecond)) + QStringLiteral("/s");
}

} // namespace quill
