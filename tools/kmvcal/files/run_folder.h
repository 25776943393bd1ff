// The folder of one run and every file in it, for a sweep and a fit alike: taken before the run
// starts, its points written as they are measured, the other files once there are results, and
// left as it was found when the run ends with nothing to keep.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output_file.h"
#include "tools/kmvcal/files/run_files.h"
#include "tools/kmvcal/model/calibration.h"

namespace kmvcal {

/// Owns the names of a run's files, points.partial.csv while it measures, then points.csv,
/// result.json, residuals-AIxx.svg, overview.svg and report.html, in one folder.
///
/// A sweep claims the folder with points.partial.csv and appends each point's rows to it as
/// they are measured; with results it becomes points.csv. Until the run is kept, each file it
/// wrote is removed again when the folder goes, points.partial.csv only when it holds no row
/// (a stopped run keeps what it measured), and the folder when prepare() made it and it is
/// empty. Files that were there before the run (--force into an old run's folder) are never
/// removed, and are replaced only by write_run(), once the run has results.
class RunFolder {
  public:
    /// Takes `folder` for a run: makes it (with its parents) when it does not exist; one that
    /// exists must be a folder, and one that holds anything is refused unless `force`.
    static quimbrel::Result<RunFolder> prepare(const std::string& folder, bool force);

    RunFolder(RunFolder&& other) noexcept;
    RunFolder& operator=(RunFolder&&) = delete;
    /// Unless kept: removes the files written (points.partial.csv only without rows), then the
    /// folder when prepare() made it and nothing is left in it.
    ~RunFolder();

    /// Makes points.partial.csv with its header: a sweep calls it before it touches the table,
    /// so that a folder that takes no files ends the run before anything is written to the
    /// table. A points.partial.csv already there (the points of a run that did not end) is
    /// refused, never overwritten.
    quimbrel::Result<> claim();

    /// Appends `rows` (one point's, one row per channel) to points.partial.csv at once, so that
    /// the file holds every point measured whatever way the run ends. The error names the file;
    /// write_run() then writes points.csv whole from the run's own copy of the points.
    quimbrel::Result<> append_points(std::span<const ChannelPoint> rows);

    /// The run has results: what it wrote, and writes from now on, stays.
    void keep() noexcept { kept_ = true; }

    /// Every file of a finished run: points.csv (points.partial.csv renamed when it holds every
    /// row of `points`, written whole otherwise), result.json, the residual plot of each channel
    /// (its points in their order in `points`), overview.svg and report.html.
    quimbrel::Result<> write_run(const RunInfo& info, std::span<const ChannelPoint> points,
                                 std::span<const ChannelResult> results,
                                 const Tolerances& tolerances);

    /// The folder as it was given.
    const std::string& path() const noexcept { return folder_; }
    /// The path of the run's report.html.
    std::string report_path() const;
    /// The path of the run's certificate.pdf: report.html printed (see print_certificate). The
    /// folder does not write it and does not take it back.
    std::string certificate_path() const;
    /// The path of points.partial.csv.
    std::string partial_path() const;
    /// The rows appended to points.partial.csv (and still there: write_run() moves them on).
    std::size_t partial_rows() const noexcept { return partial_rows_; }
    /// The file name of channel `channel`'s residual plot: "residuals-AI00.svg".
    static std::string residual_plot_name(std::size_t channel);

  private:
    RunFolder(std::string folder, bool made) : folder_(std::move(folder)), made_(made) {}
    /// Writes the file `name` of the folder whole, and remembers it as this run's unless it was
    /// there before.
    quimbrel::Result<> write(std::string_view name, std::string_view text);
    /// points.csv: the partial file renamed, or written whole.
    quimbrel::Result<> write_points(std::span<const ChannelPoint> points);

    std::string folder_;
    bool made_ = false;  // prepare() made the folder
    bool kept_ = false;
    std::vector<std::filesystem::path> written_;  // files this run made, in order
    std::optional<base::OutputFile> partial_;     // points.partial.csv, open after claim()
    std::size_t partial_rows_ = 0;                // rows in it
    bool partial_whole_ = true;                   // every append went in whole
};

}  // namespace kmvcal
