// Test support: C streams for code that reads and writes them: an output file read back whole,
// an input of given bytes, a pipe whose read end stands in for standard input, and outputs that
// fail as a full disk or a broken pipe does.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qtest {

/// A temporary file opened for writing as an unbuffered stream, so that its content can be read
/// back at any time, even after the writer died. The file is removed when this goes; the stream
/// closes with its last holder.
class OutputFile {
  public:
    OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    const std::shared_ptr<std::FILE>& stream() const { return stream_; }
    std::string contents() const;

  private:
    std::string path_;
    std::shared_ptr<std::FILE> stream_;
};

/// Waits until the caller holds the only share of `stream`: a reading thread that outlives the
/// code under test (the monitor's input thread, say) lets go of it when it ends. A failure when
/// it does not.
void wait_until_released(const std::shared_ptr<std::FILE>& stream);

/// Opens `path` as a stream closed with its last holder, or gives nothing.
std::shared_ptr<std::FILE> open_stream(const std::string& path, const char* mode);

/// An anonymous temporary file holding `bytes`, open for reading from its start.
std::shared_ptr<std::FILE> input_from(std::string_view bytes);

/// A pipe: the read end as a stream for the code under test, the write end for the test.
class TestPipe {
  public:
    TestPipe();
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    ~TestPipe();

    const std::shared_ptr<std::FILE>& read_end() const { return read_end_; }
    /// Writes all of `bytes` into the pipe.
    void write(std::string_view bytes) const;
    /// Closes the write end: the reader sees the end of the input.
    void close_write();
    /// Closes the write end and waits until no other thread holds the read end.
    void close_and_wait();

  private:
    std::shared_ptr<std::FILE> read_end_;
    int write_fd_ = -1;
};

/// The OS error code that a write into a full device (/dev/full) meets.
int disk_full_error();

/// The write end of a pipe whose read end is already closed, as a stream, and the OS error code
/// that a direct write into it met. Broken pipes end no process from here on.
struct BrokenPipe {
    std::shared_ptr<std::FILE> stream;
    int write_error = 0;
};
BrokenPipe broken_pipe();

/// `text` with each escape character shown as "ESC".
std::string show_escapes(std::string_view text);

}  // namespace qtest
