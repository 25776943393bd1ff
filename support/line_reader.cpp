/*
 * Reads lines a byte at a time under a length bound and, for standard input, ahead of need on a
 * detached thread. That thread turns the results of read_line into a queue in Shared, and next()
 * takes them out under the same mutex, waking at intervals to look at the stop request.
 */
#include "support/line_reader.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "support/typed_input.h"

namespace support {

LineRead read_line(std::FILE* in, const LineRules& rules) {
    std::string line;
    bool too_long = false;
    for (;;) {
        int error = 0;
        const int c = next_input_byte(in, error);
        if (c == EOF) {
            if (error != 0) {
                return std::unexpected(ReadError{ReadFailure::os_error, error});
            }
            break;  // the end of the input
        }
        // The test comes before the byte is stored, so the line feed counts: with max_bytes 5,
        // "1234\n" fits and "12345\n" fails at its line feed. The swap gives the memory back,
        // which clear() need not do.
        if (!too_long && line.size() == rules.max_bytes) {
            // Read on to the line's end without keeping any of it.
            too_long = true;
            std::string().swap(line);
        }
        if (!too_long) {
            line.push_back(static_cast<char>(c));
        }
        if (c == '\n') {
            break;
        }
    }
    // This must come before the empty test: a dropped line is empty too and would pass for the end
    // of the input.
    if (too_long) {
        return std::unexpected(ReadError{ReadFailure::too_long});
    }
    if (line.empty()) {
        return std::optional<std::string>();
    }
    if (rules.utf8_only && !base::utf8::is_valid(line)) {
        return std::unexpected(ReadError{ReadFailure::invalid_utf8});
    }
    return std::optional<std::string>(std::move(line));
}

// Owned by the thread and by TypedLines together, so the detached thread can outlive the object.
struct TypedLines::Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::expected<std::string, ReadFailure>> lines;
    bool ended = false;
};

TypedLines::TypedLines(LineRules rules, std::function<bool()> stop_requested)
    : shared_(std::make_shared<Shared>()), stop_requested_(std::move(stop_requested)) {
    std::thread([shared = shared_, rules] {
        for (;;) {
            LineRead read = read_line(stdin, rules);
            if (!read && read.error().kind == ReadFailure::os_error) {
                break;
            }
            if (read && !*read) {
                break;
            }
            std::expected<std::string, ReadFailure> line =
                read ? std::expected<std::string, ReadFailure>(std::move(**read))
                     : std::unexpected(read.error().kind);
            if (line) {
                if (!line->empty() && line->back() == '\n') {
                    line->pop_back();
                }
                if (!line->empty() && line->back() == '\r') {
                    line->pop_back();
                }
            }
            // Locked only after the blocking read, so next() can get the mutex while the thread
            // waits for input.
            const std::lock_guard lock(shared->mutex);
            shared->lines.push_back(std::move(line));
            shared->ready.notify_all();
        }
        const std::lock_guard lock(shared->mutex);
        shared->ended = true;
        shared->ready.notify_all();
    }).detach();
}

std::optional<std::expected<std::string, ReadFailure>> TypedLines::next() {
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        // Queued lines go first: they are still handed out after the input has ended or a stop was
        // requested.
        if (!shared_->lines.empty()) {
            auto line = std::move(shared_->lines.front());
            shared_->lines.pop_front();
            return line;
        }
        if (shared_->ended || (stop_requested_ && stop_requested_())) {
            return std::nullopt;
        }
        // A stop request is a flag, not an event: look at it again soon.
        shared_->ready.wait_for(lock, std::chrono::milliseconds(20));
    }
}

}  // namespace support
