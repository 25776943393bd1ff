/*
 * Writes the two definition files of a benchmark table into a temporary folder that lives as long
 * as the object. The fixed records go to one file and the numbered fillers to the other.
 */
#include "bench/bench_table.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace bench {
namespace {

// The 34 records before the fillers.
constexpr std::size_t DRIVER_RECORDS = 34;

}  // namespace

BenchTable::BenchTable(std::size_t count, std::string_view filler_types) {
    static std::atomic<unsigned> tables{0};
    // The process id and the counter keep folders and regions apart, between programs and between
    // tables of one program.
    const std::string name = fmt::format("quimbrel-bench-{}-{}", ::getpid(), tables++);
    dir_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir_);
    std::string kmvsh =
        "ErrorsIn=L\nErrorsOut=L\nKMVConnectStatus=B\nKMVConnectIndikator=B\n"
        "KMVGetOutputRelay=B\nKMVSetOutputRelay=B\nKMVZeroCounter=B\nLastContact=D\n"
        "LastData=D\nwatchdog=W\n";
    for (int i = 0; i < 16; ++i) {
        kmvsh += fmt::format("AI_{:02}=W\n", i);
    }
    for (int i = 0; i < 8; ++i) {
        kmvsh += fmt::format("AO_{:02}=W\n", i);
    }
    std::string memsh;
    // Numbering continues after the 10 + 16 + 8 fixed records: a count of 100 gives fillers 34 to
    // 99, and 34 or less gives none.
    for (std::size_t i = DRIVER_RECORDS; i < count; ++i) {
        memsh += fmt::format("Filler_{:07}={}\n", i, filler_types[i % filler_types.size()]);
    }
    std::ofstream(dir_ / "kmvsh.mem") << kmvsh;
    std::ofstream(dir_ / "memsh.mem") << memsh;
    settings_ = ulvlibsh::LibShSettings::in(dir_.string(), name);
}

BenchTable::~BenchTable() {
    std::filesystem::remove_all(dir_);
}

}  // namespace bench
