// The monitor's standard output as a C stream: line buffering that passes each line on as it
// ends, and the stream's own lock for a write and the test of its error indicator as one step.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace quimbrel::calib {

/// Makes `stream` (standard output) pass each line on as soon as it ends. Where the C runtime
/// has no line buffering, write_out does it for this one stream: it flushes after a line end.
void make_line_buffered(std::FILE* stream);

/// Whether write_out must pass a line on itself once it has written a line end into `stream`.
bool flushes_lines_itself(std::FILE* stream) noexcept;

/// Holds a stream's own lock (the one each stdio call on it takes) while it lives, so that a
/// write and the test of the stream's error indicator are one step for other threads. Its
/// members are those stdio calls on the stream, made without taking the lock once more.
class StreamLock {
  public:
    explicit StreamLock(std::FILE* stream) noexcept;
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;
    ~StreamLock();

    /// fwrite of `bytes`: the count of bytes the stream took.
    std::size_t write(std::string_view bytes) noexcept;
    /// fflush: 0, or EOF when it failed.
    int flush() noexcept;
    /// ferror: whether the stream's error indicator is set.
    bool has_error() const noexcept;
    /// clearerr: clears the error and end-of-file indicators.
    void clear_error() noexcept;

  private:
    std::FILE* stream_;
};

}  // namespace quimbrel::calib
