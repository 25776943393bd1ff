// The accuracy of the reference instrument the operator reads the outputs with: per range a
// maker's data sheet (+-(% of reading + % of range + volts), rectangular) or its calibration
// certificate's expanded uncertainty with its k.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kmvcal {

/// One range of the instrument. The bound at a reading V is
/// percent_of_reading/100 x |V| + percent_of_range/100 x range_volts + volts.
struct AccuracyRange {
    double range_volts = 0.0;  // the range's nominal full scale, as "% of range" takes it
    double percent_of_reading = 0.0;
    double percent_of_range = 0.0;
    double volts = 0.0;
    /// The step of the instrument's display on this range; empty: the typed reading's own.
    std::optional<double> resolution_volts{};
    /// The largest |V| the range reads (a meter's overrange: 12 V on its 10 V range, say);
    /// empty: range_volts.
    std::optional<double> max_volts{};
};

/// How the instrument's accuracy is known.
struct ReferenceAccuracy {
    enum class Form {
        datasheet,    // the maker's bounds: rectangular, divisor sqrt(3)
        certificate,  // its certificate's expanded uncertainty: normal, divisor k
    };
    Form form = Form::datasheet;
    double k = 2.0;                     // certificate: the coverage factor it states
    std::vector<AccuracyRange> ranges;  // in any order
};

/// The instrument's accuracy at one reading, split into the part that grows with the reading
/// (a scale error, common to every reading of a channel: it moves the gain) and the part that
/// does not (common too: it moves the offset).
struct AccuracyAt {
    double proportional_volts = 0.0;       // percent_of_reading/100 x |V|
    double constant_volts = 0.0;           // percent_of_range/100 x range + volts
    double bound_volts = 0.0;              // their sum: a half-width, or an expanded uncertainty
    double divisor = 1.0;                  // sqrt(3) for a data sheet, k for a certificate
    const AccuracyRange* range = nullptr;  // the range used: the smallest that holds |V|
};

/// The largest reading of `range`: its max_volts, else its range_volts.
double range_limit(const AccuracyRange& range) noexcept;

/// The accuracy at `volts`: the smallest range whose limit (range_limit) holds |volts|. Fails,
/// naming the reading and the largest range, when no range holds it.
quimbrel::Result<AccuracyAt> accuracy_at(const ReferenceAccuracy& accuracy, double volts);

/// Checks an accuracy as a reference file gives it: at least one range, every range above 0,
/// every term finite and not negative, k above 0; the error says which range and term.
quimbrel::Result<> check_accuracy(const ReferenceAccuracy& accuracy);

/// The resolution of a typed number: the step of its last digit ("1.2345" -> 0.0001, "2" -> 1,
/// "1.50e-3" -> 0.00001), in the number's unit; empty for a text that is not a plain decimal
/// number.
std::optional<double> typed_resolution(const std::string& text);

}  // namespace kmvcal
