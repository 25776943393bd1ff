/*
 * Carries text from a caller to a writer through a queue that one background thread empties.
 * frame, line and row each apply their own rule under the shared mutex before they push; run takes
 * entries from the front and calls the writer with the mutex released, so callers are not held up
 * by a slow write. `work` wakes that thread and `progress` wakes a drain. The first write error is
 * kept in the counts and empties the queue. If no thread could be started, the same calls write
 * directly.
 */
#include "support/output_lane.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/thread.h"
#include "support/console.h"
#include "support/stop.h"

namespace support {
namespace {

// The longest wait between two looks at a drain's `give_up`.
constexpr std::chrono::milliseconds DRAIN_POLL{20};

enum class Kind : std::uint8_t { frame, line, row };

struct Entry {
    std::string text;
    Kind kind = Kind::line;
};

}  // namespace

// Everything the thread and the caller share; the thread holds it too, so that a thread left
// behind in a write outlives the lane safely.
struct OutputLane::Shared {
    Writer writer;
    LaneLimits limits;

    std::mutex mutex;
    std::condition_variable work;      // something queued, or closing
    std::condition_variable progress;  // a write ended
    std::deque<Entry> queue;
    std::size_t bytes = 0;   // of the text queued
    std::size_t rows = 0;    // rows queued
    bool writing = false;    // the thread is inside the writer
    bool closing = false;    // the lane is gone: the thread ends after its write
    bool abandoned = false;  // nothing queued is wanted any more
    LaneCounts counts;
    std::optional<std::thread> thread;

    // Under the lock: what a finished write of `entry` changes.
    void written(const Entry& entry, int error) {
        if (entry.kind == Kind::row && error == 0) {
            ++counts.rows_written;
        }
        if (error != 0 && counts.error == 0) {
            counts.error = error;
            // Nothing more can go: what waits is dropped, its rows stay counted as unwritten.
            queue.clear();
            bytes = 0;
            rows = 0;
        }
    }

    // Without a thread the caller writes at once.
    void write_here(const Entry& entry) {
        // After an error the writer is not called again; the old code is passed on so that a row
        // is not counted as written.
        const int error = counts.error == 0 ? writer(entry.text) : counts.error;
        written(entry, error);
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return !queue.empty() || closing; });
            if (queue.empty()) {
                return;
            }
            Entry entry = std::move(queue.front());
            queue.pop_front();
            // The entry leaves the totals before its write starts, so the limits measure only what
            // waits, and a frame already being written can no longer be replaced.
            bytes -= entry.text.size();
            rows -= entry.kind == Kind::row ? 1u : 0u;
            writing = true;
            lock.unlock();
            const int error = writer(entry.text);
            lock.lock();
            writing = false;
            written(entry, error);
            progress.notify_all();
        }
    }

    void push(Entry entry) {
        bytes += entry.text.size();
        rows += entry.kind == Kind::row ? 1u : 0u;
        queue.push_back(std::move(entry));
        work.notify_one();
    }
};

OutputLane::OutputLane()
    : OutputLane([](std::string_view text) { return write_stdout(text); }, {}) {}

OutputLane::OutputLane(Writer writer, LaneLimits limits) : shared_(std::make_shared<Shared>()) {
    shared_->writer = std::move(writer);
    shared_->limits = limits;
    // The writer and limits are set before the thread starts because run calls the writer without
    // the lock. run never touches `thread`, which is assigned only afterwards.
    auto thread = base::spawn_thread(std::string("output"), [shared = shared_] { shared->run(); });
    if (thread) {
        shared_->thread = std::move(*thread);
    }
}

OutputLane::~OutputLane() {
    // finish must come before the queue is cleared below, or text still waiting for a working
    // reader would be lost.
    const bool done = !shared_->abandoned && finish();
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    shared_->queue.clear();
    shared_->work.notify_one();
    // Read under the lock together with setting `closing`: if the thread is not in the writer now,
    // it will find the queue empty and return, so the join is short.
    const bool stuck = !done && shared_->writing;
    lock.unlock();
    if (!shared_->thread) {
        return;
    }
    // One of the two must happen, since destroying a std::thread that is still joinable terminates
    // the process.
    if (stuck) {
        shared_->thread->detach();
    } else {
        shared_->thread->join();
    }
}

void OutputLane::frame(std::string text) {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->thread) {
        shared_->write_here({std::move(text), Kind::frame});
        return;
    }
    if (!shared_->queue.empty() && shared_->queue.back().kind == Kind::frame) {
        Entry& waiting = shared_->queue.back();
        // Computed before the move, while text.size() is still valid: with 30 bytes waiting, a
        // 14-byte frame in place of a 10-byte one leaves 34. Frames are not held to max_bytes, but
        // their bytes count against later lines and rows.
        shared_->bytes = shared_->bytes - waiting.text.size() + text.size();
        waiting.text = std::move(text);
        ++shared_->counts.frames_replaced;
        return;
    }
    shared_->push({std::move(text), Kind::frame});
}

bool OutputLane::frame_waiting() const {
    const std::lock_guard lock(shared_->mutex);
    return !shared_->queue.empty() && shared_->queue.back().kind == Kind::frame;
}

bool OutputLane::line(std::string text) {
    const std::lock_guard lock(shared_->mutex);
    if (!shared_->thread) {
        shared_->write_here({std::move(text), Kind::line});
        return true;
    }
    // With max_bytes 20 and 7-byte lines, two fit (14) and the third would make 21. A line longer
    // than the limit is dropped even when the queue is empty.
    if (shared_->bytes + text.size() > shared_->limits.max_bytes) {
        ++shared_->counts.lines_dropped;
        return false;
    }
    shared_->push({std::move(text), Kind::line});
    return true;
}

bool OutputLane::row(std::string text) {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->counts.error != 0) {
        return false;
    }
    if (!shared_->thread) {
        ++shared_->counts.rows_taken;
        shared_->write_here({std::move(text), Kind::row});
        return true;
    }
    // The byte limit applies only while another row waits, so an oversized row can still get
    // through. With max_bytes 12 and 6-byte rows, the second makes exactly 12 and is taken; the
    // third would make 18.
    const bool full =
        shared_->rows >= shared_->limits.max_rows ||
        (shared_->rows > 0 && shared_->bytes + text.size() > shared_->limits.max_bytes);
    if (full) {
        return false;
    }
    ++shared_->counts.rows_taken;
    shared_->push({std::move(text), Kind::row});
    return true;
}

bool OutputLane::drain(const std::function<bool()>& give_up) {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        // Tested before the empty queue, because a failed write also empties it and would
        // otherwise pass for success.
        if (shared_->counts.error != 0) {
            return false;
        }
        if (shared_->queue.empty() && !shared_->writing) {
            return true;
        }
        // Called with the mutex held, so `give_up` must not call the lane's own methods, which
        // lock it again.
        if (give_up()) {
            return false;
        }
        shared_->progress.wait_for(lock, DRAIN_POLL);
    }
}

void OutputLane::abandon() {
    const std::lock_guard lock(shared_->mutex);
    shared_->abandoned = true;
    // rows_taken is left alone, so the dropped rows still show up in rows_unwritten().
    shared_->queue.clear();
    shared_->bytes = 0;
    shared_->rows = 0;
}

bool OutputLane::finish() {
    std::optional<std::chrono::steady_clock::time_point> stop_seen;
    return drain([&stop_seen] {
        if (!stop_requested()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!stop_seen) {
            stop_seen = now;
        }
        return now - *stop_seen >= STOP_GRACE;
    });
}

LaneCounts OutputLane::counts() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->counts;
}

}  // namespace support
