#include "src/calib/ao_input.h"

#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "src/calib/display.h"
#include "ulvlibsh/value.h"

namespace quimbrel::calib {

using support::LineRead;
using support::ReadFailure;

std::optional<std::int16_t> parse_ao(std::string_view text) {
    const auto value = ulvlibsh::parse_raw_count(base::utf8::trim_white_space(text));
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

AoRequestSender::~AoRequestSender() {
    if (state_) {  // not moved from
        const std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
    }
}

void AoRequestSender::send(std::int16_t value) {
    const std::lock_guard lock(state_->mutex);
    state_->values.push_back(value);
}

std::expected<std::int16_t, ReceiveFailure> AoRequestReceiver::try_receive() {
    const std::lock_guard lock(state_->mutex);
    if (state_->values.empty()) {
        return std::unexpected(state_->sender_alive ? ReceiveFailure::empty
                                                    : ReceiveFailure::disconnected);
    }
    const std::int16_t value = state_->values.front();
    state_->values.pop_front();
    return value;
}

std::pair<AoRequestSender, AoRequestReceiver> make_ao_requests() {
    auto state = std::make_shared<detail::AoQueueState>();
    return {AoRequestSender(state), AoRequestReceiver(state)};
}

void hold_rejection() {
    std::this_thread::sleep_for(REJECT_HOLD);
}

namespace {

// The end of operator input, said once: from now on no AO value can be set.
void log_input_end(const LineRead& read) {
    base::log::Logger& log = base::log::target("quimbrel::calib");
    if (read) {
        QLOG_INFO(log, "standard input has ended: AO values can no longer be set");
    } else {
        QLOG_INFO(log, "reading standard input failed: {}: AO values can no longer be set",
                  base::os_error_text(read.error().code));
    }
}

// A line that is not text at all (not UTF-8, or too long) is read and dropped like any text
// that is not a value; only a failed read ends the input.
bool not_text(const LineRead& read) {
    return !read && read.error().kind != ReadFailure::os_error;
}

}  // namespace

// The thread holds its own shares of its streams and of the flag for as long as it runs.
// NOLINTBEGIN(performance-unnecessary-value-param)
void input_thread_body(std::shared_ptr<std::FILE> in, std::shared_ptr<std::FILE> out,
                       AoRequestSender sender, InputActive input_active,
                       const RejectHold& reject_hold) {
    // NOLINTEND(performance-unnecessary-value-param)
    for (;;) {
        const LineRead opener = support::read_line(in.get(), OPERATOR_LINES);
        if (not_text(opener)) {
            continue;
        }
        if (!opener || !*opener) {
            log_input_end(opener);
            return;
        }
        // Only Enter on an empty line opens the prompt; anything typed before it is dropped.
        if (!base::utf8::trim_white_space(**opener).empty()) {
            continue;
        }
        input_active->store(true);
        write_out(out.get(), AO_PROMPT);
        (void)flush_out(out.get());  // the operator can answer all the same

        const LineRead answer = support::read_line(in.get(), OPERATOR_LINES);
        std::optional<std::int16_t> value;
        if (answer && *answer) {
            value = parse_ao(**answer);
        }
        if (value) {
            // Sent before the flag falls, so that the loop's next cycle finds it.
            sender.send(*value);
        } else if ((answer && *answer) || not_text(answer)) {
            write_out(out.get(), AO_REJECTED);
            // The table stands still a little longer, so that the message can be read.
            if (reject_hold) {
                reject_hold();
            }
        }
        // An answer that never came (the input ended, or the read failed) closes the prompt
        // without a message; the next read ends the thread.
        input_active->store(false);
    }
}

void apply_ao_requests(AoRequestReceiver& requests, std::span<const ulvlibsh::LibShItem* const> ao,
                       std::size_t ao_count, const ulvlibsh::LibShItem& set_output_relay,
                       const std::function<void()>& before_write) {
    if (ao_count > ao.size()) {
        base::panic(
            fmt::format("{} AO channels to write, but the list holds {}", ao_count, ao.size()));
    }
    bool checked = false;
    for (;;) {
        const auto value = requests.try_receive();
        if (!value) {
            return;
        }
        if (before_write && !checked) {
            before_write();
            checked = true;
        }
        for (std::size_t i = 0; i < ao_count; ++i) {
            ao[i]->write_short(*value);
        }
        set_output_relay.write_byte(1);
    }
}

}  // namespace quimbrel::calib
