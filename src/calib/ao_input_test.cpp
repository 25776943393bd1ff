/*
 * Checks the parsing of raw AO values, the queue between the input thread and the loop, the input
 * thread's body and the step that writes queued values into the table. The input tests feed a
 * script to input_thread_body, let it run to its end, then compare what it showed, what it queued
 * and how it left the pause flag. The body owns its sender, so its return releases the sender and
 * the drained queue reads as disconnected instead of empty. Where the output stream may fail, the
 * body runs on a spawned thread and a panic hook collects the message.
 */
#include "src/calib/ao_input.h"

#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/thread.h"
#include "src/calib/display.h"
#include "testing/streams.h"
#include "ulvlibsh/testing/table_fixture.h"

namespace quimbrel::calib {
namespace {

using qtest::input_from;
using qtest::OutputFile;
using ulvlibsh::testing::AttachedTable;

// Everything waiting in the queue, and how the queue ended.
std::pair<std::vector<std::int16_t>, ReceiveFailure> drain(AoRequestReceiver& receiver) {
    // try_receive does not wait, so this stops at the first moment the queue is empty, even with
    // the sender still there. The callers below therefore drain once sending is over, and the
    // returned failure tells whether the sender was released.
    std::vector<std::int16_t> values;
    for (;;) {
        const auto value = receiver.try_receive();
        if (!value) {
            return {values, value.error()};
        }
        values.push_back(*value);
    }
}

TEST(ParseAoTest, AcceptsOnlyASignedDecimalInRange) {
    struct Case {
        std::string_view text;
        std::optional<std::int16_t> value;
    };
    // White space is cut at the ends only, so "- 5" keeps its inner space and fails. Leading zeros
    // do not count against the range, however many there are, and the range is lopsided: -32768
    // passes while 32768 does not.
    const Case cases[] = {
        {"4096", 4096},
        {"   4096   ", 4096},
        {"4096\n", 4096},
        {"\t4096\r\n", 4096},
        {"\xe3\x80\x80"
         "4096\xe3\x80\x80",
         4096},                          // ideographic space U+3000 around
        {"\xc2\xa0-12\xc2\xa0\n", -12},  // no-break space U+00A0 around
        {"+5", 5},
        {"-5", -5},
        {"-0", 0},
        {"+0", 0},
        {"000", 0},
        {"0004096", 4096},
        {"00000000000000000000000000000032767", 32767},
        {"32767", 32767},
        {"-32768", -32768},
        {"32768", std::nullopt},
        {"-32769", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"++5", std::nullopt},
        {"1 2", std::nullopt},
        {"- 5", std::nullopt},
        {"4096.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1,000", std::nullopt},
        {"12a", std::nullopt},
        {"\xef\xbc\x94\xef\xbc\x90\xef\xbc\x99\xef\xbc\x96", std::nullopt},  // full-width 4096
        {"\xd9\xa4", std::nullopt},                                          // Arabic-Indic 4
        {"5\xe2\x80\x8b", std::nullopt},  // zero-width space is not white space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_ao(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(AoRequestsTest, ValuesComeInOrderThenEmptyOrDisconnected) {
    auto [sender, receiver] = make_ao_requests();
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveFailure::empty));
    sender.send(1);
    sender.send(-2);
    EXPECT_EQ(receiver.try_receive(), 1);
    // Sent while -2 still waits, so that a new value must join the back of a queue that is partly
    // read.
    sender.send(3);
    EXPECT_EQ(receiver.try_receive(), -2);
    EXPECT_EQ(receiver.try_receive(), 3);
    EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveFailure::empty));

    // What was sent before the sender went still arrives; then the queue is disconnected.
    sender.send(4);
    sender.send(5);
    { [[maybe_unused]] const AoRequestSender gone = std::move(sender); }
    // The inner scope has destroyed the sender that took over the state, which marks the queue as
    // having no sender. try_receive looks for values before it looks at that mark, so 4 and 5 come
    // out first. The moved-from sender holds no state, and its own destructor later does nothing.
    const auto [values, end] = drain(receiver);
    EXPECT_THAT(values, ::testing::ElementsAre(4, 5));
    EXPECT_EQ(end, ReceiveFailure::disconnected);
}

TEST(AoRequestsTest, ValuesCrossThreadsInOrder) {
    auto [sender, receiver] = make_ao_requests();
    // The closure owns the sender, so the end of the thread destroys it and disconnects the queue.
    // Captured by reference, the sender would outlive the thread and the loop below would never
    // end. The lambda is mutable because send is not const.
    std::thread producer([s = std::move(sender)]() mutable {
        for (int i = 0; i < 20'000; ++i) {
            s.send(static_cast<std::int16_t>(i));
        }
    });
    std::vector<std::int16_t> values;
    // An empty queue here means only that the producer is behind, so the loop asks again at once;
    // disconnection alone ends it. The loop comes before the join, so that receiving overlaps with
    // sending.
    for (;;) {
        const auto value = receiver.try_receive();
        if (value) {
            values.push_back(*value);
        } else if (value.error() == ReceiveFailure::disconnected) {
            break;
        }
    }
    producer.join();
    ASSERT_EQ(values.size(), 20'000u);
    // The values stay below 32767, so the cast to 16 bits changes none of them and each index has
    // its own value to match.
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i], static_cast<std::int16_t>(i));
    }
}

// The input thread's body, run to the end of a scripted input on the test's thread.
TEST(InputThreadTest, ScriptedInput) {
    const std::string prompt(AO_PROMPT);
    const std::string rejected(AO_REJECTED);
    // The bound counts the line feed. These 65536 digits fill it by themselves, so the line feed
    // that follows in the scripts makes the line one byte too long.
    const std::string too_long(MAX_LINE_BYTES, '7');
    struct Case {
        std::string_view what;
        std::string script;
        std::string shown;
        std::vector<std::int16_t> sent;
    };
    // In the last script, the first empty line opens a prompt and 1 is sent; 7 is dropped, as no
    // prompt is open. The next prompts take 2, reject x and take 3, which makes four prompts with
    // the rejection after the third.
    const Case cases[] = {
        {"a value after an empty line", "\n4096\n", prompt, {4096}},
        {"text typed before Enter is dropped", "123\n", "", {}},
        {"a white-space line opens the prompt", " \t\r\n-5\n", prompt, {-5}},
        {"a rejected answer", "\n1e3\n", prompt + rejected, {}},
        {"an empty answer is rejected", "\n\n", prompt + rejected, {}},
        {"the input ends right after the prompt", "\n", prompt, {}},
        {"the last line lacks its line feed", "\n+7", prompt, {7}},
        {"a first line that is not UTF-8 is dropped", "\xff\n\n5\n", prompt, {5}},
        {"an answer that is not UTF-8 is rejected",
         "\n\xc0\xaf\n\n6\n",
         prompt + rejected + prompt,
         {6}},
        {"a first line too long is dropped", too_long + "\n\n8\n", prompt, {8}},
        {"an answer too long is rejected",
         "\n" + too_long + "\n\n9\n",
         prompt + rejected + prompt,
         {9}},
        {"several requests",
         "\n1\n7\n\n2\n\nx\n\n3\n",
         prompt + prompt + prompt + rejected + prompt,
         {1, 2, 3}},
    };
    for (const Case& c : cases) {
        const OutputFile out;
        auto [sender, receiver] = make_ao_requests();
        const InputActive active = std::make_shared<std::atomic<bool>>(false);
        ulvlibsh::testing::CapturedLog log(base::log::Level::debug);
        // The empty hold skips the pause after a rejection; the default argument would sleep for
        // 1.5 seconds each time. The sender goes in by value, while the test keeps its own share
        // of the flag to read afterwards.
        input_thread_body(input_from(c.script), out.stream(), std::move(sender), active, {});
        EXPECT_EQ(out.contents(), c.shown) << c.what;
        const auto [values, end] = drain(receiver);
        EXPECT_EQ(values, c.sent) << c.what;
        EXPECT_EQ(end, ReceiveFailure::disconnected) << c.what << ": the sender is released";
        // This holds for the script that ends right after the prompt too: the missing answer still
        // clears the flag, and the following read finds the end and logs it.
        EXPECT_FALSE(active->load()) << c.what;
        // The end of operator input is said once.
        EXPECT_THAT(log.messages(), ::testing::ElementsAre(
                                        "standard input has ended: AO values can no longer be set"))
            << c.what;
    }
}

TEST(InputThreadTest, FailedReadIsLoggedOnceAndEndsTheThread) {
    const OutputFile write_only;
    const OutputFile out;
    auto [sender, receiver] = make_ao_requests();
    const InputActive active = std::make_shared<std::atomic<bool>>(false);
    ulvlibsh::testing::CapturedLog log(base::log::Level::debug);
    // The stream meant for writing serves as the input here, so the first read fails with an
    // operating system error. That happens before a prompt is due, hence the empty output below.
    input_thread_body(write_only.stream(), out.stream(), std::move(sender), active, {});
    EXPECT_EQ(out.contents(), "");
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::log::Level::info);
    EXPECT_EQ(records[0].target, "quimbrel::calib");
    // regex_match must cover the whole message. The system's error text and number are left open,
    // since they depend on the platform.
    EXPECT_TRUE(std::regex_match(
        records[0].message, std::regex(R"(reading standard input failed: .+ \(os error [0-9]+\): )"
                                       "AO values can no longer be set")))
        << records[0].message;
}

// After a rejection the table stands still while the message can be read: the flag stays set
// through the hold and falls only after it.
TEST(InputThreadTest, RejectionKeepsTheLoopPausedThroughTheHold) {
    const OutputFile out;
    auto [sender, receiver] = make_ao_requests();
    const InputActive active = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::pair<bool, std::string>> during_hold;
    // The hold runs inside the body, on this same thread, so it can record the flag and the output
    // without a lock. The accepted 12 that follows must not call it, which the count of one below
    // confirms.
    input_thread_body(input_from("\nbad\n\n12\n"), out.stream(), std::move(sender), active,
                      [&] { during_hold.emplace_back(active->load(), out.contents()); });
    ASSERT_EQ(during_hold.size(), 1u) << "one hold, for the one rejection";
    EXPECT_TRUE(during_hold[0].first) << "the loop stays paused";
    EXPECT_EQ(during_hold[0].second, std::string(AO_PROMPT) + std::string(AO_REJECTED));
    EXPECT_FALSE(active->load());
    EXPECT_THAT(drain(receiver).first, ::testing::ElementsAre(12));
}

// What the input thread left behind, run to its end on a thread of its own, so that a fatal
// error ends that thread only, as in the program.
struct FinishedInput {
    // The pause flag as the thread left it: true when the thread ended between opening a prompt
    // and closing it.
    bool paused = false;
    std::vector<std::int16_t> sent;
    ReceiveFailure end{};
    std::vector<std::string> reports;
};

FinishedInput run_input_thread(std::string_view script, const std::shared_ptr<std::FILE>& out) {
    FinishedInput finished;
    std::mutex mutex;
    // The hook refers to locals of this function, so it must be installed before the thread starts
    // and removed before the function returns. The message is copied into a string of its own, and
    // the mutex guards the list.
    base::set_panic_hook([&](const base::PanicInfo& info) {
        const std::lock_guard lock(mutex);
        finished.reports.emplace_back(info.message);
    });
    auto [sender, receiver] = make_ao_requests();
    const InputActive active = std::make_shared<std::atomic<bool>>(false);
    // Script, output and flag are captured by reference, which is sound because the thread is
    // joined before they go out of scope. The sender is moved in, so that it goes away with the
    // thread.
    auto thread = base::spawn_thread(std::nullopt, [&, s = std::move(sender)]() mutable {
        input_thread_body(input_from(script), out, std::move(s), active, {});
    });
    // An ASSERT macro returns without a value and cannot be used in a function that returns one.
    // Going on after a failure also lets the hook be removed below.
    EXPECT_TRUE(thread.has_value());
    if (thread) {
        thread->join();
    }
    base::set_panic_hook(nullptr);
    // Read after the join, when the thread can no longer change the flag or queue a value.
    finished.paused = active->load();
    std::tie(finished.sent, finished.end) = drain(receiver);
    return finished;
}

// A prompt into a full device: unbuffered, its write fails and ends the thread with the loop
// still paused; fully buffered, the prompt goes into the stream's buffer and only its flush
// fails, which is ignored: the operator can answer all the same, and the answer counts.
TEST(InputThreadTest, FailedPromptEndsTheThreadAndAFailedFlushIsIgnored) {
    struct Case {
        const char* what;
        int buffering;
        bool paused;
        std::vector<std::int16_t> sent;
        std::vector<std::string> report_starts;
    };
    const Case cases[] = {
        {"failed prompt", _IONBF, true, {}, {"writing to standard output failed: "}},
        {"failed flush after the prompt", _IOFBF, false, {5}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto full = qtest::open_stream("/dev/full", "wb");
        if (!full) {
            GTEST_SKIP() << "no /dev/full here";
        }
        // setvbuf has to come before any other operation on the stream, so each case opens its
        // own. The 64 KiB buffer easily holds the 14 bytes of the prompt, which leaves the failure
        // to the flush.
        std::setvbuf(full.get(), nullptr, c.buffering, c.buffering == _IONBF ? 0 : 1 << 16);
        const FinishedInput finished = run_input_thread("\n5\n", full);

        EXPECT_EQ(finished.paused, c.paused) << "the loop stays paused, or resumes";
        EXPECT_EQ(finished.sent, c.sent);
        // The sender is released in both cases, also when a fatal error ends the thread, so the
        // loop's side can tell that no more values will come.
        EXPECT_EQ(finished.end, ReceiveFailure::disconnected);
        // Stops the test on a different count, as the loop below indexes both lists.
        ASSERT_EQ(finished.reports.size(), c.report_starts.size());
        for (std::size_t i = 0; i < c.report_starts.size(); ++i) {
            EXPECT_THAT(finished.reports[i], ::testing::StartsWith(c.report_starts[i]));
        }
    }
}

TEST(ApplyAoRequestsTest, WritesTheFirstEightAoItemsThenTheRelay) {
    // No items, exactly eight, and more than eight. With none, the loop over the items does
    // nothing, but the relay byte is still written for each value.
    for (const std::size_t items : {0u, 8u, 12u}) {
        SCOPED_TRACE(::testing::Message() << items << " AO items");
        const AttachedTable t(8, items);
        // A value that is never sent marks the items, so that one left alone can be told from one
        // written.
        for (const ulvlibsh::LibShItem* ao : t.catalogue.ao) {
            ao->write_short(7777);
        }
        ulvlibsh::LibShItemRaw& relay = t.catalogue.set_output_relay->raw();
        // Marks the byte after the relay's own, to show below that setting the relay changes a
        // single byte.
        relay.data[1] = 0x55;
        const std::size_t count = ao_count(items);
        auto [sender, receiver] = make_ao_requests();

        // Nothing queued: nothing is written.
        apply_ao_requests(receiver, t.catalogue.ao, count, *t.catalogue.set_output_relay);
        EXPECT_EQ(relay.data[0], 0);
        for (const ulvlibsh::LibShItem* ao : t.catalogue.ao) {
            EXPECT_EQ(ao->read_short(), 7777);
        }

        // Two values: both applied in order, the last one stays.
        sender.send(100);
        sender.send(-200);
        // One call empties the queue. Each value goes to the same items, so -200 overwrites 100;
        // the other order would leave 100 behind.
        apply_ao_requests(receiver, t.catalogue.ao, count, *t.catalogue.set_output_relay);
        for (std::size_t i = 0; i < items; ++i) {
            EXPECT_EQ(t.catalogue.ao[i]->read_short(), i < 8 ? -200 : 7777) << "AO " << i;
        }
        EXPECT_EQ(relay.data[0], 1);
        EXPECT_EQ(relay.data[1], 0x55);
        EXPECT_EQ(receiver.try_receive(), std::unexpected(ReceiveFailure::empty));

        // A disconnected queue is like an empty one.
        relay.data[0] = 0;
        { [[maybe_unused]] const AoRequestSender gone = std::move(sender); }
        // The relay byte was cleared just before, so a write made on disconnection would show as
        // 1.
        apply_ao_requests(receiver, t.catalogue.ao, count, *t.catalogue.set_output_relay);
        EXPECT_EQ(relay.data[0], 0);
    }
}

}  // namespace
}  // namespace quimbrel::calib
