#include "support/definition_files.h"

#include <filesystem>
#include <optional>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"

namespace support {
namespace {

using ::testing::EndsWith;

TEST(DefinitionFilesTest, ThePackagesSampleFolderIsBelowItsDataFolder) {
    const std::string dir = sample_definitions_dir();
    EXPECT_TRUE(std::filesystem::path(dir).is_absolute()) << dir;
#ifdef _WIN32
    EXPECT_THAT(dir, EndsWith("\\share\\quimbrel"));
#else
    EXPECT_THAT(dir, EndsWith("/share/quimbrel"));
#endif
}

#ifndef _WIN32
// What an operator pastes into a shell: without sudo, plain commands; with it, the log folder is
// given to the user so that the programs can write there; paths a shell would split or expand
// are quoted.
TEST(DefinitionFilesTest, SetupCommandsQuoteWhatAShellWouldRead) {
    const std::string s = "/usr/share/quimbrel";
    const std::string copy = "cp " + s + "/kmvsh.mem " + s + "/memsh.mem ";
    struct Case {
        std::string root;
        std::optional<std::string> sudo_for;
        std::string commands;
    };
    const Case cases[] = {
        {"/ulvane", std::nullopt, "mkdir -p /ulvane/log && " + copy + "/ulvane/"},
        {"/ulvane", "ada",
         "sudo mkdir -p /ulvane/log && sudo chown ada /ulvane/log && sudo " + copy + "/ulvane/"},
        {"/srv/bench 2", std::nullopt,
         "mkdir -p '/srv/bench 2/log' && " + copy + "'/srv/bench 2/'"},
        {"/srv/o'neil$HOME", "o'neil",
         "sudo mkdir -p '/srv/o'\\''neil$HOME/log' && sudo chown 'o'\\''neil' "
         "'/srv/o'\\''neil$HOME/log' && sudo " +
             copy + "'/srv/o'\\''neil$HOME/'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setup_commands(c.root, s, c.sudo_for), c.commands) << c.root;
    }
}

// A folder this user may create needs no sudo; one below a folder it may not write does,
// unless the user is root.
TEST(DefinitionFilesTest, SudoOnlyWhereTheUserCannotMakeTheFolder) {
    const qtest::TempDir dir;
    const std::string mine = dir.path().string() + "/bench/root";
    EXPECT_THAT(setup_commands(mine), ::testing::StartsWith("mkdir -p "));
    const std::string commands = setup_commands("/proc/quimbrel-bench");
    if (::geteuid() == 0) {
        EXPECT_THAT(commands, ::testing::StartsWith("mkdir -p "));
    } else {
        EXPECT_THAT(commands, ::testing::StartsWith("sudo mkdir -p /proc/quimbrel-bench/log && "
                                                    "sudo chown "));
    }
}

// The first file that cannot be read is named with the cause and the commands that set the
// folder up; a folder with both files passes.
TEST(DefinitionFilesTest, NamesTheFirstUnreadableFileTheCauseAndTheSetup) {
    const qtest::TempDir dir;
    const std::string root = dir.path().string();
    const std::string setup = "; set up " + root + " with: " + setup_commands(root);
    auto error_of = [&] {
        const quimbrel::Result<> checked = check_definition_files(root);
        return checked ? std::string("passed") : checked.error().text();
    };

    EXPECT_EQ(error_of(), "cannot read definition file " + root +
                              "/kmvsh.mem: No such file or directory" + setup);
    qtest::write_file(root + "/kmvsh.mem", "KMVSH_watchdog=W\n");
    EXPECT_EQ(error_of(), "cannot read definition file " + root +
                              "/memsh.mem: No such file or directory" + setup);
    std::filesystem::create_directory(root + "/memsh.mem");
    EXPECT_EQ(error_of(),
              "cannot read definition file " + root + "/memsh.mem: not a regular file" + setup);
    std::filesystem::remove(root + "/memsh.mem");
    qtest::write_file(root + "/memsh.mem", "");
    EXPECT_EQ(error_of(), "passed");
    // A folder that is not there at all reads as its first file missing.
    EXPECT_EQ(check_definition_files(root + "/none").error().text(),
              "cannot read definition file " + root +
                  "/none/kmvsh.mem: No such file or directory; set up " + root +
                  "/none with: " + setup_commands(root + "/none"));
}
#endif

}  // namespace
}  // namespace support
