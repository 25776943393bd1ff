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

/// The reference of `serial` from the register of `store`.
quimbrel::Result<ReferenceInstrument> registered_reference(RecordsStore* store,
                                                           const std::string& serial) {
    if (store == nullptr) {
        return std::unexpected(quimbrel::Error("--reference-id needs the records' register"));
    }
    auto found = store->reference(serial);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (!*found) {
        return std::unexpected(quimbrel::Error(fmt::format(
            "the register at {} holds no reference instrument of serial {}: kmvcal reference "
            "add FILE adds its reference file",
            store->where(), base::utf8::shown(serial))));
    }
    return std::move((*found)->instrument);
}

}  // namespace

quimbrel::Result<Identity> identity_of(const CertificateRequest& request,
                                       std::string_view measured_utc, RecordsStore* store) {
    Identity identity;
    identity.device_serial = request.device_serial;
    identity.operator_name = request.operator_name;
    identity.customer = request.customer;
    identity.temperature_c = request.temperature_c;
    identity.humidity_percent = request.humidity_percent;
    if (request.certificate) {
        identity.certificate = *request.certificate;
    }
    if (request.reference_file || request.reference_id) {
        auto reference = request.reference_file
                             ? read_reference_file(*request.reference_file)
                             : registered_reference(store, *request.reference_id);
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

quimbrel::Result<> number_certificate(Identity& identity, RecordsStore& store,
                                      std::string_view started_utc) {
    if (!identity.certificate.empty()) {
        return {};
    }
    if (!identity.device_serial) {
        identity.certificate = unnumbered_certificate(started_utc);
        return {};
    }
    auto sequence = store.reserve_sequence(*identity.device_serial);
    if (!sequence) {
        return std::unexpected(sequence.error());
    }
    identity.sequence = *sequence;
    identity.certificate =
        certificate_number(identity.device_model, *identity.device_serial, *identity.sequence);
    return {};
}

}  // namespace kmvcal
