#include "tools/kmvcal/records/history_file_store.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/file_io.h"
#include "tools/kmvcal/files/history_file.h"
#include "tools/kmvcal/records/run_summary.h"

namespace kmvcal {
namespace {

using quimbrel::Error;

/// The time a run is ordered by: its start, or its finish for a line of a kmvcal that wrote
/// none.
const std::string& order_of(const StoredRun& run) {
    return run.started.empty() ? run.finished : run.started;
}

/// True when `run` started at or after `since`: a UTC time stamp of StoredRun::started's form
/// or a prefix of it. Its "Z" is dropped so that "…T00:00:00Z" takes in "…T00:00:00.000Z".
bool started_since(const StoredRun& run, std::string_view since) {
    if (since.ends_with('Z')) {
        since.remove_suffix(1);
    }
    return std::string_view(order_of(run)) >= since;
}

/// True when `a` and `b` are the same run: the same id, or the same folder and start.
bool same_run(const StoredRun& a, const StoredRun& b) {
    if (!a.run_id.empty() && a.run_id == b.run_id) {
        return true;
    }
    return a.folder == b.folder && a.started == b.started;
}

class HistoryFileStore final : public RecordsStore {
  public:
    explicit HistoryFileStore(std::string path) : path_(std::move(path)) {}

    std::string_view engine() const noexcept override { return "history file"; }
    std::string where() const override { return path_; }

    quimbrel::Result<bool> add_run(const StoredRun& run) override {
        auto stored = cached();
        if (!stored) {
            return std::unexpected(stored.error());
        }
        if (std::ranges::any_of(**stored, [&](const StoredRun& r) { return same_run(r, run); })) {
            return false;
        }
        auto file = HistoryFile::open(path_);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (auto appended = file->append(history_run_line(run)); !appended) {
            return std::unexpected(appended.error());
        }
        // What the line reads back as, so that the next add finds it without reading again.
        StoredRun kept = run;
        kept.points.clear();
        kept.document.reset();
        (*stored)->push_back(std::move(kept));
        cache_->stamp = stamp_of(path_);
        return true;
    }

    quimbrel::Result<std::vector<StoredRun>> runs(const RunQuery& query) override {
        auto stored = read();
        if (!stored) {
            return std::unexpected(stored.error());
        }
        std::vector<StoredRun> out;
        for (StoredRun& run : *stored) {
            if (query.device_serial && run.device_serial != query.device_serial) {
                continue;
            }
            if (query.since && !started_since(run, *query.since)) {
                continue;
            }
            if (query.channel) {
                std::erase_if(run.channels,
                              [&](const StoredChannel& c) { return c.channel != *query.channel; });
                if (run.channels.empty()) {
                    continue;
                }
            }
            out.push_back(std::move(run));
        }
        std::ranges::stable_sort(out, std::less<>(), order_of);
        return out;
    }

    quimbrel::Result<std::uint32_t> reserve_sequence(std::string_view serial) override {
        auto stored = read();
        if (!stored) {
            return std::unexpected(stored.error());
        }
        std::uint32_t last = 0;
        for (const StoredRun& run : *stored) {
            if (run.device_serial == serial && run.sequence) {
                last = std::max(last, *run.sequence);
            }
        }
        if (last == std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(
                Error(fmt::format("the device {} has used up its certificate sequence in {}",
                                  base::utf8::shown(serial), base::utf8::shown(path_))));
        }
        return last + 1;
    }

    quimbrel::Result<std::vector<DeviceRecord>> devices() override {
        auto stored = read();
        if (!stored) {
            return std::unexpected(stored.error());
        }
        std::map<std::string, DeviceRecord, std::less<>> devices;
        for (const StoredRun& run : *stored) {
            if (!run.device_serial) {
                continue;
            }
            DeviceRecord& device = devices[*run.device_serial];
            device.serial = *run.device_serial;
            device.interval_months = DEFAULT_INTERVAL_MONTHS;
            if (run.device_model) {
                device.model = run.device_model;  // the latest line's that names one
            }
            if (run.sequence) {
                device.last_sequence = std::max(device.last_sequence, *run.sequence);
            }
            if (run.source == "sweep" &&
                (!device.last_calibrated || *device.last_calibrated < run.finished)) {
                device.last_calibrated = run.finished;
            }
        }
        std::vector<DeviceRecord> out;
        for (auto& [serial, device] : devices) {
            out.push_back(std::move(device));
        }
        return out;
    }

    quimbrel::Result<> set_interval(std::string_view /*serial*/, int /*months*/) override {
        return std::unexpected(keeps_no("calibration intervals"));
    }

    quimbrel::Result<bool> add_reference(const ReferenceInstrument& /*reference*/,
                                         std::string_view /*text*/) override {
        return std::unexpected(keeps_no("reference register"));
    }

    quimbrel::Result<std::vector<RegisteredReference>> references() override {
        return std::unexpected(keeps_no("reference register"));
    }

    quimbrel::Result<std::optional<RegisteredReference>> reference(
        std::string_view /*serial*/) override {
        return std::unexpected(keeps_no("reference register"));
    }

  private:
    /// The size and time of the last write of a file, to tell it changed; empty when it is
    /// missing.
    using Stamp = std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>>;

    static Stamp stamp_of(const std::string& path) {
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec) {
            return std::nullopt;
        }
        const auto written = std::filesystem::last_write_time(path, ec);
        if (ec) {
            return std::nullopt;
        }
        return std::pair{size, written};
    }

    /// The runs of the file as add_run last read or wrote them, read again when the file
    /// changed since (another process appended to it): an import of many runs reads the file
    /// once, not once per run.
    quimbrel::Result<std::vector<StoredRun>*> cached() {
        const Stamp now = stamp_of(path_);
        if (!cache_ || !now || cache_->stamp != now) {
            auto runs = read();
            if (!runs) {
                return std::unexpected(runs.error());
            }
            cache_ = Cache{now, std::move(*runs)};
        }
        return &cache_->runs;
    }

    /// The error of what a history file cannot keep.
    Error keeps_no(std::string_view what) const {
        return Error(
            fmt::format("the history file {} keeps no {}: it needs a records database "
                        "(SQLite or PostgreSQL, --records)",
                        base::utf8::shown(path_), what));
    }

    /// The runs of the file in its order; none when it does not exist. Lines that are not runs
    /// (cut short by a crash, written by hand) are passed over, as `kmvcal history` does.
    quimbrel::Result<std::vector<StoredRun>> read() const {
        std::error_code ec;
        if (std::filesystem::status(path_, ec).type() == std::filesystem::file_type::not_found) {
            return std::vector<StoredRun>();
        }
        auto text = support::read_input(path_, MAX_HISTORY_FILE_BYTES);
        if (!text) {
            return std::unexpected(text.error());
        }
        std::vector<StoredRun> runs;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
                continue;
            }
            if (auto run = run_of_history_line(line)) {
                runs.push_back(std::move(*run));
            }
        }
        return runs;
    }

    struct Cache {
        Stamp stamp;
        std::vector<StoredRun> runs;
    };

    std::string path_;
    std::optional<Cache> cache_{};
};

}  // namespace

quimbrel::Result<std::unique_ptr<RecordsStore>> open_history_file_store(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
            return std::unexpected(quimbrel::Error(
                fmt::format("cannot open the history {}: its folder {} does not exist",
                            base::utf8::shown(path), base::utf8::shown(folder.string()))));
        }
    } else if (status.type() != std::filesystem::file_type::regular) {
        return std::unexpected(
            quimbrel::Error(fmt::format("cannot open the history {}: {} is not a regular file",
                                        base::utf8::shown(path), base::utf8::shown(path))));
    }
    return std::unique_ptr<RecordsStore>(std::make_unique<HistoryFileStore>(path));
}

}  // namespace kmvcal
