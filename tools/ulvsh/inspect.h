// What ulvsh's commands do with an attached table: select records by name or pattern, show their
// values as columns, JSON or CSV, plan and make writes, draw the watch frames, and report the
// driver's health. The commands (commands/) add the attachment, the output and the timing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ulvlibsh/catalogue.h"
#include "ulvlibsh/liveness.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/value.h"

namespace ulvsh {

using quimbrel::Result;
using Items = std::vector<const ulvlibsh::LibShItem*>;

/// How values and names are shown.
struct Style {
    bool raw = false;       // values as the hex of their bytes
    bool terminal = false;  // aligned columns; otherwise cells separated by tabs
};

/// The records whose names match one of `patterns` (every record when there is none), in table
/// order. A pattern that matches no record is an error naming it (with the closest names when it
/// holds no wildcard).
Result<Items> select(const ulvlibsh::LibShTable& table, const std::vector<std::string>& patterns);

/// The records named `names`, in their order; a name that several records carry gives the last
/// of them, as the name map does. An unknown name is an error naming it and the closest names.
Result<Items> resolve(const ulvlibsh::LibShTable& table, const std::vector<std::string>& names);

/// How many records carry `name`.
std::size_t records_named(const ulvlibsh::LibShTable& table, std::string_view name);

/// The listing: a header row, then index, name, type letter, size and value per record. Names
/// and values show control characters by their code.
std::string list_text(std::span<const ulvlibsh::LibShItem* const> items, const Style& style);

/// The same as one JSON array of objects with the keys index, name, type, size and value (a
/// number for a number type, a string otherwise), and a final line feed.
std::string list_json(std::span<const ulvlibsh::LibShItem* const> items, bool raw);

/// The values, one per line, control characters shown by their code.
std::string get_text(std::span<const ulvlibsh::LibShItem* const> items, bool raw);

/// One planned write: the record and the bytes it gets.
struct Write {
    const ulvlibsh::LibShItem* item = nullptr;
    ulvlibsh::LibShValue value;
};

/// Checks every NAME VALUE pair of `pairs` before anything is written: an unknown name, a value
/// of the wrong kind or out of range is an error naming the pair, and nothing is planned. A
/// record of an unknown type letter takes only raw values.
Result<std::vector<Write>> plan_writes(const ulvlibsh::LibShTable& table,
                                       std::span<const std::string> pairs, bool raw);

/// Makes the writes in order, each with one store of its width (a text byte by byte).
void make_writes(std::span<const Write> writes);

/// The frames of `ulvsh watch`: each shows every watched record's value, marking those that
/// changed since the previous frame (in colour, or with a "*").
class WatchView {
  public:
    WatchView(Items items, Style style, bool colour);

    /// The next frame, read now. On a terminal it starts at the screen's top left and clears
    /// what the previous one left; otherwise it is plain text ending in an empty line. At most
    /// `max_records` records are read and shown, the first ones; a last row "+N more" counts the
    /// others. Every line is cut to `max_columns` characters (a terminal's width less one, so
    /// that none wraps or reaches the last column).
    std::string frame(std::string_view title, std::size_t max_records = SIZE_MAX,
                      std::size_t max_columns = SIZE_MAX);

  private:
    Items items_;
    Style style_;
    bool colour_;
    bool first_ = true;
    std::vector<ulvlibsh::LibShValue> last_;
};

/// The CSV header row: "time" and the records' names, control characters shown by their code
/// as everywhere a name is shown.
std::string csv_header(std::span<const ulvlibsh::LibShItem* const> items);

/// One CSV row: the time stamp, then every record's value, each as CSV requires; with
/// `terminal`, a value's control characters shown by their code (a file gets them as they are).
std::string csv_row(std::chrono::system_clock::time_point at,
                    std::span<const ulvlibsh::LibShItem* const> items, bool raw,
                    bool terminal = false);

/// What `ulvsh status` shows: the liveness of the driver and its status variables, as aligned
/// lines or (with `json`) one JSON object.
std::string status_text(const ulvlibsh::LibShCached& vars, const ulvlibsh::LibShLiveness& live,
                        bool json);

}  // namespace ulvsh
