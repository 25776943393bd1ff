// The folder of one run and every file in it, for a sweep and a fit alike: taken before the run
// starts, written file by file, and left as it was found when the run ends without results.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/kmvcal/files/run_files.h"
#include "tools/kmvcal/model/calibration.h"

namespace kmvcal {

/// Owns the names of a run's files, points.csv, result.json, residuals-AIxx.svg, overview.svg
/// and report.html, in one folder. Until the run is kept, each file it writes is removed again
/// when the folder goes, and so is the folder when prepare() made it: a run that ends without
/// results leaves nothing behind. A folder that held files before (--force) keeps those it did
/// not write.
class RunFolder {
  public:
    /// Takes `folder` for a run: makes it (with its parents) when it does not exist; one that
    /// exists must be a folder, and one that holds anything is refused unless `force`.
    static quimbrel::Result<RunFolder> prepare(const std::string& folder, bool force);

    RunFolder(RunFolder&& other) noexcept;
    RunFolder& operator=(RunFolder&&) = delete;
    /// Unless kept: removes the files written, then the folder when prepare() made it.
    ~RunFolder();

    /// Writes the header of points.csv: a sweep calls it before it touches the table, so that a
    /// folder that takes no files ends the run before anything is written to the table.
    quimbrel::Result<> claim();

    /// The run has results: what it wrote, and writes from now on, stays.
    void keep() noexcept { kept_ = true; }

    /// Every file of a finished run: points.csv, result.json, the residual plot of each channel
    /// (its points in their order in `points`), overview.svg and report.html.
    quimbrel::Result<> write_run(const RunInfo& info, std::span<const ChannelPoint> points,
                                 std::span<const ChannelResult> results,
                                 const Tolerances& tolerances);

    /// The folder as it was given.
    const std::string& path() const noexcept { return folder_; }
    /// The path of the run's report.html.
    std::string report_path() const;
    /// The file name of channel `channel`'s residual plot: "residuals-AI00.svg".
    static std::string residual_plot_name(std::size_t channel);

  private:
    RunFolder(std::string folder, bool made) : folder_(std::move(folder)), made_(made) {}
    /// Writes the file `name` of the folder whole, and remembers it as this run's.
    quimbrel::Result<> write(std::string_view name, std::string_view text);

    std::string folder_;
    bool made_ = false;  // prepare() made the folder
    bool kept_ = false;
    std::vector<std::filesystem::path> written_;  // the files opened for writing, in order
};

}  // namespace kmvcal
