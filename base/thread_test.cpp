/*
 * Checks that a thread's number stays fixed and follows the order of first use, and that its name
 * is reported in full or as unnamed.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(ThreadTest, NumbersAreStablePerThreadAndDistinctAcrossThreads) {
    const auto mine = current_thread_number();
    EXPECT_EQ(current_thread_number(), mine);
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    auto ta = spawn_thread(std::nullopt, [&] { a = current_thread_number(); });
    // Joined before the next spawn, so this thread asks for its number first and `a` is written
    // before it is read.
    ta->join();
    auto tb = spawn_thread(std::nullopt, [&] { b = current_thread_number(); });
    tb->join();
    EXPECT_EQ(std::set<std::uint64_t>({mine, a, b}).size(), 3u);
    EXPECT_LT(a, b);  // numbered in order of first use
}

TEST(ThreadTest, UnnamedThreadReportsUnnamed) {
    std::string name;
    auto t = spawn_thread(std::nullopt, [&] { name = current_thread_name(); });
    t->join();
    EXPECT_EQ(name, "<unnamed>");
    // 28 characters: a shorter system copy must not affect the name reported here.
    auto n = spawn_thread("a-long-thread-name-beyond-15", [&] { name = current_thread_name(); });
    n->join();
    EXPECT_EQ(name, "a-long-thread-name-beyond-15");
}

}  // namespace
}  // namespace base
