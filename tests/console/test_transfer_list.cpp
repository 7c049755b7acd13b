// The transfers window's list, fed snapshots by hand on a made-up clock:
// rows in order, speed, how an ended transfer is shown and when it goes.
#include "TransferList.h"

#include <gtest/gtest.h>

using namespace quill;

namespace {

TransferSnapshot Download(const std::string& key, qint64 done, qint64 total = 1000000)
{
    return { key, "192.0.2.7", key + ".bin", TransferDirection::Download, done, total, true, true };
}

TransferSnapshot Ended(const std::string& key, bool ok)
{
    TransferSnapshot t = Download(key, 0);
    t.running = false;
    t.ok = ok;
    return t;
}

} // namespace

TEST(TransferList, RowsFollowTheSnapshotsAndMeasureSpeed)
{
    TransferList list(4000);
    list.Update({ Download("a", 0) }, 0);
    list.Update({ Download("a", 100000), Download("b", 10) }, 500);
    ASSERT_EQ(list.Rows().size(), 2u);
    EXPECT_EQ(list.Rows()[0].transfer.key, "a"); // in the order first seen
    EXPECT_EQ(list.Rows()[0].transfer.done, 100000);
    EXPECT_DOUBLE_EQ(list.Rows()[0].speed, 200000.0); // 100000 bytes in half a second
    EXPECT_DOUBLE_EQ(list.Rows()[1].speed, 0.0); // one sample: not known yet
    // Later intervals are blended with what came before.
    list.Update({ Download("a", 100000), Download("b", 10) }, 1000);
    EXPECT_DOUBLE_EQ(list.Rows()[0].speed, 100000.0);
    // The same clock twice measures nothing.
    list.Update({ Download("a", 100000), Download("b", 10) }, 1000);
    EXPECT_DOUBLE_EQ(list.Rows()[0].speed, 100000.0);
}

TEST(TransferList, EndedTransfersShowHowTheyWentThenLeave)
{
    struct Case {
        const char* name;
        std::vector<TransferSnapshot> after; // the snapshot once it ended
        qint64 doneBefore;
        TransferState state;
        qint64 doneShown;
    };
    const Case cases[] = {
        { "went to its end", { Ended("a", true) }, 700000, TransferState::Complete, 1000000 },
        { "aborted", { Ended("a", false) }, 700000, TransferState::Stopped, 700000 },
        { "visitor gone halfway", {}, 700000, TransferState::Stopped, 700000 },
        { "visitor gone at the end", {}, 1000000, TransferState::Complete, 1000000 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferList list(4000);
        list.Update({ Download("a", c.doneBefore) }, 0);
        list.Update(c.after, 250);
        ASSERT_EQ(list.Rows().size(), 1u);
        EXPECT_EQ(list.Rows()[0].state, c.state);
        EXPECT_EQ(list.Rows()[0].transfer.done, c.doneShown);
        EXPECT_DOUBLE_EQ(list.Rows()[0].speed, 0.0);
        list.Update(c.after, 4249);
        EXPECT_EQ(list.Rows().size(), 1u); // still lingering
        list.Update(c.after, 4250);
        EXPECT_TRUE(list.Rows().empty());
        // The visitor's record may go on showing the ended transfer: it is not listed again.
        list.Update(c.after, 5000);
        EXPECT_TRUE(list.Rows().empty());
    }
}

TEST(TransferList, ATransferAlreadyEndedWhenFirstSeenIsNotListed)
{
    TransferList list;
    list.Update({ Ended("quick", true) }, 0);
    EXPECT_TRUE(list.Rows().empty());
}

TEST(TransferList, Texts)
{
    EXPECT_EQ(ByteText(0), "0 B");
    EXPECT_EQ(ByteText(1023), "1023 B");
    EXPECT_EQ(ByteText(1536), "1.5 KB");
    EXPECT_EQ(ByteText(3 * 1024 * 1024), "3.0 MB");
    EXPECT_EQ(ByteText(qint64(5) << 40), "5.0 TB");
    EXPECT_EQ(ProgressText(Download("a", 1024, 4096)), "1.0 KB of 4.0 KB");
    TransferSnapshot upload = Download("u", 2048, -1);
    upload.direction = TransferDirection::Upload;
    EXPECT_EQ(ProgressText(upload), "2.0 KB");
    EXPECT_EQ(SpeedText(0), "");
    EXPECT_EQ(SpeedText(2.5 * 1024 * 1024), "2.5 MB/s");
}
