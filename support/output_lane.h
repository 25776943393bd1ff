// Output written off the main thread: a tool's loop hands its text to a lane, and a thread of
// the lane's own writes it to standard output (or wherever the lane's writer goes). The loop
// never waits on the reader: a terminal that stops reading (Ctrl+S, a frozen ssh session) or a
// pipe that nobody reads holds up only the lane's thread.
//
// Three kinds of text, each with its rule for a reader that lags:
// - a frame (a watch screen, a progress line redrawn in place) replaces the frame that still
//   waits at the end of the queue: a lagging reader sees fewer frames, never old ones;
// - a line that may be dropped (progress) is queued while the queue holds less than its limit,
//   and counted as dropped otherwise;
// - a row that must not be lost (a recording) is queued while the queue holds fewer rows than
//   its limit, and refused otherwise, so that the caller can end the run and say so.
//
// The descriptor itself stays as it is (no O_NONBLOCK: standard output shares its file
// description with the shell and the other programs of the pipeline).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace support {

/// How long finish() waits for a reader after a stop: well inside the stop deadline.
inline constexpr std::chrono::milliseconds STOP_GRACE{500};

/// A lane's limits: how much may wait before lines are dropped and rows refused.
struct LaneLimits {
    /// Bytes of text that may wait; a droppable line past them is dropped, and so is a row
    /// (refused) unless it is the only one waiting.
    std::size_t max_bytes = std::size_t{4} << 20;
    /// Rows that may wait; a row past them is refused.
    std::size_t max_rows = 4096;
};

/// What a lane has done so far.
struct LaneCounts {
    std::uint64_t rows_taken = 0;    // rows queued
    std::uint64_t rows_written = 0;  // rows the writer took whole
    std::uint64_t frames_replaced = 0;
    std::uint64_t lines_dropped = 0;
    int error = 0;  // the first write's OS error code, 0 while none failed

    /// Rows queued and not yet written whole (the one being written among them).
    std::uint64_t rows_unwritten() const noexcept { return rows_taken - rows_written; }
};

/// A queue of text and the thread that writes it.
class OutputLane {
  public:
    /// Writes all of its text, waiting as long as it takes; returns 0 or the OS error code.
    using Writer = std::function<int(std::string_view)>;

    /// A lane onto standard output (support::write_stdout).
    OutputLane();
    /// A lane onto `writer`, with `limits`. The thread starts here; when it cannot be started,
    /// the lane writes on the caller's thread instead (and may then wait).
    OutputLane(Writer writer, LaneLimits limits);
    OutputLane(const OutputLane&) = delete;
    OutputLane& operator=(const OutputLane&) = delete;
    /// finish(), unless abandoned; a thread still stuck in a write then stays behind, detached, and
    /// ends with its write or with the process (it touches nothing of the caller's).
    ~OutputLane();

    /// Queues a frame: it replaces the frame that waits at the end of the queue, if any.
    void frame(std::string text);
    /// True while a frame waits at the end of the queue: a caller may skip making the next
    /// one, which would only replace it.
    bool frame_waiting() const;
    /// Queues a line that may be dropped; false when it was dropped (the queue is full).
    bool line(std::string text);
    /// Queues a row that must be written; false, and nothing queued, when `max_rows` wait
    /// already or a write has failed.
    bool row(std::string text);

    /// Waits until everything queued is written (true), or a write failed, or `give_up` (asked
    /// at least every 20 ms) says to stop waiting (false).
    bool drain(const std::function<bool()>& give_up);

    /// Waits until everything queued is written (true), a write failed, or STOP_GRACE has
    /// passed since a stop request was first seen here (false): a reader that takes the last
    /// frame or rows gets them, one that does not holds the end up less than the stop deadline.
    bool finish();

    /// Drops everything still queued and gives up on the reader: the lane's end waits for
    /// nothing more (a run that ends because its output stalled).
    void abandon();

    /// The counts so far.
    LaneCounts counts() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace support
