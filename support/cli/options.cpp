/*
 * Builds the options and checks that command lines share. Each check is a CLI11 validator whose
 * function returns an empty string to accept a value and the failure text to refuse it. The
 * table's options write into the caller's strings, which must therefore outlive the parse.
 */
#include "support/cli/options.h"

#include <cmath>
#include <utility>

#include <CLI/CLI.hpp>

#include "base/build_settings.h"
#include "support/file_io.h"

namespace support {

void add_table_options(CLI::App& app, std::string& root, std::string& region) {
    static const CLI::Validator valid_region_name(
        [](const std::string& text) -> std::string {
            if (text.empty() || text.find('/') != std::string::npos) {
                return "must be a non-empty name without '/'";
            }
            return {};
        },
        "NAME");
    // Set before the options are added, since capture_default_str reads the variable at once for
    // the help's default.
    root = base::build::ulvane_root();
    region = base::build::region_name();
    app.add_option("--root", root, "Folder holding kmvsh.mem and memsh.mem")
        ->check(CLI::ExistingDirectory)
        ->capture_default_str();
    app.add_option("--region", region, "Name of the shared variable table's region")
        ->check(valid_region_name)
        ->capture_default_str();
}

CLI::Validator finite_number(NumberRange range, std::string failure, std::string type) {
    auto check = [range, failure = std::move(failure)](const std::string& text) -> std::string {
        double value = 0.0;
        // Comparisons with NaN are false, so the range tests alone would let it pass. With `lo` 0
        // and `above_lo` set, 0 is refused and 0.5 passes.
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) ||
            (range.above_lo ? value <= range.lo : value < range.lo) || value > range.hi) {
            return failure;
        }
        return {};
    };
    return {std::move(check), std::move(type)};
}

CLI::Validator output_name(std::string type) {
    auto check = [](const std::string& text) -> std::string {
        const auto checked = check_output_name(text);
        return checked ? std::string() : checked.error().text();
    };
    return {std::move(check), std::move(type)};
}

}  // namespace support
