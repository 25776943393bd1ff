#include "tools/kmvcal/commands/certificate_identity.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "support/file_io.h"
#include "tools/kmvcal/files/identity_files.h"
#include "ulvlibsh/value.h"

namespace kmvcal {
namespace {

/// The largest history read for the next sequence number: some 10^5 runs of eight channels.
constexpr std::uintmax_t MAX_HISTORY_BYTES = 512u << 20;

/// The value of the table's variable `name` as text, when the table has it and it is not empty.
std::optional<std::string> table_text(const ulvlibsh::LibShTable& table, std::string_view name) {
    const ulvlibsh::LibShItem* item = table.find(std::string(name));
    if (item == nullptr) {
        return std::nullopt;
    }
    std::string text = ulvlibsh::value_text(*item, false);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

quimbrel::Result<Identity> identity_of(const CertificateRequest& request,
                                       std::string_view measured_utc) {
    Identity identity;
    identity.device_serial = request.device_serial;
    identity.operator_name = request.operator_name;
    identity.customer = request.customer;
    identity.temperature_c = request.temperature_c;
    identity.humidity_percent = request.humidity_percent;
    if (request.certificate) {
        identity.certificate = *request.certificate;
    }
    if (request.reference_file) {
        auto reference = read_reference_file(*request.reference_file);
        if (!reference) {
            return std::unexpected(reference.error());
        }
        auto date = local_date_of(measured_utc);
        if (!date) {
            return std::unexpected(date.error());
        }
        if (auto due = check_due(*reference, *date); !due) {
            return std::unexpected(due.error());
        }
        identity.reference = std::move(*reference);
    }
    if (request.lab_file) {
        auto lab = read_lab_file(*request.lab_file);
        if (!lab) {
            return std::unexpected(lab.error());
        }
        identity.lab = std::move(*lab);
    }
    if (request.as_left_of) {
        auto found = read_earlier_run(*request.as_left_of);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (found->device_serial != request.device_serial) {
            return std::unexpected(quimbrel::Error(fmt::format(
                "the as-found run in {} is of device serial {}, not {}: an as-left run is of the "
                "same device",
                base::utf8::shown(*request.as_left_of),
                found->device_serial ? base::utf8::shown(*found->device_serial) : "(not given)",
                base::utf8::shown(request.device_serial.value_or("")))));
        }
        identity.as_found = std::move(*found);
        identity.as_left_limit_factor = request.as_left_limit_factor;
    }
    return identity;
}

void add_table_identity(Identity& identity, const ulvlibsh::LibShTable& table) {
    identity.device_model = table_text(table, "KMVSH_DeviceName");
    if (const std::optional<std::string> firmware = table_text(table, "KMVSH_FirmwareVersion")) {
        if (const auto number = ulvlibsh::parse_integer(*firmware, 0, 65535)) {
            identity.firmware = static_cast<std::uint16_t>(*number);
        }
    }
    if (!identity.operator_name) {
        identity.operator_name = table_text(table, "MEMSH_BenchOperator");
    }
}

quimbrel::Result<> number_certificate(Identity& identity, const std::string& history_path,
                                      std::string_view started_utc) {
    if (!identity.certificate.empty()) {
        return {};
    }
    if (!identity.device_serial) {
        identity.certificate = unnumbered_certificate(started_utc);
        return {};
    }
    History history;
    std::error_code ec;
    if (std::filesystem::exists(history_path, ec)) {
        auto text = support::read_input(history_path, MAX_HISTORY_BYTES);
        if (!text) {
            return std::unexpected(text.error());
        }
        history = parse_history(*text);
    }
    identity.sequence = next_sequence(history, *identity.device_serial);
    identity.certificate =
        certificate_number(identity.device_model, *identity.device_serial, *identity.sequence);
    return {};
}

}  // namespace kmvcal
