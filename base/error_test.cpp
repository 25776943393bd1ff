/*
 * Compares exit reports with their exact expected texts and checks an error built from a system
 * code.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/os_error.h"

namespace quimbrel {
namespace {

TEST(ExitReportTest, IndentsCausesAsTheirNumberRequires) {
    struct Case {
        Error error;
        std::string report;
    };
    // A lone cause gets four spaces and no number. Two causes are numbered from 0, and "more"
    // starts seven columns in, right under "first".
    const Case cases[] = {
        {Error("Ctrl-C error: Unexpected system error"),
         "Error: Ctrl-C error: Unexpected system error\n"},
        {Error("cannot attach", {"region busy\nsecond line"}),
         "Error: cannot attach\n\nCaused by:\n    region busy\n    second line\n"},
        {Error("cannot attach", {"first\nmore", "second"}),
         "Error: cannot attach\n\nCaused by:\n    0: first\n       more\n    1: second\n"},
        {Error("two\nlines"), "Error: two\nlines\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exit_report(c.error), c.report);
    }
}

TEST(ExitReportTest, OsErrorCarriesSystemMessageAndCode) {
    const Error e = Error::from_os(ENOENT);
    // ENOENT is 2 on Linux and Windows alike; the message differs, so it is asked for.
    EXPECT_EQ(e.text(), base::os_error_message(ENOENT) + " (os error 2)");
    EXPECT_TRUE(e.causes().empty());
}

}  // namespace
}  // namespace quimbrel
