// A minimal driver of the shared variable table, linked against the installed ulvlibsh:
//   ulvlibsh_driver <folder of kmvsh.mem and memsh.mem> <region name> <value>
// It prints the installation's default settings, attaches twice to the region (as the driver
// and a monitor would), writes <value> into the first analog output through one attachment and
// reads it back through the other. Status 0 when the value came back, 1 when it did not or on a
// usage error, 101 on a fatal error of the library.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/build_settings.h"
#include "base/panic.h"
#include "ulvlibsh/table.h"

namespace {

int run(int argc, char** argv) {
    std::int16_t value = 0;
    if (argc != 4) {
        fmt::print(stderr, "usage: ulvlibsh_driver <definition folder> <region name> <value>\n");
        return 1;
    }
    const std::string_view text(argv[3]);
    if (const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        error != std::errc{} || end != text.data() + text.size()) {
        fmt::print(stderr, "not a 16-bit value: {}\n", text);
        return 1;
    }

    // The installation's settings, linked in by ulvlibsh::ulvlibsh.
    const ulvlibsh::LibShSettings defaults = ulvlibsh::LibShSettings::defaults();
    fmt::print("defaults: root {}, region {}, first file {}\n", base::build::ulvane_root(),
               base::build::region_name(), defaults.kmvsh_path);

    const ulvlibsh::LibShSettings settings = ulvlibsh::LibShSettings::in(argv[1], argv[2]);
    ulvlibsh::LibShTable driver_table = ulvlibsh::LibShTable::attach(settings);
    const ulvlibsh::LibShCached& driver = driver_table.catalogue();
    ulvlibsh::LibShTable monitor_table = ulvlibsh::LibShTable::attach(settings);
    const ulvlibsh::LibShCached& monitor = monitor_table.catalogue();

    if (driver.ao.empty()) {
        fmt::print(stderr, "the table has no analog output\n");
        return 1;
    }
    driver_table.watch(driver.ao);
    driver_table.check_records();
    driver.ao[0]->write_short(value);
    const std::int16_t read_back = monitor.ao[0]->read_short();
    fmt::print("{} records; {} written {}, read back {}\n", driver_table.items().size(),
               driver.ao[0]->raw().name_text(), value, read_back);
    return read_back == value ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    base::exit_process(base::run_main([&] { return run(argc, argv); }));
}
