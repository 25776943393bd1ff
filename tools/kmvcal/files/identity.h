// Who and what a calibration was made of and with: the device under test, the operator, the
// reference instrument, the lab and its customer, the conditions, the certificate's number, and
// the runs a certificate names (the as-found run of an as-left run, the run a refit recalculates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/kmvcal/model/decision.h"
#include "tools/kmvcal/model/reference_accuracy.h"

namespace kmvcal {

/// The reference instrument the outputs were read with, as its reference file describes it.
struct ReferenceInstrument {
    std::string file;  // the reference file, an absolute path
    std::string make;
    std::string model;
    std::string serial;
    std::string certificate;    // the number of its calibration certificate
    std::string calibrated_on;  // a local date, YYYY-MM-DD
    std::string due_on;         // a local date, YYYY-MM-DD: the last day it may be used
    ReferenceAccuracy accuracy;
};

/// The issuing lab, as its lab file (--lab FILE) describes it.
struct Lab {
    std::string name;
    std::string address;        // may span lines
    std::string accreditation;  // "D-K-12345-01", say; empty: not accredited
};

/// One channel of an earlier run as a later certificate shows it.
struct EarlierChannel {
    std::size_t channel = 0;
    Verdict verdict = Verdict::fail;
    std::optional<double> gain_error_ppm{};
    std::optional<double> gain_error_u_ppm{};  // its U
    std::optional<double> offset_counts{};
    std::optional<double> offset_u_counts{};  // its U
    std::optional<double> nonlinearity_counts{};
    std::optional<double> nonlinearity_u_counts{};  // its U
};

/// An earlier run that a certificate names: the as-found run of an as-left run, or the run a
/// refit recalculates.
struct EarlierRun {
    std::string folder;                   // its folder, an absolute path
    std::optional<std::string> run_id{};  // its result.json's run id; empty for an older run
    std::optional<std::string> certificate{};
    std::optional<std::string> device_serial{};
    std::string started;                 // UTC, as RunInfo has it
    std::string finished;                // UTC
    std::optional<DecisionRule> rule{};  // empty: a run of a kmvcal without decision rules
    Verdict verdict = Verdict::fail;
    std::vector<EarlierChannel> channels{};
};

/// The identities and conditions of a run, as result.json, the history line and the
/// certificate carry them.
struct Identity {
    /// KMVSH_DeviceName: the device's model; empty when the table has no such variable.
    std::optional<std::string> device_model{};
    /// KMVSH_FirmwareVersion, shown as a number; empty when the table has no such variable.
    std::optional<std::uint16_t> firmware{};
    std::optional<std::string> device_serial{};      // --device-serial; empty: "serial not given"
    std::optional<std::string> operator_name{};      // --operator, else MEMSH_BenchOperator
    std::optional<std::string> customer{};           // --customer
    std::optional<Lab> lab{};                        // --lab FILE
    std::optional<ReferenceInstrument> reference{};  // --reference-file FILE
    std::optional<double> temperature_c{};           // --temperature
    std::optional<double> humidity_percent{};        // --humidity
    /// The certificate's number: --certificate, or one made from the device and its sequence
    /// (certificate_number).
    std::string certificate{};
    /// The per-device sequence number the certificate number was made from; empty when it was
    /// given or the device has no serial.
    std::optional<std::uint32_t> sequence{};
    /// An as-left run: the as-found run it follows (--as-left-of DIR), and the factor its
    /// tolerances were tightened by (--as-left-limit-factor).
    std::optional<EarlierRun> as_found{};
    std::optional<double> as_left_limit_factor{};
    /// A refit: the run whose points it recalculates, when its result.json was found.
    std::optional<EarlierRun> recalculated_from{};
};

}  // namespace kmvcal
