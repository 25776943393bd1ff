/*
 * Makes C streams over temporary files, and waits for other holders of a stream to let go. Each
 * stream travels as a shared_ptr whose deleter calls fclose, so the last holder closes it and the
 * use count shows whether another thread still has it.
 */
#include "testing/streams.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/temp_files.h"

namespace qtest {
// Taken by reference, since a copy would raise the very count being polled.
void wait_until_released(const std::shared_ptr<std::FILE>& stream) {
    if (!eventually([&] { return stream.use_count() == 1; })) {
        ADD_FAILURE() << "the loop's input thread still holds its input";
    }
}

void TestPipe::close_and_wait() {
    // Closing comes first: a reader waiting for more bytes would otherwise stay blocked and keep
    // its share.
    close_write();
    wait_until_released(read_end_);
}

std::shared_ptr<std::FILE> open_stream(const std::string& path, const char* mode) {
    std::FILE* stream = std::fopen(path.c_str(), mode);
    if (stream == nullptr) {
        return nullptr;
    }
    return {stream, [](std::FILE* s) { (void)std::fclose(s); }};
}

std::shared_ptr<std::FILE> input_from(std::string_view bytes) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "cannot create a temporary file";
        return nullptr;
    }
    std::shared_ptr<std::FILE> stream(file, [](std::FILE* s) { (void)std::fclose(s); });
    // The seek also makes the switch from writing to reading valid on one stream.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fseek(file, 0, SEEK_SET) != 0) {
        ADD_FAILURE() << "cannot fill a temporary file";
    }
    return stream;
}

// The path is declared before the stream, so it is ready when open_stream uses it.
OutputFile::OutputFile()
    : path_((std::filesystem::temp_directory_path() / unique_name("quimbrel-calib-out")).string()),
      stream_(open_stream(path_, "wb")) {
    if (!stream_) {
        ADD_FAILURE() << "cannot open " << path_;
        return;
    }
    // Must come before any other operation on the stream.
    std::setvbuf(stream_.get(), nullptr, _IONBF, 0);
}

OutputFile::~OutputFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string OutputFile::contents() const {
    return read_file(path_);
}

std::string show_escapes(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\x1b') {
            out += "ESC";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qtest
