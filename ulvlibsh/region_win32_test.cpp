// The Win32 page-file region: created zero-filled, opened with its size and values kept, shared
// with other processes, gone with its last holder; an existing region too small for the table,
// or a size beyond 32 bits, is refused.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/support_win32.h"
#include "testing/temp_files.h"
#include "ulvlibsh/region.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace ulvlibsh::detail {
namespace {

using base::win32::UniqueHandle;
using qtest::unique_name;

// Views are sized in whole pages, so the tests compute the sizes they expect from this value
// instead of assuming one.
std::uint64_t page_size() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// Gives a writable reference even for a const Region, because constness covers the object and not
// the mapped bytes. The offset is not checked, so it must stay below region.size().
std::uint8_t& byte_at(const Region& region, std::size_t offset) {
    return *reinterpret_cast<std::uint8_t*>(region.base() + offset);
}

// Runs region_peer with `args` and returns its standard output, or nothing when it did not end
// with status 0.
std::optional<std::string> run_peer(const std::string& args) {
    // Both pipe ends are created inheritable. The read end then has the flag cleared, so the peer
    // inherits the write end without a stray copy of the read end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) {
        return std::nullopt;
    }
    UniqueHandle read_end(read_raw);
    UniqueHandle write_end(write_raw);
    (void)SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // CreateProcessW may write to its command line, so it gets a mutable buffer. The quotes keep a
    // peer path with spaces in one piece.
    std::wstring command = base::win32::widen("\"" REGION_PEER_PATH "\" " + args);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return std::nullopt;
    }
    UniqueHandle process_handle(process.hProcess);
    UniqueHandle thread_handle(process.hThread);
    // ReadFile reports the end of the pipe only once every write end is closed, so keeping this
    // one would make the loop below wait forever.
    write_end.reset();  // the peer holds the only write end now

    std::string output;
    char buffer[4096];
    DWORD n = 0;
    // The output is drained before waiting for the exit: a peer blocked on a full pipe could not
    // end.
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        output.append(buffer, n);
    }
    DWORD status = 1;
    if (WaitForSingleObject(process_handle.get(), 60'000) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_handle.get(), &status) || status != 0) {
        return std::nullopt;
    }
    return output;
}

TEST(RegionTest, NewRegionIsZeroFilledAndAnExistingOneKeepsItsSizeAndValues) {
    const std::string name = unique_name("qtest");
    // With 4096-byte pages this asks for 4196 bytes and the view spans 8192, so the size is
    // checked as at least what was asked.
    const std::uint64_t size = page_size() + 100;
    const Region first = Region::open(name, size);
    EXPECT_TRUE(first.created());
    ASSERT_GE(first.size(), size);
    const std::vector<std::uint8_t> zeros(first.size(), 0);
    EXPECT_EQ(std::memcmp(first.base(), zeros.data(), zeros.size()), 0);
    byte_at(first, 0) = 1;
    // This byte lies on the second page. Reading it through the later 10-byte opening proves that
    // the whole region is mapped there.
    byte_at(first, size - 1) = 2;

    // The size asked for by a later attachment is disregarded.
    const Region second = Region::open(name, 10);
    EXPECT_FALSE(second.created()) << "the first opening holds it";
    EXPECT_EQ(second.size(), first.size());
    EXPECT_NE(second.base(), first.base()) << "a view of its own";
    EXPECT_EQ(byte_at(second, 0), 1);
    EXPECT_EQ(byte_at(second, size - 1), 2);
    byte_at(second, 5) = 3;
    EXPECT_EQ(byte_at(first, 5), 3);
}

TEST(RegionTest, RegionGoesWithItsLastHolder) {
    const std::string name = unique_name("qtest");
    {
        // The optional lets the creator leave before the second holder does.
        std::optional<Region> first(Region::open(name, 64));
        const Region second = Region::open(name, 64);
        byte_at(second, 7) = 9;
        first.reset();
        EXPECT_EQ(byte_at(second, 7), 9) << "still held by the second attachment";
    }
    const Region again = Region::open(name, 64);
    EXPECT_TRUE(again.created()) << "everyone left";
    EXPECT_EQ(byte_at(again, 7), 0) << "a new, zero-filled region";
}

TEST(RegionTest, AnotherProcessSharesTheRegion) {
    const std::string name = unique_name("qtest");
    const Region held = Region::open(name, 4096);
    byte_at(held, 200) = 9;
    // The peer reports the size of its view, so the expected text uses the rounded size, not the
    // 4096 asked for.
    const auto size = std::to_string(held.size());
    EXPECT_EQ(run_peer(name + " 4096 created set:100:7 get:200 size"),
              "created=0\n200=9\nsize=" + size + "\n");
    EXPECT_EQ(byte_at(held, 100), 7);
    // A name nobody holds gives created=1, which shows that the 0 above came from the held region.
    EXPECT_EQ(run_peer(unique_name("qtest") + " 4096 created"), "created=1\n")
        << "a region of its own";
}

TEST(RegionDeathTest, ExistingRegionSmallerThanTheTableIsFatal) {
    // Views come in whole pages: the existing region is one page, the table needs three.
    const std::string name = unique_name("qtest");
    const std::uint64_t page = page_size();
    const Region held = Region::open(name, page);
    // With 4096-byte pages, 12288 bytes are asked of a 4096-byte region, and the open panics after
    // mapping and measuring the view.
    EXPECT_EXIT(testing::exit_like_main([&] { (void)Region::open(name, 3 * page); }),
                ::testing::ExitedWithCode(101),
                "holds " + std::to_string(page) + " bytes, fewer than the " +
                    std::to_string(3 * page) + " bytes of this table");
    EXPECT_EQ(held.size(), page);
}

TEST(RegionDeathTest, SizeBeyond32BitsIsFatal) {
    // 2^32 is the first size refused. Cast to a DWORD it would become 0, so the check comes before
    // the mapping call.
    EXPECT_EXIT(testing::exit_like_main(
                    [] { (void)Region::open(unique_name("qtest"), std::uint64_t{1} << 32); }),
                ::testing::ExitedWithCode(101), "4294967296 bytes do not fit in 32 bits");
}

}  // namespace
}  // namespace ulvlibsh::detail
