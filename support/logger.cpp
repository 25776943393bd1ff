/*
 * Sets logging up once and carries records from spdlog to the terminal and the log file. log_init
 * settles filter, offset and colour, then install_logger builds both sinks and hands them to
 * base::log. In each sink, under its own lock, the formatter lays a record out as a run of
 * elements, and write_record supplies the callback that takes them and returns false to stop. The
 * terminal sink gathers elements in a buffer; the file sink writes each at once and remembers
 * whether the file ends mid-line. The file sink's failures are reported through the terminal sink.
 */
#include "support/logger.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/build_settings.h"
#include "base/os_error.h"
#include "base/output_file.h"
#include "base/panic.h"
#include "base/thread.h"
#include "support/local_time.h"
#include "support/panic_report.h"

namespace support {

// The match is exact and case-sensitive: "warn" gives WARN, while "WARN", "off" and an empty value
// fall through to DEBUG.
base::log::Level terminal_filter(const char* value) {
    using base::log::Level;
    // Absent gives "debug". Text that is not valid UTF-8 matches no row, so it gives DEBUG too.
    const std::string_view text = value != nullptr ? std::string_view(value) : "debug";
    if (text == "trace") {
        return Level::trace;
    }
    if (text == "info") {
        return Level::info;
    }
    if (text == "warn") {
        return Level::warn;
    }
    if (text == "error") {
        return Level::error;
    }
    return Level::debug;
}

std::string log_file_path() {
    return std::string(base::build::ulvane_root()) + "/log/quimbrel.log";
}

// The lock is held for the whole set-up, so a second caller waits and then finds it done. `done`
// is set only at the end: after a failure to open the log file, a later call tries again from the
// start.
quimbrel::Result<> log_init() {
    static std::mutex mutex;
    static bool done = false;
    std::lock_guard lock(mutex);
    if (done) {
        return {};
    }
    const base::log::Level terminal =
        terminal_filter(std::getenv(std::string(LOG_LEVEL_VARIABLE).c_str()));
    // Taken once and kept by both sinks, so stamps do not follow a daylight-saving change while
    // the program runs.
    const std::chrono::seconds offset = logging::local_offset(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    const logging::Colour colour =
        logging::choose_colour(logging::colour_environment(), enable_stderr_escapes);
    if (auto installed = logging::install_logger(terminal, colour, log_file_path(), offset);
        !installed) {
        return installed;
    }
    install_panic_report();
    done = true;
    return {};
}

namespace logging {
namespace {

using base::log::Level;

// 93,599 seconds; offset_in_range accepts this value itself on either side of zero and refuses
// 93,600.
constexpr std::chrono::seconds MAX_OFFSET =
    std::chrono::hours(25) + std::chrono::minutes(59) + std::chrono::seconds(59);

}  // namespace

Instant system_now() noexcept {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool offset_in_range(std::chrono::seconds offset) noexcept {
    return offset >= -MAX_OFFSET && offset <= MAX_OFFSET;
}

std::chrono::seconds local_offset(std::chrono::sys_seconds now) {
    const auto offset = local_offset_at(now);
    if (!offset || !offset_in_range(*offset)) {
        base::panic("setting time offset to local should never fail");
    }
    return *offset;
}

// The offset is added before the date is split off, so the date can change: 23:30:00.123456789 UTC
// with an offset of 3600 s gives 00:30:00.123456 on the next day.
std::string time_stamp(Instant utc, std::chrono::seconds offset) {
    using namespace std::chrono;
    // Flooring cuts the fraction off; it never carries into the next second.
    const auto local = floor<microseconds>(utc + offset);
    // Floor, not truncation, keeps the time of day from 0 up to 24 hours for moments before 1970
    // as well.
    const auto day = floor<days>(local);
    const year_month_day date(day);
    const hh_mm_ss<microseconds> time(local - day);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count(),
                       time.subseconds().count());
}

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a level is added.
std::string_view level_text(Level level) noexcept {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
        case Level::off:
            break;
    }
    return "OFF";
}

std::string_view level_ansi_colour(Level level) noexcept {
    switch (level) {
        case Level::error:
            return "\x1b[31m";
        case Level::warn:
            return "\x1b[33m";
        case Level::info:
            return "\x1b[34m";
        case Level::debug:
            return "\x1b[36m";
        case Level::trace:
        case Level::off:
            break;
    }
    return "\x1b[37m";
}

// The text fields are views into `msg`, so the result must not outlive it. The thread number is
// that of the caller, so this has to run on the thread that logs the record.
RecordFields fields_of(const spdlog::details::log_msg& msg) {
    return RecordFields{base::log::from_spdlog(msg.level),
                        std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                        std::string_view(msg.payload.data(), msg.payload.size()),
                        msg.source.filename,
                        msg.source.line,
                        base::current_thread_number()};
}

std::string render(std::string_view stamp, const RecordFields& r) {
    std::string out;
    // The callback refuses nothing, so the result of lay_out needs no check.
    lay_out(stamp, r, [&](Element, std::string_view text) {
        out += text;
        return true;
    });
    return out;
}

RecordFormatter::RecordFormatter(std::chrono::seconds offset, Clock clock)
    : offset_(offset), clock_(std::move(clock)) {}

// The range is counted from the start of `dest`, whatever it already holds. With an empty `dest`,
// the stamp and its space take 27 bytes, so "[INFO] " is marked from 27 to 34. spdlog declares the
// two range fields mutable, which is why they can be set on a const record.
void RecordFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    write(msg, [&](Element element, std::string_view text) {
        if (element == Element::level) {
            msg.color_range_start = dest.size();
        }
        dest.append(text.data(), text.data() + text.size());
        if (element == Element::level) {
            msg.color_range_end = dest.size();
        }
        return true;
    });
}

std::unique_ptr<spdlog::formatter> RecordFormatter::clone() const {
    return std::make_unique<RecordFormatter>(offset_, clock_);
}

// NO_COLOR and a "dumb" TERM win over everything, and are tested first so that the console's mode
// is not touched for nothing. A console that refuses escape sequences still gets ansi when TERM
// names something other than "cygwin"; with TERM unset or "cygwin" it gets attributes. Without a
// console the answer is ansi.
Colour choose_colour(const ColourEnvironment& env, const std::function<bool()>& enable_vt) {
    if (env.no_color || env.term == "dumb") {
        return Colour::none;
    }
    if ((env.console && enable_vt()) || (env.term && *env.term != "cygwin")) {
        return Colour::ansi;
    }
    return env.console ? Colour::attributes : Colour::ansi;
}

// `term` is a view of the environment's own text, so the result should be used before anything
// changes TERM. An empty NO_COLOR counts as present.
ColourEnvironment colour_environment() {
    ColourEnvironment env;
    env.no_color = std::getenv("NO_COLOR") != nullptr;
    if (const char* term = std::getenv("TERM"); term != nullptr) {
        env.term = term;
    }
    env.console = stderr_is_console();
    return env;
}

TerminalSink::TerminalSink(Level filter, Colour colour, std::chrono::seconds offset, Writer writer,
                           Clock clock, Ready ready)
    : formatter_(offset, std::move(clock)),
      colour_(colour),
      writer_(std::move(writer)),
      ready_(std::move(ready)) {
    set_level(base::log::to_spdlog(filter));
    // write_record uses attributes_ without a check, relying on it being filled exactly when the
    // mode is `attributes`.
    if (colour_ == Colour::attributes) {
        attributes_.emplace();
    }
}

// `layout` calls `emit` for each element and stops at the first false. Text still in the buffer
// then is not written, so a refused write loses the rest of this record and nothing of the next.
template <typename Layout>
void TerminalSink::write_record(Level level, bool in_pieces, Layout&& layout) {
    // An exception in an earlier record can leave text behind; without this it would come out in
    // front of the new one.
    buffer_.clear();
    const auto pass_on = [&] {
        const bool written = writer_(std::string_view(buffer_.data(), buffer_.size()));
        buffer_.clear();
        return written;
    };
    const auto emit = [&](Element element, std::string_view text) {
        if (element == Element::level && colour_ == Colour::attributes) {
            // Attributes apply to what is written after they are set: the level goes alone.
            if (!pass_on()) {
                return false;
            }
            // The colour is restored before the result is looked at, so a refused write does not
            // leave the console coloured.
            attributes_->colour(level);
            const bool level_written = writer_(text);
            attributes_->restore();
            return level_written;
        }
        if (element == Element::level && colour_ == Colour::ansi) {
            // For WARN the buffer gets "\x1b[0m\x1b[33m[WARN] \x1b[0m", so earlier colouring does
            // not reach the level, nor the level's colour the message.
            buffer_.append(ANSI_RESET);
            buffer_.append(level_ansi_colour(level));
            buffer_.append(text);
            buffer_.append(ANSI_RESET);
            return true;
        }
        // With 8,000 bytes gathered, a piece of 300 would pass 8,192, so the buffer goes out first
        // and the piece starts the next one. A piece of 10,000 bytes goes straight to the writer
        // after it, which keeps the order. When not in pieces, the buffer grows instead and the
        // record stays in one write.
        if (in_pieces && buffer_.size() + text.size() > BUFFER_SIZE) {
            if (!pass_on()) {
                return false;
            }
            if (text.size() > BUFFER_SIZE) {
                return writer_(text);
            }
        }
        buffer_.append(text);
        return true;
    };
    if (layout(emit) && buffer_.size() > 0) {
        (void)pass_on();
    }
}

// The formatter reads the clock under the lock, so records appear in the order of their stamps as
// long as the clock does not go back.
void TerminalSink::log(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(mutex_);
    write_record(base::log::from_spdlog(msg.level), false,
                 [&](const auto& emit) { return formatter_.write(msg, emit); });
}

// `message` runs while the lock is held, so it must not log to this sink itself: the mutex is not
// recursive.
void TerminalSink::log_pieces(const spdlog::details::log_msg& msg,
                              const base::log::MessageSource& message) {
    std::lock_guard lock(mutex_);
    write_record(base::log::from_spdlog(msg.level), true,
                 [&](const auto& emit) { return formatter_.write_streamed(msg, message, emit); });
}

// The record is dropped when another one is being written or the destination would make the writer
// wait.
void TerminalSink::log_without_waiting(const spdlog::details::log_msg& msg) noexcept {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || !ready_()) {
        return;
    }
    try {
        write_record(base::log::from_spdlog(msg.level), false,
                     [&](const auto& emit) { return formatter_.write(msg, emit); });
    } catch (...) {
        // Nothing may stop a process that must end now.
    }
}

quimbrel::Result<std::shared_ptr<FileSink>> FileSink::open(const std::string& path,
                                                           std::chrono::seconds offset, Clock clock,
                                                           FailureReport report) {
    auto file = base::OutputFile::open(path, base::OutputFile::Mode::append);
    if (!file) {
        return std::unexpected(quimbrel::Error(file.error().text(path)));
    }
    // Asked before the file is moved into the shared pointer; `*file` is not to be used after
    // that.
    const bool at_line_start = file->ends_at_line_start();
    // std::function needs a callable it can copy, and a shared pointer lets the copies of the
    // writer use one open file.
    auto shared = std::make_shared<base::OutputFile>(std::move(*file));
    return std::make_shared<FileSink>(
        [shared](std::string_view bytes) { return shared->write(bytes); }, at_line_start, path,
        offset, std::move(clock), std::move(report));
}

FileSink::FileSink(Writer writer, bool at_line_start, std::string path, std::chrono::seconds offset,
                   Clock clock, FailureReport report)
    : formatter_(offset, std::move(clock)),
      writer_(std::move(writer)),
      path_(std::move(path)),
      mid_line_(!at_line_start),
      report_(std::move(report)) {
    set_level(base::log::to_spdlog(Level::debug));
}

// Returns a message only for the first failure in a row. `layout` is not run at all when the line
// feed that closes a cut line cannot be written.
template <typename Layout>
std::optional<std::string> FileSink::write_record(Layout&& layout) {
    int error = 0;
    const auto put = [&](std::string_view bytes) {
        const base::WriteResult result = writer_(bytes);
        // If the first write fails with nothing written, the flag stays false and the next record
        // needs no extra line feed. If "[WARN] " is cut after three bytes, it stays true and the
        // next record begins with one.
        if (result.written > 0) {
            // Part of a record is in the file: until the record ends, the file ends mid-line.
            mid_line_ = true;
        }
        error = result.error;
        return result.whole();
    };
    // The line the file ends in, cut by an earlier failure, is closed first.
    if (mid_line_ && put("\n")) {
        mid_line_ = false;
    }
    const bool whole = !mid_line_ && layout([&](Element element, std::string_view text) {
        if (!put(text)) {
            return false;
        }
        if (element == Element::end) {
            mid_line_ = false;  // the record is whole, up to its line feed
        }
        return true;
    });
    // `error` is overwritten by each write, but no write follows a refused one, so on failure it
    // holds the code of the write that failed.
    if (whole) {
        reported_ = false;
        return std::nullopt;
    }
    // With three failures in a row, the first finds false here and gives the message; the other
    // two find true and stay silent.
    if (std::exchange(reported_, true)) {
        return std::nullopt;
    }
    return fmt::format(
        "the log file {} could not take a whole record: {}; further failures are not reported "
        "until a record is written whole again",
        path_, base::os_error_text(error));
}

void FileSink::report(const std::optional<std::string>& message) {
    // `report_` may be empty, as it is by default in open(), and calling an empty std::function
    // throws.
    if (message && report_) {
        report_(*message);
    }
}

void FileSink::log(const spdlog::details::log_msg& msg) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        failure = write_record([&](const auto& out) { return formatter_.write(msg, out); });
    }
    report(failure);  // outside the lock: the report goes through another sink
}

void FileSink::log_pieces(const spdlog::details::log_msg& msg,
                          const base::log::MessageSource& message) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        failure = write_record(
            [&](const auto& out) { return formatter_.write_streamed(msg, message, out); });
    }
    report(failure);
}

void FileSink::log_without_waiting(const spdlog::details::log_msg& msg) noexcept {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) {
        return;
    }
    try {
        // A regular file takes a write at once; a failure is not reported now.
        (void)write_record([&](const auto& out) { return formatter_.write(msg, out); });
    } catch (...) {
    }
}

// The terminal sink is made first because the file sink's failure report needs it. Nothing reaches
// base::log until the file is open, so an early return leaves the logging as it was.
quimbrel::Result<> install_logger(Level terminal, Colour colour, const std::string& path,
                                  std::chrono::seconds offset) {
    auto terminal_sink = std::make_shared<TerminalSink>(terminal, colour, offset);
    // A record the file could not take whole is reported where the operator sees it.
    const std::weak_ptr<TerminalSink> report_to = terminal_sink;
    auto file_sink =
        FileSink::open(path, offset, system_now, [report_to](std::string_view message) {
            const auto sink = report_to.lock();
            const spdlog::details::log_msg msg(spdlog::source_loc{}, "quimbrel",
                                               spdlog::level::warn, message);
            // The report goes straight to the terminal sink, not through the logger, so it does
            // not come back to the failing file. It is a WARN record: with the terminal filter at
            // ERROR it is not shown.
            if (sink && sink->should_log(msg.level)) {
                sink->log(msg);
            }
        });
    if (!file_sink) {
        return std::unexpected(std::move(file_sink.error()));
    }
    // The larger level is the more verbose: WARN on the terminal gives DEBUG here, so the file
    // still gets its records, and TRACE gives TRACE, with the file sink's own level holding at
    // DEBUG.
    const Level global = std::max(terminal, Level::debug);
    base::log::install({std::move(terminal_sink), std::move(*file_sink)}, global);
    return {};
}

}  // namespace logging
}  // namespace support
