/*
 * Sets a table to known output values, runs kmvcal on it and reads the outputs back through the
 * test's own attachment. The constructor writes the values that outputs_before() states again, so
 * comparing it with outputs() shows whether a run restored them. Runs started through sweep() and
 * kmvcal() share one records file by default, which stored_runs() reads by running kmvcal itself.
 */
#include "tests/harness/sweep_bench.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

namespace e2e {

SweepBench::SweepBench()
    : mine(ulvlibsh::LibShTable::attach(table.settings())), vars(mine.catalogue()) {
    for (std::size_t i = 0; i < vars.ao.size(); ++i) {
        // Each output gets a value of its own, channel 3 for instance 130, so values restored to
        // the wrong channel show.
        vars.ao[i]->write_short(static_cast<std::int16_t>(100 + 10 * i));
    }
    vars.set_output_relay->write_byte(0);
}

std::string SweepBench::path(const std::string& name) const {
    return (folder.path() / name).string();
}

std::vector<int> SweepBench::outputs() const {
    std::vector<int> values;
    for (const ulvlibsh::LibShItem* ao : vars.ao) {
        values.push_back(ao->read_short());
    }
    values.push_back(vars.set_output_relay->read_u8());
    return values;
}

// Worked out without the table, for eight channels; it must stay in step with the constructor's
// formula.
std::vector<int> SweepBench::outputs_before() {
    std::vector<int> values;
    for (int i = 0; i < 8; ++i) {
        values.push_back(100 + 10 * i);
    }
    values.push_back(0);
    return values;
}

qtest::ProcessOptions SweepBench::sweep(const std::string& out,
                                        std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--records", records(), "sweep", "--out", path(out)};
    args.insert(args.end(), extra.begin(), extra.end());
    return on_table(table, std::move(args));
}

std::string SweepBench::records() const {
    return path("kmvcal.sqlite");
}

nlohmann::json SweepBench::stored_runs() const {
    const Finished shown = kmvcal({"--records", records(), "history", "--json"});
    if (shown.status != qtest::ExitStatus::exited_with(0)) {
        ADD_FAILURE() << "kmvcal history --json: " << shown.err;
        // An empty array lets the calling test go on after the failure is noted.
        return nlohmann::json::array();
    }
    return nlohmann::json::parse(shown.out)["runs"];
}

Finished SweepBench::kmvcal(std::vector<std::string> args) const {
    // Only a whole argument matches: a joined --records=FILE would not count as naming other
    // records. The default goes in front of the subcommand, as in sweep().
    if (std::find(args.begin(), args.end(), "--records") == args.end() &&
        std::find(args.begin(), args.end(), "--history") == args.end()) {
        args.insert(args.begin(), {"--records", records()});
    }
    return run_to_end(kmvcal_path(), on_table(table, std::move(args)));
}

}  // namespace e2e
