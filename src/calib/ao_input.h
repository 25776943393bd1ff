// Operator input: the thread that reads standard input, prompts for a raw AO value and
// validates it; the queue that carries accepted values to the loop; and the loop's step that
// writes them into the AO items and sets the output relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/line_reader.h"
#include "ulvlibsh/allocation.h"

namespace quimbrel::calib {

/// Shown when the operator has pressed Enter on an empty line.
inline constexpr std::string_view AO_PROMPT = "AO raw value: ";
/// Shown when the answer to the prompt is not a raw value.
inline constexpr std::string_view AO_REJECTED = "bad value, ignored\n";
/// How long the table stands still after AO_REJECTED, so that the operator can read it before
/// the loop's clear wipes it.
inline constexpr std::chrono::milliseconds REJECT_HOLD{1500};

/// Waits while AO_REJECTED stays on the screen.
using RejectHold = std::function<void()>;

/// The program's hold: REJECT_HOLD.
void hold_rejection();

/// The raw value in `text`: white space (any Unicode white space) trimmed at both ends, then an
/// optional single "+" or "-" and one or more ASCII digits, within -32768 to 32767. Anything
/// else gives nothing.
std::optional<std::int16_t> parse_ao(std::string_view text);

/// The longest line that operator input keeps, line feed included: far more than any value
/// needs. A longer line is read to its end and dropped, as is a line that is not UTF-8.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{64} * 1024;

/// The rules by which the input thread reads the operator's lines (see support::read_line).
inline constexpr support::LineRules OPERATOR_LINES{.max_bytes = MAX_LINE_BYTES};

namespace detail {
// What the two ends of the queue share.
struct AoQueueState {
    std::mutex mutex;
    std::deque<std::int16_t> values;
    bool sender_alive = true;
};
}  // namespace detail

/// The sending end of the queue; once it is gone, the receiver sees the queue disconnected
/// when drained.
class AoRequestSender {
  public:
    explicit AoRequestSender(std::shared_ptr<detail::AoQueueState> state) noexcept
        : state_(std::move(state)) {}
    AoRequestSender(AoRequestSender&&) noexcept = default;
    AoRequestSender& operator=(AoRequestSender&&) = delete;
    ~AoRequestSender();

    /// Queues `value` without waiting.
    void send(std::int16_t value);

  private:
    std::shared_ptr<detail::AoQueueState> state_;
};

/// Why nothing was received.
enum class ReceiveFailure {
    empty,         // nothing waiting; the sender is still there
    disconnected,  // nothing waiting, and the sender is gone: nothing can come any more
};

/// The receiving end of the queue.
class AoRequestReceiver {
  public:
    explicit AoRequestReceiver(std::shared_ptr<detail::AoQueueState> state) noexcept
        : state_(std::move(state)) {}

    /// The oldest waiting value, without waiting for one.
    std::expected<std::int16_t, ReceiveFailure> try_receive();

  private:
    std::shared_ptr<detail::AoQueueState> state_;
};

/// A new, empty, unbounded first-in-first-out queue of raw AO values: one sender, one
/// receiver.
std::pair<AoRequestSender, AoRequestReceiver> make_ao_requests();

/// Set by the input thread while the operator enters a value; the loop pauses while it reads
/// true. Stores are sequentially consistent.
using InputActive = std::shared_ptr<std::atomic<bool>>;

/// The input thread's body. Reads `in` line by line; after an empty (or white-space) line it
/// sets `input_active`, writes the prompt to `out`, reads the answer and either sends the value
/// or writes the rejection and keeps the flag set through `reject_hold`, then clears
/// `input_active`. A line that is not text (not UTF-8, or too long) counts as text that is not
/// a value: dropped before the prompt, rejected as the answer. Returns at the end of the input
/// or at a failed read, which it logs once. A failed write to `out` is a fatal error of this
/// thread, with `input_active` left set.
void input_thread_body(std::shared_ptr<std::FILE> in, std::shared_ptr<std::FILE> out,
                       AoRequestSender sender, InputActive input_active,
                       const RejectHold& reject_hold = hold_rejection);

/// Writes every value waiting in `requests`, in order: into each of the first `ao_count` items
/// of `ao`, then the byte 1 into `set_output_relay`. Returns when the queue is empty or
/// disconnected. `before_write`, when given, runs once before the first write.
void apply_ao_requests(AoRequestReceiver& requests, std::span<const ulvlibsh::LibShItem* const> ao,
                       std::size_t ao_count, const ulvlibsh::LibShItem& set_output_relay,
                       const std::function<void()>& before_write = {});

}  // namespace quimbrel::calib
