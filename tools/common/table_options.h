// The command-line options by which a tool names its table.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace tools {

/// Adds `--root DIR` (the folder of kmvsh.mem and memsh.mem; it must exist) and `--region NAME`
/// (not empty, without '/') to `app`, into `root` and `region`; both start as the build's
/// settings.
void add_table_options(CLI::App& app, std::string& root, std::string& region);

}  // namespace tools
