#include "support/output_lane.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/stop.h"

namespace support {
namespace {

using ::testing::ElementsAre;

// A reader that takes nothing while it is held: the first write waits inside the writer, as on
// a full pipe, until the test lets it go. Everything written is kept in order.
class HeldReader {
  public:
    OutputLane::Writer writer() {
        return [this](std::string_view text) {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            written_.emplace_back(text);
            return error_;
        };
    }
    // Waits until `n` writes have begun: the lane's thread is inside the writer.
    void wait_for_writes(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_ >= n; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    void fail_with(int error) {
        const std::lock_guard lock(mutex_);
        error_ = error;
    }
    std::vector<std::string> written() {
        const std::lock_guard lock(mutex_);
        return written_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = true;
    int entered_ = 0;
    int error_ = 0;
    std::vector<std::string> written_;
};

bool never() {
    return false;
}

// A lagging reader sees the frame being written and then only the newest: frames that waited
// are replaced, not queued.
TEST(OutputLaneTest, FramesWaitingForASlowReaderAreReplacedByTheNewest) {
    HeldReader reader;
    OutputLane lane(reader.writer(), {});
    lane.frame("frame 1");
    reader.wait_for_writes(1);
    EXPECT_FALSE(lane.frame_waiting()) << "the frame being written waits no more";
    for (int k = 2; k <= 50; ++k) {
        lane.frame("frame " + std::to_string(k));
    }
    EXPECT_TRUE(lane.frame_waiting());
    reader.release();
    ASSERT_TRUE(lane.drain(never));
    EXPECT_FALSE(lane.frame_waiting());
    EXPECT_THAT(reader.written(), ElementsAre("frame 1", "frame 50"));
    EXPECT_EQ(lane.counts().frames_replaced, 48u);
}

// A frame replaces only a frame at the end of the queue: a line queued after it keeps both in
// their order.
TEST(OutputLaneTest, AFrameNeverReplacesWhatCameAfterIt) {
    HeldReader reader;
    OutputLane lane(reader.writer(), {});
    lane.line("first\n");
    reader.wait_for_writes(1);
    lane.frame("\rpoint 1");
    ASSERT_TRUE(lane.line("\n"));
    lane.frame("\rpoint 2");
    lane.frame("\rpoint 3");
    reader.release();
    ASSERT_TRUE(lane.drain(never));
    EXPECT_THAT(reader.written(), ElementsAre("first\n", "\rpoint 1", "\n", "\rpoint 3"));
}

// Droppable lines past the byte limit are dropped and counted; the loop never waits.
TEST(OutputLaneTest, LinesPastTheByteLimitAreDroppedAndCounted) {
    HeldReader reader;
    OutputLane lane(reader.writer(), {.max_bytes = 20, .max_rows = 100});
    lane.line("being written\n");
    reader.wait_for_writes(1);
    std::vector<bool> taken;
    for (int k = 0; k < 6; ++k) {
        taken.push_back(lane.line("line " + std::to_string(k) + "\n"));  // 7 bytes each
    }
    EXPECT_THAT(taken, ElementsAre(true, true, false, false, false, false));
    EXPECT_EQ(lane.counts().lines_dropped, 4u);
    reader.release();
    ASSERT_TRUE(lane.drain(never));
    EXPECT_THAT(reader.written(), ElementsAre("being written\n", "line 0\n", "line 1\n"));
}

// Rows are never dropped: past the limit they are refused, and the counts say how many wait
// unwritten (the one inside the writer among them). Once the reader takes them, all come out
// in order.
TEST(OutputLaneTest, RowsPastTheLimitAreRefusedNeverDropped) {
    const struct {
        const char* what = "";
        LaneLimits limits;
        int taken_while_held = 0;  // beside the row inside the writer
    } cases[] = {
        {"by rows", {.max_bytes = 1000, .max_rows = 3}, 3},
        {"by bytes", {.max_bytes = 12, .max_rows = 100}, 2},
    };
    for (const auto& c : cases) {
        HeldReader reader;
        OutputLane lane(reader.writer(), c.limits);
        ASSERT_TRUE(lane.row("row 0\n"));
        reader.wait_for_writes(1);
        int k = 1;
        while (lane.row("row " + std::to_string(k) + "\n")) {
            ++k;
            ASSERT_LT(k, 1000) << c.what << ": the queue is not bounded";
        }
        EXPECT_EQ(k - 1, c.taken_while_held) << c.what;
        EXPECT_EQ(lane.counts().rows_unwritten(), static_cast<std::uint64_t>(k)) << c.what;
        reader.release();
        ASSERT_TRUE(lane.drain(never)) << c.what;
        std::vector<std::string> expected;
        for (int j = 0; j < k; ++j) {
            expected.push_back("row " + std::to_string(j) + "\n");
        }
        EXPECT_EQ(reader.written(), expected) << c.what;
        EXPECT_EQ(lane.counts().rows_unwritten(), 0u) << c.what;
        EXPECT_TRUE(lane.row("after\n")) << c.what << ": room again once written";
    }
}

// A failed write ends the lane: the error is kept, rows are refused, a drain says so, and what
// waited stays counted as not written.
TEST(OutputLaneTest, AFailedWriteIsKeptAndRefusesFurtherRows) {
    HeldReader reader;
    OutputLane lane(reader.writer(), {});
    reader.fail_with(EPIPE);
    ASSERT_TRUE(lane.row("row 0\n"));
    reader.wait_for_writes(1);
    ASSERT_TRUE(lane.row("row 1\n"));
    reader.release();
    EXPECT_FALSE(lane.drain(never));
    const LaneCounts counts = lane.counts();
    EXPECT_EQ(counts.error, EPIPE);
    EXPECT_EQ(counts.rows_unwritten(), 2u);
    EXPECT_FALSE(lane.row("row 2\n"));
}

// A drain stops waiting when asked to, while the writer is stuck.
TEST(OutputLaneTest, ADrainGivesUpWhenAsked) {
    HeldReader reader;
    OutputLane lane(reader.writer(), {});
    ASSERT_TRUE(lane.row("stuck\n"));
    reader.wait_for_writes(1);
    int asked = 0;
    EXPECT_FALSE(lane.drain([&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
    reader.release();
    EXPECT_TRUE(lane.drain(never));
}

// After a stop, the end of a lane whose writer never comes back does not wait for it: the
// thread stays behind in its write and the caller goes on to end the process.
TEST(OutputLaneDeathTest, AfterAStopTheEndLeavesAStuckWriterBehind) {
    EXPECT_EXIT(
        {
            auto reader = std::make_unique<HeldReader>();  // never released
            {
                OutputLane lane(reader->writer(), {});
                (void)lane.row("stuck\n");
                (void)lane.row("waiting\n");
                reader->wait_for_writes(1);
                detail::request_stop(StopKind::terminate);
            }
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

// An abandoned lane's end waits for nothing, stop or not: what waited is dropped, and the
// thread stuck in its write stays behind.
TEST(OutputLaneDeathTest, AnAbandonedLaneEndsWithoutWaitingForItsReader) {
    EXPECT_EXIT(
        {
            auto reader = std::make_unique<HeldReader>();  // never released
            {
                OutputLane lane(reader->writer(), {});
                (void)lane.row("stuck\n");
                (void)lane.row("waiting\n");
                reader->wait_for_writes(1);
                lane.abandon();
                if (lane.counts().rows_unwritten() != 2) {
                    std::_Exit(1);
                }
            }
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace support
