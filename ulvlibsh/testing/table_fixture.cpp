/*
 * Gives tests a table built from definition files in a temporary folder, and a log whose records
 * can be read back. A TempTable writes both files on construction, so its settings are ready to
 * attach; AttachedTable goes on to attach and resolve the catalogue. CapturedLog installs its sink
 * for as long as it lives and hands out copies of the records.
 */
#include "ulvlibsh/testing/table_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/log_sinks.h"
#include "base/panic.h"

namespace ulvlibsh::testing {

std::string required_lines() {
    return "ErrorsIn=L\nErrorsOut=L\nKMVConnectStatus=B\nKMVConnectIndikator=B\n"
           "KMVGetOutputRelay=B\nKMVSetOutputRelay=B\nKMVZeroCounter=B\nLastContact=D\n"
           "LastData=D\nwatchdog=W\n";
}

void exit_like_main(const std::function<void()>& body) {
    base::exit_process(base::run_main([&] {
        body();
        return 0;
    }));
}

TempTable::TempTable(std::string_view kmvsh, std::string_view memsh)
    : dir_(folder_.path().string()), region_(qtest::unique_name("qtest")) {
    write_kmvsh(kmvsh);
    write_memsh(memsh);
}

namespace {

// The pattern "AI_{:02}=W\n" with a count of 2 gives the lines AI_00=W and AI_01=W; a count of 0
// gives none.
std::string family(const char* pattern, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += fmt::format(fmt::runtime(pattern), i);
    }
    return out;
}

}  // namespace

AttachedTable::AttachedTable(std::size_t ai_channels, std::size_t ao_channels)
    : table(required_lines() + family("AI_{:02}=W\n", ai_channels) +
                family("AO_{:02}=W\n", ao_channels),
            ""),
      attached(LibShTable::attach(table.settings())),
      catalogue(attached.catalogue()) {}

void TempTable::write_kmvsh(std::string_view bytes) const {
    qtest::write_file(dir_ + "/kmvsh.mem", bytes);
}
void TempTable::write_memsh(std::string_view bytes) const {
    qtest::write_file(dir_ + "/memsh.mem", bytes);
}

class CapturedLog::Sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<CapturedRecord> copy() {
        std::lock_guard lock(mutex_);
        return records_;
    }

  protected:
    // The base class calls this with mutex_ held, so no lock is taken here, while copy() must take
    // it. The name and payload are only views into the message, so they are copied into strings.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({base::log::from_spdlog(msg.level),
                            std::string(msg.logger_name.data(), msg.logger_name.size()),
                            std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<CapturedRecord> records_;
};

CapturedLog::CapturedLog(base::log::Level level) : sink_(std::make_shared<Sink>()) {
    // The sink itself accepts every level, which leaves the filtering to the level passed to
    // install().
    sink_->set_level(spdlog::level::trace);
    base::log::install({sink_}, level);
}

CapturedLog::~CapturedLog() {
    base::log::install({}, base::log::Level::off);
}

std::vector<CapturedRecord> CapturedLog::records() const {
    return sink_->copy();
}

std::vector<std::string> CapturedLog::messages() const {
    std::vector<std::string> out;
    for (auto& r : sink_->copy()) {
        out.push_back(std::move(r.message));
    }
    return out;
}

}  // namespace ulvlibsh::testing
