#include "ulvlibsh/catalogue.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

#include <fmt/format.h>

#include "base/panic.h"

namespace ulvlibsh {

namespace {

std::uint64_t hash_of(std::string_view name) noexcept {
    return std::hash<std::string_view>{}(name);
}

std::uint32_t tag_of(std::uint64_t hash) noexcept {
    return static_cast<std::uint32_t>(hash >> 32);
}

// How many records ahead build_name_map() asks for the slot it will probe: the slot table of a
// large table is far bigger than the caches, and a probe is then a wait for memory.
constexpr std::size_t PREFETCH_AHEAD = 16;

}  // namespace

std::size_t LibShNameMap::slot_index(std::string_view name, std::uint64_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = tag_of(hash);
    for (auto i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.record_plus_one == 0 ||
            (slot.tag == tag && name_of(slot.record_plus_one - 1) == name)) {
            return i;
        }
    }
}

const LibShItem* LibShNameMap::find(std::string_view name) const noexcept {
    if (slots_.empty()) {
        return nullptr;
    }
    const Slot& slot = slots_[slot_index(name, hash_of(name))];
    return slot.record_plus_one == 0 ? nullptr : items_ + (slot.record_plus_one - 1);
}

LibShNameMap build_name_map(const std::vector<LibShItem>& items) {
    LibShNameMap map;
    map.items_ = items.data();
    const std::size_t count = items.size();
    // Every name is copied first and the map is built from the copies: another process may
    // write the records meanwhile, and the map must hold the text it compares.
    map.starts_.reserve(count + 1);
    map.names_.reserve(24 * count);  // typical names; longer ones grow the block now and then
    for (const LibShItem& item : items) {
        map.starts_.push_back(static_cast<std::uint32_t>(map.names_.size()));
        map.names_.append(item.raw().name_text());
    }
    map.starts_.push_back(static_cast<std::uint32_t>(map.names_.size()));

    // At most half full, so that a probe ends after a slot or two. The hashes of the next
    // PREFETCH_AHEAD records are known ahead, and their slots asked for.
    map.slots_.resize(std::bit_ceil(std::max<std::size_t>(16, 2 * count)));
    const std::size_t mask = map.slots_.size() - 1;
    std::array<std::uint64_t, PREFETCH_AHEAD> ahead{};
    const auto look_ahead = [&](std::size_t k) {
        if (k < count) {
            ahead[k % PREFETCH_AHEAD] = hash_of(map.name_of(k));
            __builtin_prefetch(
                &map.slots_[static_cast<std::size_t>(ahead[k % PREFETCH_AHEAD]) & mask]);
        }
    };
    for (std::size_t k = 0; k < PREFETCH_AHEAD; ++k) {
        look_ahead(k);
    }
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t hash = ahead[k % PREFETCH_AHEAD];
        look_ahead(k + PREFETCH_AHEAD);
        LibShNameMap::Slot& slot = map.slots_[map.slot_index(map.name_of(k), hash)];
        if (slot.record_plus_one == 0) {
            slot.tag = tag_of(hash);
            ++map.size_;
        }
        slot.record_plus_one = static_cast<std::uint32_t>(k + 1);  // a later record replaces it
    }
    return map;
}

namespace {

const LibShItem* required(const LibShNameMap& names, const char* name) {
    const LibShItem* item = names.find(name);
    if (item == nullptr) {
        base::panic(fmt::format("required variable {} is missing from the shared table", name));
    }
    return item;
}

// Channels 0, 1, 2, ... of a family until the first missing name.
template <typename Pattern>
std::vector<const LibShItem*> family(const LibShNameMap& names, Pattern pattern) {
    std::vector<const LibShItem*> channels;
    for (std::int32_t i = 0;; ++i) {
        const LibShItem* item = names.find(pattern(i));
        if (item == nullptr) {
            return channels;
        }
        channels.push_back(item);
    }
}

}  // namespace

LibShCached LibShCached::new_(const LibShNameMap& names) {
    LibShCached c{};
    c.errors_in = required(names, "KMVSH_ErrorsIn");
    c.errors_out = required(names, "KMVSH_ErrorsOut");
    c.connect_status = required(names, "KMVSH_KMVConnectStatus");
    c.connect_indikator = required(names, "KMVSH_KMVConnectIndikator");
    c.get_output_relay = required(names, "KMVSH_KMVGetOutputRelay");
    c.set_output_relay = required(names, "KMVSH_KMVSetOutputRelay");
    c.zero_counter = required(names, "KMVSH_KMVZeroCounter");
    c.last_contact = required(names, "KMVSH_LastContact");
    c.last_data = required(names, "KMVSH_LastData");
    c.watchdog = required(names, "KMVSH_watchdog");
    c.di = family(names, [](std::int32_t i) { return fmt::format("KMVSH_DI_{:03}", i); });
    c.ai = family(names, [](std::int32_t i) { return fmt::format("KMVSH_AI_{:02}", i); });
    c.do_ = family(names, [](std::int32_t i) { return fmt::format("KMVSH_DO_{:03}", i); });
    c.ao = family(names, [](std::int32_t i) { return fmt::format("KMVSH_AO_{:02}", i); });
    c.count = family(names, [](std::int32_t i) { return fmt::format("KMVSH_Count_{:01}", i); });
    return c;
}

}  // namespace ulvlibsh
