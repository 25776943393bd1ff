#include "support/definition_files.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_files.h"

namespace support {
namespace {

using ::testing::EndsWith;

TEST(DefinitionFilesTest, ThePackagesSampleFolderIsBelowItsDataFolder) {
    const std::string dir(sample_definitions_dir());
    EXPECT_TRUE(std::filesystem::path(dir).is_absolute()) << dir;
    EXPECT_THAT(dir, EndsWith("/quimbrel"));
}

#ifndef _WIN32
// What an operator pastes into a shell: paths a shell would split or expand are quoted.
TEST(DefinitionFilesTest, SetupCommandsQuoteWhatAShellWouldRead) {
    const std::string s(sample_definitions_dir());
    struct Case {
        std::string root;
        std::string commands;
    };
    const Case cases[] = {
        {"/ulvane",
         "sudo mkdir -p /ulvane/log && sudo cp " + s + "/kmvsh.mem " + s + "/memsh.mem /ulvane/"},
        {"/srv/bench 2", "sudo mkdir -p '/srv/bench 2/log' && sudo cp " + s + "/kmvsh.mem " + s +
                             "/memsh.mem '/srv/bench 2/'"},
        {"/srv/o'neil$HOME", "sudo mkdir -p '/srv/o'\\''neil$HOME/log' && sudo cp " + s +
                                 "/kmvsh.mem " + s + "/memsh.mem '/srv/o'\\''neil$HOME/'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setup_commands(c.root), c.commands) << c.root;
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
