#include "src/calib/watchdog_watch.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quimbrel::calib {
namespace {

// A stretch of cycles that all read `value`.
struct Stretch {
    std::uint16_t value;
    std::size_t cycles;
};

// The cycles (counted from 0) at which the watch had news, and what it was.
std::vector<std::pair<std::size_t, WatchdogNews>> news_of(const std::vector<Stretch>& stretches) {
    WatchdogWatch watch;
    std::vector<std::pair<std::size_t, WatchdogNews>> news;
    std::size_t cycle = 0;
    for (const Stretch& s : stretches) {
        for (std::size_t i = 0; i < s.cycles; ++i, ++cycle) {
            if (const WatchdogNews n = watch.see(s.value); n != WatchdogNews::none) {
                news.emplace_back(cycle, n);
            }
        }
    }
    return news;
}

// A watchdog that counts once per cycle from `from`, for `cycles` cycles.
std::vector<Stretch> counting(std::uint16_t from, std::size_t cycles) {
    std::vector<Stretch> stretches;
    for (std::size_t i = 0; i < cycles; ++i) {
        stretches.push_back({static_cast<std::uint16_t>(from + i), 1});
    }
    return stretches;
}

// The stretches of `a`, then those of `b`.
std::vector<Stretch> then(std::vector<Stretch> a, const std::vector<Stretch>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(WatchdogWatchTest, TellsEachStallOnceAtTwentyStillCyclesAndItsEndOnce) {
    constexpr auto STILL = WatchdogNews::still;
    constexpr auto MOVES = WatchdogNews::moves_again;
    struct Case {
        std::string name;
        std::vector<Stretch> stretches;
        std::vector<std::pair<std::size_t, WatchdogNews>> expected;
    };
    const Case cases[] = {
        // Cycle 0 is the first look; cycle 20 is the 20th look without a change after it.
        {"still from the start", {{5, 21}}, {{20, STILL}}},
        {"one cycle short of a stall", {{5, 20}, {6, 1}}, {}},
        {"told once however long it stands", {{5, 500}}, {{20, STILL}}},
        {"counting every cycle", counting(0, 300), {}},
        {"counting slower than the loop", {{1, 15}, {2, 15}, {3, 20}, {4, 1}}, {}},
        // 1, 2, 3 at cycles 0 to 2; 3 stays from cycle 2, its 20th still look is cycle 22.
        {"moves, then stops", {{1, 1}, {2, 1}, {3, 21}}, {{22, STILL}}},
        {"stops, moves again, stops again",
         {{7, 21}, {8, 1}, {8, 20}, {9, 1}},
         {{20, STILL}, {21, MOVES}, {41, STILL}, {42, MOVES}}},
        {"moving again is told once", then({{7, 21}}, counting(8, 50)), {{20, STILL}, {21, MOVES}}},
        // A restarted driver may count from anywhere: back to 0 is a change like any other.
        {"a restarted driver from 0", {{40000, 25}, {0, 1}}, {{20, STILL}, {25, MOVES}}},
        {"the wrap from 65535 to 0 is a change", counting(65530, 12), {}},
        {"a stall at 65535 ends at 0", {{65535, 21}, {0, 1}}, {{20, STILL}, {21, MOVES}}},
        {"a stall at 0 after the wrap", then(counting(65534, 2), {{0, 21}}), {{22, STILL}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(news_of(c.stretches), ::testing::ElementsAreArray(c.expected));
    }
}

}  // namespace
}  // namespace quimbrel::calib
