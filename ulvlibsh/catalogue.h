// The catalogue of the driver's variables: ten required single variables and five channel
// families, resolved by name once at start-up.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "ulvlibsh/allocation.h"

namespace ulvlibsh {

/// Record name to item. Of several records with one name, the one with the highest index wins.
using LibShNameMap = std::unordered_map<std::string, const LibShItem*>;

/// Builds the name map of `items`: room for every item is reserved first, then each record's
/// name is copied in list order, a later record replacing an earlier one of the same name.
/// A record name that is not valid UTF-8 is a fatal error. The map must not outlive `items`.
LibShNameMap build_name_map(const std::vector<LibShItem>& items);

/// References into the item list; the catalogue owns its lists, not the items, and must not
/// outlive the item list.
struct LibShCached {
    const LibShItem* errors_in;
    const LibShItem* errors_out;
    const LibShItem* connect_status;
    const LibShItem* connect_indikator;
    const LibShItem* get_output_relay;
    const LibShItem* set_output_relay;
    const LibShItem* zero_counter;
    const LibShItem* last_contact;
    const LibShItem* last_data;
    const LibShItem* watchdog;
    std::vector<const LibShItem*> di;     // KMVSH_DI_000, KMVSH_DI_001, ...
    std::vector<const LibShItem*> ai;     // KMVSH_AI_00, KMVSH_AI_01, ...
    std::vector<const LibShItem*> do_;    // KMVSH_DO_000, ...
    std::vector<const LibShItem*> ao;     // KMVSH_AO_00, ...
    std::vector<const LibShItem*> count;  // KMVSH_Count_0, ...

    /// Resolves the catalogue. A missing required variable is a fatal error that names it;
    /// a family ends at its first missing index and may be empty.
    static LibShCached new_(const LibShNameMap& names);
};

}  // namespace ulvlibsh
