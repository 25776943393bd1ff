// The real kmvcal with its records on both engines: a SQLite file of the test's own, and a
// database of its own on the PostgreSQL server of KMVCAL_TEST_POSTGRESQL (scripts/test starts
// one; without it those cases are skipped and say so). Sixteen processes storing their runs at
// once, each run whole; a history file imported twice adds its runs once; a reference of the
// register past its due date refused before the table; a server stopped during a sweep leaves
// the run's folder whole, and the import of the folder adds it later; an unreachable server
// refused before the table; a password that shows nowhere.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_files.h"
#include "testing/text.h"
#include "tests/harness/programs.h"
#include "tests/harness/sweep_bench.h"
#include "tools/kmvcal/records/postgresql_connection.h"
#include "tools/kmvcal/records/records.h"

namespace records_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Finished;
using nlohmann::json;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::read_file;
using ::testing::HasSubstr;

constexpr const char* NO_SERVER =
    "KMVCAL_TEST_POSTGRESQL is not set: no PostgreSQL server (scripts/test starts one)";

/// The PostgreSQL server's superuser connection, empty without one.
std::string admin_connection() {
    const char* admin = std::getenv("KMVCAL_TEST_POSTGRESQL");
    return admin != nullptr ? admin : "";
}

/// `connection` with its database replaced by `database`.
std::string with_database(const std::string& connection, const std::string& database) {
    const std::size_t scheme = connection.find("://");
    const std::size_t slash = connection.find('/', scheme + 3);
    const std::size_t query = connection.find('?', scheme + 3);
    std::string out = connection.substr(0, std::min(slash, query));
    out += "/" + database;
    if (query != std::string::npos) {
        out += connection.substr(query);
    }
    return out;
}

/// Runs `sql` on the server as its superuser; a test failure when it cannot.
void as_admin(const std::string& sql) {
    auto connection = kmvcal::open_postgresql(admin_connection());
    ASSERT_TRUE(connection) << connection.error().text();
    auto done = (*connection)->execute(sql);
    ASSERT_TRUE(done) << done.error().text();
}

/// A database of its own on the server for the life of the object, dropped after.
class Database {
  public:
    Database() {
        static std::atomic<int> counter{0};
        name_ = fmt::format("kmvcal_e2e_{}_{}", ::getpid(), counter++);
        as_admin(fmt::format("CREATE DATABASE {}", name_));
    }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() { as_admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_)); }

    const std::string& name() const { return name_; }
    /// The superuser's connection to it.
    std::string connection() const { return with_database(admin_connection(), name_); }

  private:
    std::string name_;
};

/// The records of a test on one engine: `place` is what --records or KMVCAL_RECORDS takes.
struct Engine {
    std::string name;
    bool postgresql = false;
};

void PrintTo(const Engine& engine, std::ostream* out) {
    *out << engine.name;
}

std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
    return info.param.name;
}

/// A bench with a simulator, records on the engine of the test, and a points.csv to refit.
class RecordsE2eTest : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        if (GetParam().postgresql) {
            if (admin_connection().empty()) {
                GTEST_SKIP() << NO_SERVER;
            }
            database_ = std::make_unique<Database>();
            place_ = database_->connection();
            // The schema is the DBA's: made once, as a lab's server has it.
            const Finished init = kmvcal({"records", "init"});
            ASSERT_EQ(init.status, ExitStatus::exited_with(0)) << init.err;
        } else {
            place_ = bench_.path("kmvcal.sqlite");
        }
    }

    /// kmvcal with `args`, its records given in KMVCAL_RECORDS (no password on the command
    /// line).
    ProcessOptions options(std::vector<std::string> args) const {
        ProcessOptions o = e2e::on_table(bench_.table, std::move(args));
        o.env.emplace_back("KMVCAL_RECORDS", place_);
        return o;
    }
    Finished kmvcal(std::vector<std::string> args) const {
        return e2e::run_to_end(e2e::kmvcal_path(), options(std::move(args)));
    }
    /// The runs of the records, as kmvcal history --json shows them.
    json runs() const {
        const Finished shown = kmvcal({"history", "--json"});
        EXPECT_EQ(shown.status, ExitStatus::exited_with(0)) << shown.err;
        return shown.status == ExitStatus::exited_with(0) ? json::parse(shown.out)["runs"]
                                                          : json::array();
    }
    /// A points.csv of two channels at three set points, as a sweep writes it.
    std::string points_file() const {
        std::string path = bench_.path("points.csv");
        qtest::write_file(path,
                          "point,set_point,channel,count,mean,sd,sem,min,max\n"
                          "0,-8000,0,100,-8001.5,1.5,0.15,-8005,-7998\n"
                          "0,-8000,1,100,-7999.25,1.5,0.15,-8003,-7996\n"
                          "1,0,0,100,0.5,1.5,0.15,-3,4\n"
                          "1,0,1,100,1.25,1.5,0.15,-2,5\n"
                          "2,8000,0,100,8002.5,1.5,0.15,7998,8006\n"
                          "2,8000,1,100,8001.75,1.5,0.15,7997,8005\n");
        return path;
    }

    e2e::SweepBench bench_;
    std::unique_ptr<Database> database_;
    std::string place_;
};

// Sixteen refits stored at once into the same records: every one there, whole (both channels,
// every point), each with an id of its own.
TEST_P(RecordsE2eTest, SixteenProcessesAtOnceStoreEveryRunWhole) {
    const std::string points = points_file();
    constexpr int RUNS = 16;
    std::vector<std::unique_ptr<Process>> fits;
    for (int i = 0; i < RUNS; ++i) {
        fits.push_back(std::make_unique<Process>(
            e2e::kmvcal_path(),
            options({"fit", points, "--out", bench_.path(fmt::format("refit{:02}", i)),
                     "--device-serial", "4711", "--max-offset", "5"})));
    }
    for (auto& fit : fits) {
        EXPECT_EQ(qtest::wait_or_kill(*fit, 120s), ExitStatus::exited_with(0))
            << fit->text(Output::stderr_);
    }
    const json stored = runs();
    ASSERT_EQ(stored.size(), std::size_t{RUNS});
    std::set<std::string> ids;
    std::set<std::string> folders;
    for (const json& run : stored) {
        ids.insert(run["run_id"].get<std::string>());
        folders.insert(run["folder"].get<std::string>());
        EXPECT_EQ(run["source"], "fit");
        EXPECT_EQ(run["device"]["serial"], "4711");
        ASSERT_EQ(run["channels"].size(), 2u);
    }
    EXPECT_EQ(ids.size(), std::size_t{RUNS});
    EXPECT_EQ(folders.size(), std::size_t{RUNS});
    const Finished exported = kmvcal({"records", "export", "--json"});
    ASSERT_EQ(exported.status, ExitStatus::exited_with(0)) << exported.err;
    const json everything = json::parse(exported.out);
    for (const json& run : everything["runs"]) {
        EXPECT_EQ(run["points"].size(), 6u) << run["folder"];
        EXPECT_TRUE(run["document"].is_object()) << run["folder"];
    }
}

// The history of before moves in: the runs of a history file written by the kmvcal of then,
// whose folders are gone, are added once; a second import adds nothing; they are found by
// channel and time although they name no device.
TEST_P(RecordsE2eTest, AHistoryFileImportedTwiceAddsItsRunsOnce) {
    const std::string history = bench_.path("old-history.jsonl");
    std::string lines;
    for (int i = 0; i < 3; ++i) {
        lines += fmt::format(
            R"({{"started":"2026-0{0}-01T10:00:00.000Z","finished":"2026-0{0}-01T10:05:00.000Z",)"
            R"("source":"sweep","folder":"/gone/run{0}","pass":true,"channels":[)"
            R"({{"channel":0,"gain":1.0001,"offset":0.25,"gain_error_ppm":{1},)"
            R"("nonlinearity":0.5,"noise":0.3,"pass":true}}]}})"
            "\n",
            i + 1, 100 + 10 * i);
    }
    qtest::write_file(history, lines + "{\"cut short\n");
    const Finished first = kmvcal({"records", "import", history});
    ASSERT_EQ(first.status, ExitStatus::exited_with(0)) << first.err;
    EXPECT_THAT(first.out, HasSubstr("3 runs added, 0 already in the records, 1 skipped"));
    EXPECT_THAT(first.err, HasSubstr(history));  // the line that is not a run, said
    const Finished second = kmvcal({"records", "import", history});
    ASSERT_EQ(second.status, ExitStatus::exited_with(0)) << second.err;
    EXPECT_THAT(second.out, HasSubstr("0 runs added, 3 already in the records"));
    ASSERT_EQ(runs().size(), 3u);
    const Finished since = kmvcal({"history", "--channel", "0", "--since", "2026-02-01T00:00:00Z"});
    ASSERT_EQ(since.status, ExitStatus::exited_with(0)) << since.err;
    EXPECT_EQ(qtest::count_of(since.out, "/gone/run"), 2u) << since.out;
    EXPECT_EQ(qtest::count_of(since.out, "/gone/run1"), 0u) << since.out;
}

// A reference of the register past its due date ends the sweep with status 2 before the table
// is touched, as one from a file does; the register lists it as overdue.
TEST_P(RecordsE2eTest, AnOverdueReferenceOfTheRegisterIsRefusedBeforeTheTable) {
    const std::string meter = e2e::write_reference_file(bench_.path("meter.json"), "2020-01-31");
    const Finished added = kmvcal({"reference", "add", meter});
    ASSERT_EQ(added.status, ExitStatus::exited_with(0)) << added.err;
    const Finished listed = kmvcal({"reference", "list"});
    ASSERT_EQ(listed.status, ExitStatus::exited_with(0)) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("overdue since 2020-01-31"));
    const json serial = json::parse(read_file(meter))["serial"];
    const Finished run =
        kmvcal({"sweep", "--out", bench_.path("run"), "--channels", "0", "--samples", "20",
                "--reference", "--reference-id", serial.get<std::string>()});
    EXPECT_EQ(run.status, ExitStatus::exited_with(2)) << run.err;
    EXPECT_THAT(run.err, HasSubstr("was due for calibration on 2020-01-31"));
    EXPECT_FALSE(fs::exists(bench_.path("run")));
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(bench_.outputs(), e2e::SweepBench::outputs_before());
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordsE2eTest,
                         ::testing::Values(Engine{"SQLite", false}, Engine{"PostgreSQL", true}),
                         engine_name);

/// A PostgreSQL server of the test's own (scripts/pg-test-cluster), to stop and start again.
class PrivateServer {
  public:
    /// Skips the test when there is no cluster script or no PostgreSQL.
    static std::unique_ptr<PrivateServer> start(const std::string& folder) {
        const char* script = std::getenv("KMVCAL_TEST_PG_CLUSTER");
        if (script == nullptr) {
            return nullptr;
        }
        auto server = std::make_unique<PrivateServer>(script, folder);
        if (!server->run("start")) {
            return nullptr;
        }
        server->url_ = read_file(folder + "/url");
        while (!server->url_.empty() &&
               (server->url_.back() == '\n' || server->url_.back() == '\r')) {
            server->url_.pop_back();
        }
        return server;
    }
    PrivateServer(std::string script, std::string folder)
        : script_(std::move(script)), folder_(std::move(folder)) {}
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;
    ~PrivateServer() { run("stop"); }

    /// Starts, pauses (the server stops, the cluster stays), resumes or stops the server, waiting
    /// until it has; false when it could not.
    bool run(const char* action) const {
        ProcessOptions o;
        o.args = {action, folder_};
        const Finished done = e2e::run_to_end(script_, o);
        if (done.status != ExitStatus::exited_with(0)) {
            ADD_FAILURE() << script_ << " " << action << ": " << done.err;
            return false;
        }
        return true;
    }
    const std::string& url() const { return url_; }

  private:
    std::string script_;
    std::string folder_;
    std::string url_;
};

/// The lines of a text file that hold anything.
std::size_t rows_of(const std::string& path) {
    return fs::exists(path) ? qtest::count_of(read_file(path), "\n") : 0;
}

// The server stops while a sweep runs (the operator has typed the first reading): the run ends
// with its folder whole, status 1 and the command that adds it later; with the server back,
// kmvcal records import DIR adds it, once. The reference comes from the register.
TEST(RecordsServerLostTest, ARunWhoseServerStoppedIsImportedLater) {
    e2e::SweepBench bench;
    if (admin_connection().empty()) {
        GTEST_SKIP() << NO_SERVER;
    }
    const auto server = PrivateServer::start(bench.path("pg"));
    if (!server) {
        GTEST_SKIP() << "no private PostgreSQL server (KMVCAL_TEST_PG_CLUSTER)";
    }
    const auto with_records = [&](std::vector<std::string> args) {
        ProcessOptions o = e2e::on_table(bench.table, std::move(args));
        o.env.emplace_back("KMVCAL_RECORDS", server->url());
        return o;
    };
    const auto kmvcal = [&](std::vector<std::string> args) {
        return e2e::run_to_end(e2e::kmvcal_path(), with_records(std::move(args)));
    };
    ASSERT_EQ(kmvcal({"records", "init"}).status, ExitStatus::exited_with(0));
    const std::string meter = e2e::write_reference_file(bench.path("meter.json"));
    ASSERT_EQ(kmvcal({"reference", "add", meter}).status, ExitStatus::exited_with(0));
    const std::string serial = json::parse(read_file(meter))["serial"].get<std::string>();

    auto sim = e2e::start_simulator(bench.table, {"--seed", "7", "--period-ms", "10"});
    const std::string run_folder = bench.path("run");
    ProcessOptions o = with_records({"sweep", "--out", run_folder, "--channels", "0", "--points",
                                     "-4096,4096", "--samples", "20", "--reference",
                                     "--reference-id", serial, "--device-serial", "4711"});
    o.stdin_ = qtest::Stream::pipe();
    Process sweep(e2e::kmvcal_path(), o);
    sweep.write_stdin("-1.25\n");
    const std::string partial = run_folder + "/points.partial.csv";
    ASSERT_TRUE(qtest::eventually([&] { return rows_of(partial) == 2; }, 120s))
        << sweep.text(Output::stderr_);
    ASSERT_TRUE(server->run("pause"));
    sweep.write_stdin("1.25\n");
    sweep.close_stdin();
    ASSERT_EQ(qtest::wait_or_kill(sweep, 120s), ExitStatus::exited_with(1))
        << sweep.text(Output::stderr_);
    const std::string err = sweep.text(Output::stderr_);
    EXPECT_THAT(err, HasSubstr("kmvcal records import " + run_folder));
    for (const char* name : {"points.csv", "result.json", "report.html"}) {
        EXPECT_TRUE(fs::is_regular_file(run_folder + "/" + name)) << name;
    }
    EXPECT_EQ(bench.outputs(), e2e::SweepBench::outputs_before());

    ASSERT_TRUE(server->run("resume"));
    const Finished imported = kmvcal({"records", "import", run_folder});
    ASSERT_EQ(imported.status, ExitStatus::exited_with(0)) << imported.err;
    EXPECT_THAT(imported.out, HasSubstr("1 run added"));
    const Finished again = kmvcal({"records", "import", run_folder});
    EXPECT_THAT(again.out, HasSubstr("0 runs added, 1 already in the records"));
    const Finished shown = kmvcal({"history", "--device", "4711", "--json"});
    ASSERT_EQ(shown.status, ExitStatus::exited_with(0)) << shown.err;
    const json runs = json::parse(shown.out)["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["folder"], run_folder);
    EXPECT_EQ(runs[0]["reference"]["serial"], serial);
    EXPECT_EQ(runs[0]["certificate"], "KMV88-4711-0001");
}

// Records the run could not be stored in end it at once when the server does not answer, with
// status 1, before the table is touched; the connection string is shown without its password.
TEST(RecordsServerLostTest, AnUnreachableServerIsRefusedBeforeTheTable) {
    const e2e::SweepBench bench;
    ProcessOptions o = e2e::on_table(
        bench.table, {"sweep", "--out", bench.path("run"), "--channels", "0", "--samples", "20"});
    o.env.emplace_back("KMVCAL_RECORDS",
                       "postgresql://lab:Unseen-Pw-31@127.0.0.1:1/kmv?connect_timeout=5");
    const Finished run = e2e::run_to_end(e2e::kmvcal_path(), o);
    EXPECT_EQ(run.status, ExitStatus::exited_with(1)) << run.err;
    EXPECT_THAT(run.err, HasSubstr("postgresql://lab:***@127.0.0.1:1/kmv"));
    EXPECT_EQ(run.err.find("Unseen-Pw-31"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(bench.path("run")));
    EXPECT_EQ(bench.outputs(), e2e::SweepBench::outputs_before());
}

/// Every file under `folder`, read whole, with its path.
std::vector<std::pair<std::string, std::string>> files_under(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.emplace_back(entry.path().string(), read_file(entry.path().string()));
        }
    }
    return files;
}

// A password in the connection string shows nowhere: not in what kmvcal says (it warns of a
// password on the command line, without it), nor in result.json, the report or the records; a
// wrong one is refused naming the server, not the password. The password file works as libpq
// has it.
TEST(RecordsPasswordTest, APasswordShowsNowhere) {
    const e2e::SweepBench bench;
    if (admin_connection().empty()) {
        GTEST_SKIP() << NO_SERVER;
    }
    const Database database;
    const std::string role = database.name() + "_lab";
    const std::string secret = "Pw-" + database.name() + "-S3cret";
    as_admin(fmt::format("CREATE ROLE {} LOGIN PASSWORD '{}'", role, secret));
    as_admin(fmt::format("GRANT ALL ON DATABASE {} TO {}", database.name(), role));
    as_admin(fmt::format("ALTER DATABASE {} OWNER TO {}", database.name(), role));
    const std::string host_part = admin_connection().substr(admin_connection().find('@') + 1);
    const std::string host = host_part.substr(0, host_part.find('/'));
    const std::string with_password =
        fmt::format("postgresql://{}:{}@{}/{}", role, secret, host, database.name());
    const std::string points = bench.path("points.csv");
    qtest::write_file(points,
                      "point,set_point,channel,count,mean,sd,sem,min,max\n"
                      "0,-8000,0,100,-8001.5,1.5,0.15,-8005,-7998\n"
                      "1,8000,0,100,8002.5,1.5,0.15,7998,8006\n");
    const auto kmvcal =
        [&](std::vector<std::string> args,
            std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
            ProcessOptions o = e2e::on_table(bench.table, std::move(args));
            o.env = std::move(env);
            return e2e::run_to_end(e2e::kmvcal_path(), o);
        };
    std::string said;
    const Finished init = kmvcal({"--records", with_password, "records", "init"});
    ASSERT_EQ(init.status, ExitStatus::exited_with(0)) << init.err;
    said += init.out + init.err;
    EXPECT_THAT(init.err, HasSubstr("--records holds a password"));
    const Finished fit = kmvcal({"--records", with_password, "fit", points, "--out",
                                 bench.path("refit"), "--max-offset", "5"});
    ASSERT_EQ(fit.status, ExitStatus::exited_with(0)) << fit.err;
    said += fit.out + fit.err;
    const Finished history = kmvcal({"history", "--json"}, {{"KMVCAL_RECORDS", with_password}});
    ASSERT_EQ(history.status, ExitStatus::exited_with(0)) << history.err;
    EXPECT_EQ(history.err, "") << "a password in KMVCAL_RECORDS is no warning";
    said += history.out;
    const Finished exported =
        kmvcal({"records", "export", "--json"}, {{"KMVCAL_RECORDS", with_password}});
    said += exported.out + exported.err;
    const std::string wrong_password =
        fmt::format("postgresql://{}:Wrong-{}@{}/{}", role, secret, host, database.name());
    const Finished refused = kmvcal({"history"}, {{"KMVCAL_RECORDS", wrong_password}});
    EXPECT_EQ(refused.status, ExitStatus::exited_with(1));
    EXPECT_THAT(refused.err, HasSubstr(fmt::format("postgresql://{}:***@{}", role, host)));
    said += refused.out + refused.err;
    EXPECT_EQ(said.find(secret), std::string::npos) << said;
    for (const auto& [path, text] : files_under(bench.path("refit"))) {
        EXPECT_EQ(text.find(secret), std::string::npos) << path;
    }
    EXPECT_THAT(read_file(bench.path("refit/result.json")),
                HasSubstr(fmt::format("postgresql://{}:***@{}", role, host)));

    // The password from a password file, the connection string without one.
    const std::string passfile = bench.path("pgpass");
    const std::string port = host.substr(host.find(':') + 1);
    qtest::write_file(passfile,
                      fmt::format("*:{}:{}:{}:{}\n", port, database.name(), role, secret));
    fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
    const Finished from_file = kmvcal(
        {"history"},
        {{"KMVCAL_RECORDS", fmt::format("postgresql://{}@{}/{}", role, host, database.name())},
         {"PGPASSFILE", passfile}});
    EXPECT_EQ(from_file.status, ExitStatus::exited_with(0)) << from_file.err;
    EXPECT_THAT(from_file.out, HasSubstr(bench.path("refit")));
    as_admin(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", database.name()));
    as_admin(fmt::format("DROP ROLE IF EXISTS {}", role));
}

}  // namespace
}  // namespace records_e2e
