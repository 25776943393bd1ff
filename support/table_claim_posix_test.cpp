// The claim of a process that is killed: the system ends its lock with it.
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "support/table_claim.h"
#include "testing/temp_files.h"

namespace support {
namespace {

TEST(TableClaimPosixTest, TheClaimOfAKilledProcessIsFreeAgain) {
    const qtest::TempDir dir;
    const std::string lock = (dir / "t.lock").string();
    std::array<int, 2> ready{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto claim = TableClaim::take(lock);
        const char said = claim ? 'y' : 'n';
        (void)::write(ready[1], &said, 1);
        for (;;) {
            ::pause();  // holds the claim until killed
        }
    }
    ::close(ready[1]);
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(said, 'y');

    const auto held = TableClaim::take(lock);
    ASSERT_FALSE(held.has_value());
    ASSERT_TRUE(held.error().held());
    EXPECT_EQ(held.error().holder->pid, child);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Its pid is still in the file, but nobody holds the claim.
    EXPECT_EQ(TableClaim::holder(lock).value(), std::nullopt);
    EXPECT_TRUE(TableClaim::take(lock).has_value());
}

}  // namespace
}  // namespace support
