#include "ulvlibsh/catalogue.h"

#include <algorithm>
#include <bit>
#include <functional>

#include <fmt/format.h>

#include "base/panic.h"

namespace ulvlibsh {

namespace {

// The stored part of a name's hash; the slot index comes from its low bits.
std::uint32_t stored_hash(std::size_t hash) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
}

}  // namespace

std::size_t LibShNameMap::slot_index(std::string_view name, std::size_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = stored_hash(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.item == nullptr || (slot.hash == tag && name_of(slot) == name)) {
            return i;
        }
    }
}

const LibShItem* LibShNameMap::find(std::string_view name) const noexcept {
    if (slots_.empty()) {
        return nullptr;
    }
    return slots_[slot_index(name, std::hash<std::string_view>{}(name))].item;
}

LibShNameMap build_name_map(const std::vector<LibShItem>& items) {
    LibShNameMap map;
    // At most half full, so that a probe ends after a slot or two.
    map.slots_.resize(std::bit_ceil(std::max<std::size_t>(16, 2 * items.size())));
    // Room for names of typical length; a longer one grows the block once in a while.
    map.names_.reserve(24 * items.size());
    for (const LibShItem& item : items) {
        // The name is copied first and read from the copy: another process may write the
        // record meanwhile, and the map must hold the text it compared.
        const std::size_t offset = map.names_.size();
        map.names_.append(item.raw().name_text());
        const std::string_view name = std::string_view(map.names_).substr(offset);
        const std::size_t hash = std::hash<std::string_view>{}(name);
        LibShNameMap::Slot& slot = map.slots_[map.slot_index(name, hash)];
        if (slot.item != nullptr) {
            map.names_.resize(offset);  // a later record of a name already held
        } else {
            slot.offset = offset;
            slot.length = static_cast<std::uint32_t>(name.size());
            slot.hash = stored_hash(hash);
            ++map.size_;
        }
        slot.item = &item;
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
