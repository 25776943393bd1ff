// The durable record of a sweep in progress: what the outputs and the relay request held before
// the sweep first wrote, kept where a later run finds it when this one never finishes (killed,
// power lost), so that the values can still be given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kmvcal {

/// What a sweep found in the table before its first write: the values it gives back.
struct SavedOutputs {
    std::vector<std::size_t> channels;      // the analog channels, in the sweep's order
    std::vector<std::string> output_names;  // "KMVSH_AO_00", one per channel
    std::vector<std::int16_t> outputs;      // their values before the sweep wrote, one per channel
    std::string relay_name;                 // "KMVSH_KMVSetOutputRelay"
    std::uint8_t relay = 0;                 // the relay request before the sweep wrote
};

/// Where a sweep keeps its SavedOutputs while it runs. The program's keeps a file (see
/// commands/); tests record the calls.
class RunRecord {
  public:
    virtual ~RunRecord() = default;
    /// Right before the sweep's first write: stores `saved` durably. An error ends the sweep
    /// before anything is written to the table.
    virtual quimbrel::Result<> saving(const SavedOutputs& saved) = 0;
    /// Every saved value was given back to the table: the record of the run in progress goes.
    /// Not called when the give-back wrote nothing or not all (the record stays for `kmvcal
    /// restore`).
    virtual void given_back() noexcept = 0;
};

}  // namespace kmvcal
