#include "ulvlibsh/catalogue.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace ulvlibsh {

LibShNameMap build_name_map(const std::vector<LibShItem>& items) {
    LibShNameMap names;
    names.reserve(items.size());
    for (const LibShItem& item : items) {
        // An existing key keeps its first copy and takes the later item.
        names.insert_or_assign(std::string(item.raw().name_text()), &item);
    }
    return names;
}

namespace {

const LibShItem* required(const LibShNameMap& names, const char* name) {
    const auto it = names.find(name);
    if (it == names.end()) {
        base::panic(fmt::format("required variable {} is missing from the shared table", name));
    }
    return it->second;
}

// Channels 0, 1, 2, ... of a family until the first missing name.
template <typename Pattern>
std::vector<const LibShItem*> family(const LibShNameMap& names, Pattern pattern) {
    std::vector<const LibShItem*> channels;
    for (std::int32_t i = 0;; ++i) {
        const auto it = names.find(pattern(i));
        if (it == names.end()) {
            return channels;
        }
        channels.push_back(it->second);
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
