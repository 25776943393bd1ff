// What a run's certificate names, gathered before the run touches the table: the command line's
// identities, the reference instrument (refused past its due date), the lab, the as-found run of
// an as-left run; then from the table the device and the operator, and the certificate's number.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/kmvcal/commands/commands.h"
#include "tools/kmvcal/files/identity.h"
#include "tools/kmvcal/records/records.h"
#include "ulvlibsh/table.h"

namespace kmvcal {

/// The identities of `request` with the files it names read: the reference file, whose due
/// date (inclusive) must not lie before the local date of `measured_utc` (the measurement's
/// start); the lab file; the as-found run of --as-left-of, which must be of the same device
/// serial; the reference --reference-id names, from the register of `store`, checked as a
/// file's. Every error names the file or the register and what is wrong; the command ends with
/// status 2 on it.
quimbrel::Result<Identity> identity_of(const CertificateRequest& request,
                                       std::string_view measured_utc, RecordsStore* store);

/// The device's model and firmware from KMVSH_DeviceName and KMVSH_FirmwareVersion, and the
/// operator from MEMSH_BenchOperator when --operator gave none, each when the table has it and
/// it is not empty.
void add_table_identity(Identity& identity, const ulvlibsh::LibShTable& table);

/// The certificate's number when --certificate gave none: with a serial, the device's next
/// sequence, which `store` gives out to this run alone; without one, a number made from
/// `started_utc`. The error is the store's.
quimbrel::Result<> number_certificate(Identity& identity, RecordsStore& store,
                                      std::string_view started_utc);

}  // namespace kmvcal
