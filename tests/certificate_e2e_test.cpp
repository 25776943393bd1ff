// The real kmvcal and kmvsim on a table of the sample definitions, for what a certificate names
// and how it decides: a reference past its due date refused before the table is touched, the
// device and the operator read from the table and numbered per device across runs, an as-left
// run of another device refused and one of the same device naming its as-found run, a verdict
// on the limit ending with the conditional status under the guarded rule, and the certificate
// printed to PDF by a real browser.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/temp_files.h"
#include "tests/harness/programs.h"
#include "tests/harness/sweep_bench.h"
#include "ulvlibsh/table.h"
#include "ulvlibsh/value.h"

namespace certificate_e2e {
namespace {

using namespace std::chrono_literals;
using e2e::Finished;
using nlohmann::json;
using qtest::ExitStatus;
using ::testing::HasSubstr;

json read_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

// A bench with the simulator, and a short sweep of one channel.
struct CertificateBench : e2e::SweepBench {
    void start_simulator() {
        sim = e2e::start_simulator(table, {"--seed", "5", "--period-ms", "10", "--noise", "1"});
    }
    void set_operator(const std::string& name) const {
        const ulvlibsh::LibShItem* item = mine.find("MEMSH_BenchOperator");
        ASSERT_NE(item, nullptr);
        ulvlibsh::write_value(*item, *ulvlibsh::parse_value(*ulvlibsh::value_type('$'), name));
    }
    Finished short_sweep(const std::string& out, std::vector<std::string> extra,
                         const std::string& points = "-4096,4096",
                         const std::string& samples = "20") const {
        std::vector<std::string> args = {"--channels", "0",         "--points",
                                         points,       "--samples", samples};
        args.insert(args.end(), extra.begin(), extra.end());
        return e2e::run_to_end(e2e::kmvcal_path(), sweep(out, std::move(args)));
    }
    std::unique_ptr<qtest::Process> sim;
};

// A reference instrument past its due date ends the sweep with status 2 and the date named,
// before the table is touched: no folder, no history, the outputs as they were (no driver runs:
// the sweep never gets as far as waiting for one).
TEST(CertificateE2eTest, AReferencePastItsDueDateIsRefusedBeforeTheTable) {
    const CertificateBench bench;
    const std::string meter = e2e::write_reference_file(bench.path("meter.json"), "2020-01-31");
    const Finished run = bench.short_sweep("run", {"--reference", "--reference-file", meter});
    EXPECT_EQ(run.status, ExitStatus::exited_with(2)) << run.err;
    EXPECT_THAT(run.err, HasSubstr("was due for calibration on 2020-01-31"));
    EXPECT_THAT(run.err, HasSubstr(meter));
    EXPECT_FALSE(std::filesystem::exists(bench.path("run")));
    EXPECT_TRUE(bench.stored_runs().empty());
    EXPECT_EQ(bench.outputs(), e2e::SweepBench::outputs_before());
}

// The device's model and firmware come from the table (the simulator fills them), the operator
// from MEMSH_BenchOperator unless --operator names one, and each run of one serial gets the
// next number of that device; another serial starts at 1. All of it in result.json and the
// history line.
TEST(CertificateE2eTest, IdentitiesComeFromTheTableAndNumbersFollowTheDevice) {
    CertificateBench bench;
    bench.start_simulator();
    bench.set_operator("Ada Lovelace");
    struct Run {
        std::string out;
        std::vector<std::string> extra;
        std::string certificate;
        std::string operator_name;
    };
    const Run runs[] = {
        {"a",
         {"--device-serial", "4711", "--temperature", "23.1", "--humidity", "41"},
         "KMV88-4711-0001",
         "Ada Lovelace"},
        {"b", {"--device-serial", "4711", "--operator", "Zoë"}, "KMV88-4711-0002", "Zoë"},
        {"c", {"--device-serial", "0815"}, "KMV88-0815-0001", "Ada Lovelace"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.out);
        const Finished run = bench.short_sweep(r.out, r.extra);
        ASSERT_EQ(run.status, ExitStatus::exited_with(0)) << run.err << run.out;
        const json identity = read_json(bench.path(r.out + "/result.json"))["identity"];
        EXPECT_EQ(identity["certificate"], r.certificate);
        EXPECT_EQ(identity["device_model"], "KMV88");
        EXPECT_EQ(identity["firmware"], 100);
        EXPECT_EQ(identity["device_serial"], r.extra[1]);
        EXPECT_EQ(identity["operator"], r.operator_name);
    }
    const json first = read_json(bench.path("a/result.json"))["identity"];
    EXPECT_EQ(first["environment"]["temperature_c"], 23.1);
    EXPECT_EQ(first["environment"]["humidity_percent"], 41.0);
    const json lines = bench.stored_runs();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["certificate"], "KMV88-4711-0002");
    EXPECT_EQ(lines[1]["device"]["serial"], "4711");
    EXPECT_EQ(bench.outputs(), e2e::SweepBench::outputs_before());
}

// An as-left run must be of the as-found run's device: another serial is refused with status 2
// before the table is touched; the same serial records the as-found run and its tightened
// tolerances.
TEST(CertificateE2eTest, AnAsLeftRunNamesItsAsFoundRunOfTheSameDevice) {
    CertificateBench bench;
    bench.start_simulator();
    ASSERT_EQ(bench.short_sweep("found", {"--device-serial", "4711"}).status,
              ExitStatus::exited_with(0));
    const Finished other =
        bench.short_sweep("left", {"--device-serial", "4712", "--as-left-of", bench.path("found")});
    EXPECT_EQ(other.status, ExitStatus::exited_with(2)) << other.err;
    EXPECT_THAT(other.err, HasSubstr("4711"));
    EXPECT_FALSE(std::filesystem::exists(bench.path("left")));

    const Finished left =
        bench.short_sweep("left", {"--device-serial", "4711", "--as-left-of", bench.path("found"),
                                   "--as-left-limit-factor", "0.8"});
    ASSERT_EQ(left.status, ExitStatus::exited_with(0)) << left.err << left.out;
    const json result = read_json(bench.path("left/result.json"));
    EXPECT_EQ(result["identity"]["as_found"]["certificate"], "KMV88-4711-0001");
    EXPECT_EQ(result["identity"]["certificate"], "KMV88-4711-0002");
    EXPECT_EQ(result["identity"]["as_left_limit_factor"], 0.8);
    EXPECT_DOUBLE_EQ(result["tolerances"]["max_gain_error_ppm"].get<double>(), 16'000.0);
    EXPECT_DOUBLE_EQ(result["tolerances"]["max_offset_counts"].get<double>(), 16.0);
    EXPECT_EQ(bench.outputs(), e2e::SweepBench::outputs_before());
}

// A gain error exactly on its limit: under the guarded rule its U reaches across the limit, a
// CONDITIONAL PASS that ends with status 5; the simple rule passes it (0). A limit a little
// tighter is a CONDITIONAL FAIL (5), FAIL (4) under the simple rule.
TEST(CertificateE2eTest, AnErrorOnItsLimitIsConditionalUnderTheGuardedRule) {
    CertificateBench bench;
    bench.start_simulator();
    ASSERT_EQ(bench.short_sweep("run", {}, "-8191,8191", "200").status, ExitStatus::exited_with(0));
    const json channel = read_json(bench.path("run/result.json"))["channels"][0];
    const double gain_error = std::abs(channel["gain_error_ppm"].get<double>());
    const double u = channel["judgements"][0]["gain_error"]["expanded"].get<double>();
    ASSERT_GT(u, 0.0);
    struct Case {
        const char* rule;
        double limit;
        int status;
        const char* verdict;
    };
    const Case cases[] = {
        {"guarded", gain_error, 5, "CONDITIONAL PASS"},
        {"simple", gain_error, 0, "PASS"},
        {"guarded", gain_error - u / 2, 5, "CONDITIONAL FAIL"},
        {"simple", gain_error - u / 2, 4, "FAIL"},
        {"guarded", gain_error + 2 * u, 0, "PASS"},
        {"guarded", std::max(0.0, gain_error - 2 * u), 4, "FAIL"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", c.rule, c.limit));
        const std::string out = bench.path(fmt::format("refit{}", k++));
        const Finished fit =
            bench.kmvcal({"fit", bench.path("run/points.csv"), "--out", out, "--decision-rule",
                          c.rule, "--max-gain-error", fmt::format("{:.17g}", c.limit)});
        EXPECT_EQ(fit.status, ExitStatus::exited_with(c.status)) << fit.err << fit.out;
        EXPECT_THAT(fit.out, HasSubstr(fmt::format("AO0>AI0")));
        EXPECT_THAT(fit.out, HasSubstr(c.verdict));
        EXPECT_EQ(read_json(out + "/result.json")["decision_rule"], c.rule);
    }
}

// The certificate printed by a real browser: certificate.pdf beside report.html, its text with
// the certificate's number. (The layout's own checks are the print test's.)
TEST(CertificateE2eTest, ARunPrintsItsCertificateWithABrowserWhenOneIsInstalled) {
    if (!std::filesystem::exists("/usr/bin/chromium") &&
        !std::filesystem::exists("/usr/bin/weasyprint")) {
        GTEST_SKIP() << "neither chromium nor weasyprint is installed (scripts/test installs them)";
    }
    const CertificateBench bench;
    const std::string points = bench.path("points.csv");
    qtest::write_file(points,
                      "point,set_point,channel,count,mean,sd,sem,min,max\n"
                      "0,-4096,0,100,-4090.5,1.2,0.12,-4093,-4088\n"
                      "1,4096,0,100,4101.25,1.2,0.12,4098,4104\n");
    qtest::ProcessOptions o =
        e2e::on_table(bench.table, {"--records", bench.records(), "fit", points, "--out",
                                    bench.path("fit"), "--certificate", "T-42"});
    o.env = {{"KMVCAL_PDF_RENDERER", std::nullopt}};
    const Finished fit = e2e::run_to_end(e2e::kmvcal_path(), o, 300s);
    ASSERT_EQ(fit.status, ExitStatus::exited_with(0)) << fit.err << fit.out;
    EXPECT_THAT(fit.out, HasSubstr(bench.path("fit/certificate.pdf")));
    qtest::ProcessOptions pdftotext;
    pdftotext.args = {bench.path("fit/certificate.pdf"), "-"};
    const Finished text = e2e::run_to_end("/usr/bin/pdftotext", pdftotext);
    EXPECT_THAT(text.out, HasSubstr("T-42"));
}

}  // namespace
}  // namespace certificate_e2e
