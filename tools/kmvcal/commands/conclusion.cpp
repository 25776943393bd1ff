/*
 * Carries a run from its opening facts to its exit status. new_run fills the RunInfo a command
 * completes and passes to conclude, which writes the files, prints the summary, tries the PDF and
 * stores the run, in that order. The records come last because store_run reads the run back from
 * the folder instead of taking it from memory. A PDF that fails leaves the exit status alone,
 * while a store that fails replaces the verdict's status with an error.
 */
#include "tools/kmvcal/commands/conclusion.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/console.h"
#include "support/file_io.h"
#include "support/messages.h"
#include "support/time_stamp.h"
#include "tools/kmvcal/files/certificate_pdf.h"
#include "tools/kmvcal/records/import.h"

namespace kmvcal {
namespace {

/// A new run's id: 128 random bits as 32 hexadecimal digits.
std::string new_run_id() {
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        // Each draw is padded to eight digits, so 0x1f adds "0000001f" and four draws give 32
        // characters however small the numbers are.
        id += fmt::format("{:08x}", random());
    }
    return id;
}

std::string utc_now() {
    return support::utc_time_stamp(std::chrono::system_clock::now(), 3);
}

/// Stores the run `folder` holds in `store`: what an import of the folder stores, read back
/// from its files.
quimbrel::Result<> store_run(RecordsStore& store, const RunFolder& folder) {
    auto run = run_of_folder(folder.path());
    if (!run) {
        return std::unexpected(run.error());
    }
    auto added = store.add_run(*run);
    if (!added) {
        return std::unexpected(added.error());
    }
    return {};
}

/// certificate.pdf from report.html, when a renderer is installed; a PDF that could not be
/// made is said, the run's other files whole (report.html is the certificate then).
void print_pdf(const RunFolder& folder) {
    std::error_code ec;
    const std::string html = std::filesystem::absolute(folder.report_path(), ec).string();
    const std::string pdf = std::filesystem::absolute(folder.certificate_path(), ec).string();
    auto printed = print_certificate(html, pdf);
    if (!printed) {
        // The error is said here and not returned, so conclude still goes on to store the run and
        // report its verdict.
        support::say_error(printed.error());
        support::say(fmt::format("the certificate is {}: print it on A4 from a browser", html));
        return;
    }
    switch (printed->kind) {
        case PdfOutcome::Kind::printed:
            print(fmt::format("certificate: {}\n", pdf));
            break;
        case PdfOutcome::Kind::no_renderer:
            support::say(NO_RENDERER_TEXT);
            break;
        case PdfOutcome::Kind::not_here:
            print(fmt::format("certificate: {} (print it on A4 from a browser)\n", html));
            break;
        case PdfOutcome::Kind::disabled:
            break;
    }
}

}  // namespace

support::ExitStatus verdict_status(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::pass:
            return support::ExitStatus::success;
        case Verdict::conditional_pass:
        case Verdict::conditional_fail:
            return support::ExitStatus::calibration_conditional;
        case Verdict::fail:
            // A fail leaves the switch for the return below it, which also catches a value outside
            // the enumerators, so an unexpected verdict can't end as success.
            break;
    }
    return support::ExitStatus::calibration_failed;
}

void print(std::string_view text) {
    if (const int error = support::write_stdout(text); error != 0) {
        static std::atomic<bool> told{false};
        // exchange returns the old value, so even with several threads failing at once just the
        // first sees false and speaks; the flag is never reset.
        if (!told.exchange(true)) {
            support::say(support::stdout_write_error(error).text());
        }
    }
}

RunInfo new_run(std::string source, RunSettings settings) {
    RunInfo info;
    info.program_version = QUIMBREL_VERSION;
    info.run_id = new_run_id();
    info.started = utc_now();
    info.source = std::move(source);
    info.settings = std::move(settings);
    return info;
}

quimbrel::Result<support::ExitStatus> conclude(RunFolder& folder, RunInfo info,
                                               std::span<const ChannelPoint> points,
                                               const Tolerances& tolerances, RecordsStore* store) {
    // This points into `info`, so evaluate has to use it before `info` is moved into the other
    // overload. Without a reference instrument it is null, and evaluate gets a null accuracy.
    const ReferenceInstrument* reference =
        info.identity.reference ? &*info.identity.reference : nullptr;
    auto results = evaluate(points, tolerances, reference ? &reference->accuracy : nullptr);
    if (!results) {
        return std::unexpected(results.error());
    }
    return conclude(folder, std::move(info), points, *results, tolerances, store);
}

quimbrel::Result<support::ExitStatus> conclude(RunFolder& folder, RunInfo info,
                                               std::span<const ChannelPoint> points,
                                               std::span<const ChannelResult> results,
                                               const Tolerances& tolerances, RecordsStore* store) {
    folder.keep();
    if (info.finished.empty()) {
        info.finished = utc_now();  // a refit keeps its measurement's
    }
    // Writing comes before any printing or storing: if it fails, the run ends here, with no report
    // path announced and nothing added to the records.
    if (auto written = folder.write_run(info, points, results, tolerances); !written) {
        return std::unexpected(written.error());
    }
    print(summary_text(results, tolerances));
    print(fmt::format("report: {}\n", folder.report_path()));
    print_pdf(folder);
    // A null `store` skips this step, and the run then ends by its verdict alone.
    if (store) {
        if (auto stored = store_run(*store, folder); !stored) {
            support::say_error(stored.error());
            support::say(fmt::format(
                "the run's files in {} are whole; kmvcal records import {} adds the run to the "
                "records at {}",
                folder.path(), folder.path(), store->where()));
            // This outranks the verdict: a run whose channels all pass still ends with error when
            // it isn't in the records, so a calling script can tell.
            return support::ExitStatus::error;
        }
    }
    return verdict_status(overall_verdict(results));
}

}  // namespace kmvcal
