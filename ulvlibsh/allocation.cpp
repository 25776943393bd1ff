/*
 * Attaches a process to a table of records in shared memory and hands out handles through which
 * single values are read and written. Attachment runs in a fixed order: both definition files are
 * parsed, every entry is checked, the region is opened, headers already present are compared, and
 * only then are blank headers filled in. The attachment owns the mapping until it is turned into
 * items, which then share that ownership, so the memory stays mapped while one of them lives.
 * Value accesses go straight to the region as relaxed atomic operations, and each is followed by a
 * look at a flag that tells of a region shrunk meanwhile.
 */
#include "ulvlibsh/allocation.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "ulvlibsh/definitions.h"
#include "ulvlibsh/region.h"

namespace ulvlibsh {
namespace {

// The reference is looked up on the first call and kept, so nothing here depends on the logger
// during static initialisation.
base::log::Logger& lib_log() {
    static base::log::Logger& logger = base::log::target("ulvlibsh");
    return logger;
}

// Holds a reference and a view, not copies: the settings' path must outlive it, which holds for
// the temporaries built in attach.
struct DefinitionFile {
    const std::string& path;
    std::string_view prefix;
};

// Reads one definition file into `content` and appends its entries (views into `content`),
// tracing each accepted line.
void read_definitions(const DefinitionFile& file, std::string& content,
                      std::vector<DefinitionEntry>& entries) {
    auto bytes = base::read_regular_file(file.path);
    if (!bytes) {
        base::panic(
            fmt::format("cannot read definition file {}: {}", file.path, bytes.error().text()));
    }
    // The contents move into the caller's string before parsing, because the entries are views
    // into it. The string must stay unchanged for as long as the entries are used.
    content = std::move(*bytes);
    DefinitionParse parse = parse_definitions(content, file.prefix, file.path);
    for (const auto& entry : parse.entries) {
        QLOG_TRACE(lib_log(), "XLINE {}", base::utf8::shown(entry.line));
    }
    entries.insert(entries.end(), parse.entries.begin(), parse.entries.end());
    // The error is raised only after the accepted entries have been traced, so a trace shows how
    // far parsing got before the bad line.
    if (parse.error) {
        base::panic(fmt::format("invalid definition file {}", parse.error->message()));
    }
}

// The file each entry came from, for error reports: entries of the first file come first.
const std::string& file_of(std::size_t index, std::size_t first_count,
                           const LibShSettings& settings) {
    // With 3 entries in the first file, indexes 0 to 2 give the first path and index 3 the second.
    return index < first_count ? settings.kmvsh_path : settings.memsh_path;
}

// The header of `record` once no other process is writing it: a process that attaches at the
// same moment may be half way through it. Gives up waiting after about a second.
LibShHeader settled_header(const LibShItemRaw& record) {
    // Takes two equal snapshots 10 ms apart as settled. Each changed snapshot becomes the new
    // reference, for at most 100 rounds (100 x 10 ms = 1 s); after that the last one seen is
    // returned even if it was still changing.
    LibShHeader seen = LibShHeader::of(record);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const LibShHeader again = LibShHeader::of(record);
        if (again == seen) {
            break;
        }
        seen = again;
    }
    return seen;
}

// The trace of the whole table, record by record: a table of millions of records renders to
// gigabytes, which are never held at once.
void trace_table(std::span<const LibShItemRaw> table) {
    QLOG_STREAMED(lib_log(), base::log::Level::trace, [table](const base::log::PieceWriter& out) {
        out("MEM ");
        render_table(table, out);
        out(" success");
    });
}

}  // namespace

LibShSettings LibShSettings::defaults() {
    return in(std::string(base::build::ulvane_root()), std::string(base::build::region_name()));
}

LibShSettings LibShSettings::in(const std::string& root, const std::string& region_name) {
    return LibShSettings{root + "/kmvsh.mem", root + "/memsh.mem", region_name,
                         base::build::region_wait_limit()};
}

LibShAllocation LibShAllocation::new_() {
    return new_(LibShSettings::defaults());
}

LibShAllocation LibShAllocation::new_(const LibShSettings& settings) {
    // The dereference relies on attach coming back empty only after a stop request; the callable
    // passed here is empty, so there is nothing that could ask for one.
    return *attach(settings, LibShStopRequested());
}

std::optional<LibShAllocation> LibShAllocation::attach(const LibShSettings& settings,
                                                       const LibShStopRequested& stop_requested) {
    // The files' contents outlive the entries, which are views into them.
    std::string kmvsh;
    // A second string is needed: reading both files into one would replace the text that the first
    // file's entries still point into.
    std::string memsh;
    std::vector<DefinitionEntry> entries;
    read_definitions({settings.kmvsh_path, "KMVSH"}, kmvsh, entries);
    // Must be taken between the two reads: it marks where the second file's entries begin, which
    // file_of needs to name the right file.
    const std::size_t first_count = entries.size();
    read_definitions({settings.memsh_path, "MEMSH"}, memsh, entries);
    const std::uint64_t count = entries.size();
    QLOG_TRACE(lib_log(), "THE_COUNT {}", count);

    // Every entry is checked before the region is touched, so that a bad definition never leaves
    // the driver's table half rewritten: first that each has a type letter, then, record by
    // record, its name and its letter.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (!has_type_letter(entries[k])) {
            // split_entry is called here just for its error. Taking error() without a test is
            // valid only because split_entry has to fail for an entry that has_type_letter turns
            // down.
            const auto error = split_entry(entries[k], file_of(k, first_count, settings)).error();
            base::panic(fmt::format("invalid definition file {}", error.message()));
        }
    }
    // Kept parallel to the entries and the table: headers[k], entries[k] and table[k] all describe
    // record k, and the loops below index them together.
    std::vector<RecordHeader> headers;
    headers.reserve(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        auto header = split_entry(entries[k], file_of(k, first_count, settings));
        if (!header) {
            base::panic(fmt::format("invalid definition file {}", header.error().message()));
        }
        headers.push_back(*header);
    }

    QLOG_TRACE(lib_log(), "ITEM_SIZE {}", ITEM_SIZE);
    const std::uint64_t size = count * ITEM_SIZE;
    // Traced ahead of the two checks below, so that a rejected count still shows up in the trace
    // with its size.
    QLOG_TRACE(lib_log(), "THE_SIZE {}", size);
    if (count == 0) {
        base::panic(fmt::format("the definition files {} and {} hold no entries",
                                settings.kmvsh_path, settings.memsh_path));
    }
    if (!table_size(count)) {
        base::panic(fmt::format(
            "the definition files hold {} entries: a table of {} bytes does not fit in 32 bits "
            "(at most {} entries)",
            count, size, MAX_ITEM_COUNT));
    }

    std::optional<detail::Region> region =
        detail::Region::open(settings.region_name, size, stop_requested, settings.wait_limit);
    // An empty region means the wait was given up on request. No record has been touched yet, so
    // there is nothing to undo.
    if (!region) {
        return std::nullopt;
    }
    QLOG_TRACE(lib_log(), "SHM {:#x} {:#x}", region->handle(),
               reinterpret_cast<std::uintptr_t>(region->base()));

    auto* records = reinterpret_cast<LibShItemRaw*>(region->base());
    // The span covers just the records our definitions describe; a larger region may hold more,
    // and the loops below do not reach them.
    const std::span<LibShItemRaw> table(records, static_cast<std::size_t>(count));
    if (base::log::enabled(base::log::Level::trace)) {
        // Logged before this function's first access to the mapped memory, so that if the access
        // crashes, this line is already in the log.
        QLOG_TRACE(lib_log(), "MEM access test - prepare for possible crash");
        trace_table(table);
    }

    // Records that another process has headed must carry ours: the same definition files give
    // the same table. Any difference means that names, and with them values, would land on
    // other variables, so nothing is written at all.
    for (std::size_t k = 0; k < table.size(); ++k) {
        // The quick test settles the usual cases, a blank record or a matching one, without the
        // sleep of at least 10 ms that settled_header costs.
        if (header_is_zero(table[k]) || header_equals(table[k], headers[k])) {
            continue;
        }
        const LibShHeader ours = LibShHeader::of(headers[k]);
        const LibShHeader theirs = settled_header(table[k]);
        // A header caught half written may turn out to be ours once it settles, or be blank; both
        // are accepted, and a blank one is left to the loop below.
        if (theirs.is_zero() || theirs == ours) {
            continue;
        }
        base::panic(fmt::format(
            "record {} of shared region {} is {}, but the definition files {} and {} make it {} "
            "({}:{}): another process attached with other definition files; refusing to attach",
            k, region->name(), theirs.text(), settings.kmvsh_path, settings.memsh_path, ours.text(),
            file_of(k, first_count, settings), entries[k].line_number));
    }
    // A separate pass, run after every record has passed the comparison: writing in the first loop
    // would leave earlier records headed when a later one conflicts.
    for (std::size_t k = 0; k < table.size(); ++k) {
        QLOG_TRACE(lib_log(), "ITEM {} {}", k, table[k]);
        if (header_is_zero(table[k])) {
            write_header(table[k], headers[k]);
        }
    }
    return LibShAllocation(std::make_unique<detail::Region>(std::move(*region)), count);
}

// The members are initialised in their declared order, so region_ is set before base_ and
// first_holder_ read from it. They must use region_, since the parameter has been moved from by
// then.
LibShAllocation::LibShAllocation(std::unique_ptr<detail::Region> region,
                                 std::uint64_t item_count) noexcept
    : region_(std::move(region)),
      base_(region_->base()),
      item_count_(item_count),
      first_holder_(region_->created()) {}

// The source keeps its count but loses its region and base address. Methods that go through
// region_, such as region_name or check_size, must not be called on it afterwards.
LibShAllocation::LibShAllocation(LibShAllocation&& other) noexcept
    : region_(std::move(other.region_)),
      base_(std::exchange(other.base_, nullptr)),
      item_count_(other.item_count_),
      first_holder_(other.first_holder_) {}

// Defined here because destroying the unique_ptr needs the complete Region type, which the header
// only declares.
LibShAllocation::~LibShAllocation() = default;

const std::string& LibShAllocation::region_name() const noexcept {
    return region_->name();
}

LibShRegionName LibShAllocation::name_state() const {
    return region_->name_state();
}

bool LibShAllocation::shrunk() const {
    // Either sign is enough: the flag set by an access that went wrong, or a current size below
    // the mapped one. When the flag is set, the size is not queried.
    return detail::region_fault.load() || region_->current_size() < region_->size();
}

void LibShAllocation::check_size() const {
    // Read once, so that the message reports the same size that was tested.
    const std::uint64_t now = region_->current_size();
    if (now < region_->size() || detail::region_fault.load()) {
        base::panic(fmt::format(
            "shared region {} shrank to {} bytes underneath this program, which maps {} bytes: "
            "another process truncated it",
            region_->name(), now, region_->size()));
    }
}

std::vector<LibShItem> LibShAllocation::into_items() && {
    const std::uint64_t count = item_count_;
    // The address is taken before the move below, which sets base_ to nullptr. It stays valid
    // afterwards because the move hands over the pointer to the region and does not map it again.
    auto* records = reinterpret_cast<LibShItemRaw*>(addr());
    auto holder = std::make_shared<const LibShAllocation>(std::move(*this));
    std::vector<LibShItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        items.emplace_back(holder, records + k);
    }
    return items;  // the holder's own reference goes here
}

LibShItemRaw& LibShItem::raw() const {
    if (record_ == nullptr) {
        base::panic("shared variable item has no record");
    }
    return *record_;
}

const LibShAllocation& LibShItem::allocation() const {
    if (owner_ == nullptr) {
        base::panic("shared variable item has no attachment");
    }
    return *owner_;
}

// Byte distance from the base divided by the record size: record 3 starts 3 * ITEM_SIZE bytes in,
// which gives 3.
std::size_t LibShItem::index() const {
    return static_cast<std::size_t>(reinterpret_cast<std::byte*>(&raw()) - allocation().addr()) /
           ITEM_SIZE;
}

namespace {

// The value's first bytes, as a naturally aligned object of type T inside `data`.
template <typename T>
std::atomic_ref<T> value_ref(LibShItemRaw& record) {
    // Bounds the alignment a T may need, so that a value starting at a multiple of 8 suits every
    // width used here. A wider type fails to compile.
    static_assert(alignof(T) <= 8 && std::atomic_ref<T>::required_alignment <= 8);
    return std::atomic_ref<T>(*reinterpret_cast<T*>(record.data.data()));
}

// Swapping is its own inverse, so one function serves loads and stores. 0x1234 must lie in memory
// as 34 12: a little-endian host stores it as it is, a big-endian one stores 0x3412.
template <typename T>
T to_little_endian(T value) {
    if constexpr (std::endian::native == std::endian::big) {
        return std::byteswap(value);
    }
    return value;
}

// After an access that met a region shrunk underneath this process (see detail::region_fault).
void check_access(const LibShItem& item) {
    if (detail::region_fault.load(std::memory_order_relaxed)) [[unlikely]] {
        // Called first for its message, which gives the region's name and sizes; the general panic
        // after it makes sure that the program does not carry on if check_size returns.
        item.allocation().check_size();
        base::panic("a shared region shrank underneath this program");
    }
}

}  // namespace

std::int16_t LibShItem::read_short() const {
    const std::int16_t value =
        to_little_endian(value_ref<std::int16_t>(raw()).load(std::memory_order_relaxed));
    // The check has to follow the load, since the access itself is what may reveal the shrinking,
    // and precede the return, so that a bad value never reaches the caller.
    check_access(*this);
    return value;
}

void LibShItem::write_short(std::int16_t value) const {
    value_ref<std::int16_t>(raw()).store(to_little_endian(value), std::memory_order_relaxed);
    check_access(*this);
}

void LibShItem::write_byte(std::uint8_t value) const {
    value_ref<std::uint8_t>(raw()).store(value, std::memory_order_relaxed);
    check_access(*this);
}

namespace {

template <typename T>
T read_value(const LibShItem& item) {
    // A relaxed load is indivisible but gives no order between values: a reader may see a new
    // value in one record and still an old one in another that was written earlier.
    const T value = to_little_endian(value_ref<T>(item.raw()).load(std::memory_order_relaxed));
    check_access(item);
    return value;
}

// T comes from the argument, so its type sets the width of the store: a std::uint16_t writes
// exactly two bytes. Changing a caller's parameter type would change how many bytes are
// overwritten.
template <typename T>
void write_value(const LibShItem& item, T value) {
    value_ref<T>(item.raw()).store(to_little_endian(value), std::memory_order_relaxed);
    check_access(item);
}

// Byte `k` of the value, as an object that one byte-wide load or store reaches.
std::atomic_ref<std::uint8_t> byte_ref(LibShItemRaw& record, std::size_t k) {
    return std::atomic_ref<std::uint8_t>(record.data[k]);
}

}  // namespace

std::uint8_t LibShItem::read_u8() const {
    return read_value<std::uint8_t>(*this);
}
std::uint16_t LibShItem::read_u16() const {
    return read_value<std::uint16_t>(*this);
}
std::uint32_t LibShItem::read_u32() const {
    return read_value<std::uint32_t>(*this);
}
std::uint64_t LibShItem::read_u64() const {
    return read_value<std::uint64_t>(*this);
}
void LibShItem::write_u8(std::uint8_t value) const {
    write_value(*this, value);
}
void LibShItem::write_u16(std::uint16_t value) const {
    write_value(*this, value);
}
void LibShItem::write_u32(std::uint32_t value) const {
    write_value(*this, value);
}
void LibShItem::write_u64(std::uint64_t value) const {
    write_value(*this, value);
}

// Each byte is loaded on its own, so the copy as a whole is not a snapshot: while another process
// replaces "abc" with "xyz" in ascending order, a reader can get "xbc". An empty span copies
// nothing but still needs a record and is still checked.
void LibShItem::read_bytes(std::span<std::uint8_t> out) const {
    LibShItemRaw& record = raw();
    if (out.size() > record.data.size()) {
        base::panic("a value holds at most 64 bytes");
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = byte_ref(record, k).load(std::memory_order_relaxed);
    }
    check_access(*this);
}

void LibShItem::write_bytes(std::span<const std::uint8_t> bytes) const {
    LibShItemRaw& record = raw();
    // Tested before the first store, so an oversized input leaves the record as it was.
    if (bytes.size() > record.data.size()) {
        base::panic("a value holds at most 64 bytes");
    }
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        byte_ref(record, k).store(bytes[k], std::memory_order_relaxed);
    }
    // One check after the loop covers all the stores; by then the bytes have already been written.
    check_access(*this);
}

}  // namespace ulvlibsh
