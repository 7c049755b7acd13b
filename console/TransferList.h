// What the transfers window lists, apart from any widget: it is fed a
// snapshot of the running transfers a few times a second, works out each
// one's speed, keeps a transfer that has ended for a few seconds so the user
// sees how it went, then drops it.
#pragma once

#include <QString>
#include <QtGlobal>

#include <string>
#include <vector>

namespace quill {

// How long an ended transfer stays in the list.
inline constexpr qint64 kFinishedLingerMs = 4000;

enum class TransferDirection { Download, Upload };
enum class TransferState { Running, Complete, Stopped };

// One transfer as the server's registry shows it at one moment.
struct TransferSnapshot {
    std::string key; // stays the same for as long as this one transfer lasts
    std::string visitor; // the visitor's address
    std::string file; // the file as the visitor named it
    TransferDirection direction = TransferDirection::Download;
    qint64 done = 0; // bytes read from or written to the file so far
    qint64 total = -1; // the file's size; -1 when not known (uploads)
    bool running = true; // false: the visitor's record still shows this transfer, ended
    bool ok = true; // when ended: it went to its end
};

struct TransferRow {
    TransferSnapshot transfer;
    TransferState state = TransferState::Running;
    double speed = 0; // bytes per second, smoothed; 0 until a second sample
    qint64 seenAt = 0; // the clock at the last sample
    qint64 endedAt = 0; // the clock when it was found ended
};

class TransferList {
public:
    explicit TransferList(qint64 lingerMs = kFinishedLingerMs)
        : lingerMs_(lingerMs)
    {
    }

    // Takes the transfers the registry shows at `nowMs` (a steady clock in
    // milliseconds). A known transfer missing from them, or shown ended, is
    // marked ended; ended ones go once they have lingered.
    void Update(const std::vector<TransferSnapshot>& snapshot, qint64 nowMs);

    // In the order the transfers were first seen.
    const std::vector<TransferRow>& Rows() const { return rows_; }

private:
    qint64 lingerMs_;
    std::vector<TransferRow> rows_;
};

// "812 B", "14.2 KB", "3.0 MB", "1.2 GB" (units of 1024).
QString ByteText(qint64 bytes);
// "3.0 MB of 12.5 MB", or just the bytes done when the total is not known.
QString ProgressText(const TransferSnapshot& transfer);
// "1.2 MB/s"; empty while not known.
QString SpeedText(double bytesPerSecond);

} // namespace quill
