// The region protocol between processes: create zero-filled, open with values kept, the last
// holder removes the name, a holder killed with SIGKILL leaves nothing that troubles the next.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/eventually.h"
#include "testing/process.h"
#include "testing/temp_files.h"
#include "ulvlibsh/region.h"
#include "ulvlibsh/testing/foreign_hold.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace ulvlibsh::detail {
namespace {

using namespace std::chrono_literals;
using qtest::eventually;
using qtest::ExitStatus;
using qtest::Output;
using qtest::Process;
using qtest::ProcessOptions;
using qtest::unique_name;
using qtest::wait_or_kill;
using testing::ForeignHold;
using testing::region_exists;

// A region_peer process with its standard input and output on pipes.
class Peer {
  public:
    Peer(const std::string& region, std::uint64_t size, std::vector<std::string> commands)
        : process_(REGION_PEER_PATH, options(region, size, std::move(commands))) {}
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        // End of input lets a holding peer release the region itself; a peer still running
        // after that is stuck, and the process kills it as it goes.
        close_stdin();
        (void)process_.wait(10s);
    }

    /// The next line the peer prints, without its LF ("" at end of output).
    std::string line() { return process_.next_line(Output::stdout_, 30s).value_or(""); }
    void close_stdin() { process_.close_stdin(); }
    /// Waits for the peer to end and gives its exit status.
    ExitStatus wait() { return wait_or_kill(process_, 30s); }
    void kill_hard() { process_.send_signal(SIGKILL); }

  private:
    static ProcessOptions options(const std::string& region, std::uint64_t size,
                                  std::vector<std::string> commands) {
        ProcessOptions o;
        o.args = {region, std::to_string(size)};
        o.args.insert(o.args.end(), commands.begin(), commands.end());
        return o;
    }

    Process process_;
};

std::uint8_t at(const Region& r, std::size_t offset) {
    return static_cast<std::uint8_t>(r.base()[offset]);
}

TEST(RegionProtocolTest, CreateOpenWithValuesKeptAndLastHolderUnlinks) {
    const std::string name = unique_name("qregion");
    Peer first(name, 4096, {"created", "set:100:7", "hold"});
    EXPECT_EQ(first.line(), "created=1");
    ASSERT_EQ(first.line(), "ready");
    {
        const Region mine = Region::open(name, 4096);
        EXPECT_FALSE(mine.created()) << "the first process holds it";
        EXPECT_EQ(at(mine, 100), 7);
        EXPECT_EQ(at(mine, 101), 0);  // created zero-filled
        first.close_stdin();
        EXPECT_EQ(first.wait(), ExitStatus::exited_with(0));
        // The first process has gone, but this one still holds the region.
        Peer reader(name, 4096, {"created", "get:100"});
        EXPECT_EQ(reader.line(), "created=0");
        EXPECT_EQ(reader.line(), "100=7");
        EXPECT_EQ(reader.wait(), ExitStatus::exited_with(0));
        EXPECT_TRUE(region_exists(name));
    }
    EXPECT_FALSE(region_exists(name));  // the last holder removed it
    Peer fresh(name, 4096, {"created", "get:100"});
    EXPECT_EQ(fresh.line(), "created=1");
    EXPECT_EQ(fresh.line(), "100=0");
    EXPECT_EQ(fresh.wait(), ExitStatus::exited_with(0));
    EXPECT_FALSE(region_exists(name));
}

// Two openings in one process are two holders: each has an open description of its own, and
// with it a lock of its own.
TEST(RegionTest, AnotherOpeningInTheSameProcessIsAnotherHolder) {
    const std::string name = unique_name("qregion");
    {
        const Region first = Region::open(name, 4096);
        EXPECT_TRUE(first.created());
        std::optional<Region> second(Region::open(name, 4096));
        EXPECT_FALSE(second->created());
        second.reset();
        const Region third = Region::open(name, 4096);
        EXPECT_FALSE(third.created()) << "the first still holds it";
    }
    const Region again = Region::open(name, 4096);
    EXPECT_TRUE(again.created()) << "everyone left";
}

TEST(RegionProtocolTest, ExistingSizeAppliesWhenLargerThanAsked) {
    const std::string name = unique_name("qregion");
    Peer big(name, 8192, {"hold"});
    ASSERT_EQ(big.line(), "ready");
    {
        const Region mine = Region::open(name, 328);
        EXPECT_EQ(mine.size(), 8192u);
    }
    big.close_stdin();
    EXPECT_EQ(big.wait(), ExitStatus::exited_with(0));
    EXPECT_FALSE(region_exists(name));
}

TEST(RegionProtocolTest, HolderKilledAloneLeavesALeftoverTheNextAttachStartsAfresh) {
    const std::string name = unique_name("qregion");
    Peer victim(name, 4096, {"set:5:9", "hold"});
    ASSERT_EQ(victim.line(), "ready");
    victim.kill_hard();
    EXPECT_EQ(victim.wait(), ExitStatus::killed_by(SIGKILL));
    EXPECT_TRUE(region_exists(name));  // nobody removed it
    {
        const Region mine = Region::open(name, 984);
        EXPECT_TRUE(mine.created()) << "nobody held the leftover";
        EXPECT_EQ(mine.size(), 984u);  // sized afresh, not the leftover's 4096
        EXPECT_EQ(at(mine, 5), 0);
    }
    EXPECT_FALSE(region_exists(name));
}

TEST(RegionProtocolTest, HolderKilledWhileAnotherHoldsKeepsTheValues) {
    const std::string name = unique_name("qregion");
    const Region mine = Region::open(name, 4096);
    Peer victim(name, 4096, {"set:5:9", "hold"});
    ASSERT_EQ(victim.line(), "ready");
    victim.kill_hard();
    victim.wait();
    Peer reader(name, 4096, {"created", "get:5"});
    EXPECT_EQ(reader.line(), "created=0");
    EXPECT_EQ(reader.line(), "5=9");
}

// Many processes attaching and leaving at once while one holds the region: none of them may
// ever see a fresh (zeroed) region, and all of them end cleanly.
TEST(RegionProtocolTest, ConcurrentAttachAndReleaseNeverLosesAHeldRegion) {
    const std::string name = unique_name("qregion");
    Peer holder(name, 4096, {"set:0:42", "hold"});
    ASSERT_EQ(holder.line(), "ready");
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(
            std::make_unique<Peer>(name, 4096, std::vector<std::string>{"cycle:200:0"}));
    }
    for (auto& p : peers) {
        EXPECT_EQ(p->line(), "min=42 max=42");
        EXPECT_EQ(p->wait(), ExitStatus::exited_with(0));
    }
    holder.close_stdin();
    EXPECT_EQ(holder.wait(), ExitStatus::exited_with(0));
    EXPECT_FALSE(region_exists(name));
}

// Without a holder, racing first attachers and last holders must still agree: every peer ends
// cleanly and the name is gone at the end.
TEST(RegionProtocolTest, RacingCreatorsAndLastHoldersEndClean) {
    const std::string name = unique_name("qregion");
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(
            std::make_unique<Peer>(name, 4096, std::vector<std::string>{"cycle:200:0"}));
    }
    for (auto& p : peers) {
        EXPECT_EQ(p->line(), "min=0 max=0");
        EXPECT_EQ(p->wait(), ExitStatus::exited_with(0));
    }
    EXPECT_FALSE(region_exists(name));
}

// The last two holders leaving at the same moment: one of them must still remove the name.
TEST(RegionProtocolTest, LastHoldersLeavingAtOnceRemoveTheName) {
    const std::string name = unique_name("qregion");
    for (int round = 0; round < 40; ++round) {
        Peer first(name, 4096, {"hold"});
        Peer second(name, 4096, {"hold"});
        ASSERT_EQ(first.line(), "ready");
        ASSERT_EQ(second.line(), "ready");
        first.close_stdin();
        second.close_stdin();
        EXPECT_EQ(first.wait(), ExitStatus::exited_with(0));
        EXPECT_EQ(second.wait(), ExitStatus::exited_with(0));
        ASSERT_FALSE(region_exists(name)) << "left behind in round " << round;
    }
}

// A creator that died between creating the name and sizing it leaves a region of no bytes,
// locked until its death. Whoever waited on it sizes it afresh instead of refusing it.
TEST(RegionProtocolTest, CreatorDeadBeforeSizingLeavesTheWaiterToSizeIt) {
    const std::string name = unique_name("qregion");
    const std::string path = "/" + name;
    const int creator = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(creator, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(creator, F_OFD_SETLK, &lock), 0);

    testing::CapturedLog log(base::log::Level::debug);
    std::optional<Region> waiter;
    std::thread attach([&] { waiter.emplace(Region::open(name, 8192)); });
    // Once the waiter has found the creator's lock and says that it waits, the creator "dies".
    EXPECT_TRUE(eventually([&] { return !log.records().empty(); })) << "nobody waits on the lock";
    ::close(creator);
    attach.join();
    ASSERT_TRUE(waiter.has_value());
    EXPECT_TRUE(waiter->created()) << "it sized the region itself";
    EXPECT_EQ(waiter->size(), 8192u);
    EXPECT_EQ(at(*waiter, 0), 0);
    EXPECT_EQ(at(*waiter, 8191), 0);
    waiter.reset();
    EXPECT_FALSE(region_exists(name));
}

TEST(RegionProtocolDeathTest, RegionPlantedByAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a region owned by another user";
    }
    const std::string name = unique_name("qregion");
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    EXPECT_EXIT(testing::exit_like_main([&] { (void)Region::open(name, 4096); }),
                ::testing::ExitedWithCode(101),
                "shared region /" + name + " belongs to user 65534, not to this user \\(0\\)");
    ::close(fd);
    ::shm_unlink(("/" + name).c_str());
}

// A process that holds the region locked is waited for, but not without a limit: after a second
// a WARN record says what is awaited, and a stop request ends the wait with nothing attached.
TEST(RegionWaitTest, LockHeldByAnotherIsAwaitedWithAWarningAndAStopEndsTheWait) {
    const std::string name = unique_name("qregion");
    const ForeignHold hold(name, 4096, ForeignHold::Lock::exclusive, 0x5A);
    testing::CapturedLog log(base::log::Level::debug);
    std::atomic<bool> stop{false};
    std::optional<std::optional<Region>> result;
    std::thread attach(
        [&] { result.emplace(Region::open(name, 4096, [&] { return stop.load(); })); });
    const std::string warning = "waiting for shared region /" + name +
                                ": another process holds it locked; giving up after 5 s";
    const auto warned = [&] {
        const auto messages = log.messages();
        return std::find(messages.begin(), messages.end(), warning) != messages.end();
    };
    EXPECT_TRUE(eventually(warned));
    stop.store(true);
    attach.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value()) << "nothing is attached after a stop";
    EXPECT_EQ(hold.content(), std::string(4096, 0x5A)) << "nothing is written";
    EXPECT_EQ(log.messages().size(), 1u) << "one warning";
}

// A wait ends at its limit: 5 s as a rule, shorter here.
TEST(RegionWaitDeathTest, WaitsThatLastTheLimitAreFatal) {
    struct Case {
        const char* what;
        std::uint64_t size;
        ForeignHold::Lock lock;
        std::string report;
    };
    const Case cases[] = {
        {"held locked", 4096, ForeignHold::Lock::exclusive,
         "is still locked by another process after 0.3 s"},
        {"held at 0 bytes", 0, ForeignHold::Lock::shared,
         "holds 0 bytes, fewer than the 8192 bytes of this table (its creator has not sized it)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = unique_name("qregion");
        const ForeignHold hold(name, c.size, c.lock, 0x5A);
        EXPECT_EXIT(testing::exit_like_main([&] { (void)Region::open(name, 8192, {}, 300ms); }),
                    ::testing::ExitedWithCode(101),
                    ::testing::HasSubstr("shared region /" + name + " " + c.report));
        EXPECT_EQ(hold.content(), std::string(c.size, 0x5A)) << "nothing is written";
    }
}

TEST(RegionTest, NameStateTellsWhetherTheNameStillLeadsHere) {
    const std::string name = unique_name("qregion");
    const Region mine = Region::open(name, 4096);
    EXPECT_EQ(mine.name_state(), LibShRegionName::ours);
    EXPECT_EQ(mine.current_size(), 4096u);
    ASSERT_EQ(::shm_unlink(("/" + name).c_str()), 0);
    EXPECT_EQ(mine.name_state(), LibShRegionName::gone);
    {
        // A process that starts now gets a region of its own under the name.
        const Region other = Region::open(name, 4096);
        EXPECT_EQ(mine.name_state(), LibShRegionName::other);
        EXPECT_EQ(other.name_state(), LibShRegionName::ours);
    }
    EXPECT_EQ(mine.name_state(), LibShRegionName::gone);
}

// An access beyond the end of a region that another process shrank is caught: the mapping is
// replaced by memory of the process's own, the access reads zero, and the fault is recorded for
// the accessors to report. Without that the process would die of SIGBUS with no report.
TEST(RegionDeathTest, AccessBeyondAShrunkRegionIsCaughtAndRecorded) {
    const std::string name = unique_name("qregion");
    EXPECT_EXIT(
        {
            Region mine = Region::open(name, 8192);
            mine.base()[6000] = std::byte{7};
            const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
            if (fd < 0 || ::ftruncate(fd, 4096) != 0) {
                std::_Exit(2);
            }
            EXPECT_EQ(mine.current_size(), 4096u);
            const auto seen =
                std::to_integer<int>(*static_cast<volatile std::byte*>(mine.base() + 6000));
            std::_Exit(region_fault.load() && seen == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    ::shm_unlink(("/" + name).c_str());
}

// A process that must end now releases its regions from whatever thread: the last holder's name
// goes, and the memory stays usable (it reads zeros) for a thread that still touches it.
TEST(RegionTest, ForcedReleaseRemovesTheLastHoldersNameAndLeavesTheMemoryUsable) {
    const std::string name = unique_name("qregion");
    Region mine = Region::open(name, 4096);
    mine.base()[10] = std::byte{9};
    Peer watcher(name, 4096, {"get:10"});
    EXPECT_EQ(watcher.line(), "10=9");
    EXPECT_EQ(watcher.wait(), ExitStatus::exited_with(0));
    release_regions_for_exit();
    EXPECT_FALSE(region_exists(name));
    EXPECT_EQ(at(mine, 10), 0);
    mine.base()[10] = std::byte{1};  // goes nowhere, and does not fault
}

}  // namespace
}  // namespace ulvlibsh::detail
