// SPDX-License-Identifier: MIT
// Key reading with cursor-key decoding, the push-back queue, and tick waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/viewer/term/keyboard.h"
#include "plugins/viewer/term/multitasker.h"
#include "testhost/test_host.h"

namespace {

// Runs `f` as the body of a plug-in on `t`, from the state the plug-in
// starts with.
void in_plugin(testhost::test_host& t, std::function<void()> f) {
    // The queue and multitasker_kind are globals that outlive a test, so each body begins by
    // starting both modules again. A test that wants another kind sets it inside the body, after
    // these calls.
    term::keyboard_start();
    term::multitasker_start();
    // A wait whose ticks never arrive trips this limit and fails the test instead of hanging the
    // whole run.
    t.call_limit = 5000;
    // A failed assertion returns from this helper only, and the calling test carries on. Callers
    // that index what the body gathered check its size or t.runaway first.
    ASSERT_TRUE(t.run_body(std::move(f))) << "the plug-in ran away";
}

// Tick reads and releases are calls too, but they don't count as asking for input.
bool asks_for_input(const testhost::call& c) {
    return c.service == host::service_get_key || c.service == host::service_key_waiting;
}

struct key_read {
    // A plain byte sits in the low half, so S is 0x0053. A decoded cursor key has a zero low half,
    // so ESC [ A is 0x4800.
    std::uint16_t code;
    bool host_asked;  // get_key or key_waiting called during this read
};

// All the reads share one body, so codes that one read pushes back are still queued for the next.
// A second call of this helper would start the keyboard again.
std::vector<key_read> read_keys(testhost::test_host& t, std::size_t count) {
    std::vector<key_read> reads;
    in_plugin(t, [&] {
        for (std::size_t i = 0; i < count; ++i) {
            // The call log only grows, so the entries from this index on belong to this one read.
            // If none of them asks for input, the code came from the queue or the host was never
            // consulted.
            std::size_t before = t.calls.size();
            std::uint16_t code = term::read_key();
            bool asked = false;
            for (std::size_t j = before; j < t.calls.size(); ++j) asked = asked || asks_for_input(t.calls[j]);
            reads.push_back({code, asked});
        }
    });
    return reads;
}

// The input calls in order, each run of tick reads shown as one "wait".
std::vector<std::string> input_trace(const testhost::test_host& t) {
    std::vector<std::string> trace;
    for (const auto& c : t.calls) {
        if (asks_for_input(c)) {
            trace.push_back(c.name);
        } else if (c.service == testhost::peek_word_call) {
            // The number of tick reads depends on how fast the count moves, so a run is folded
            // into one entry. Calls of other services are skipped and don't break the run.
            if (trace.empty() || trace.back() != "wait") trace.push_back("wait");
        }
    }
    return trace;
}

// Answers the tick count from a script, one count for each high-then-low
// pair of reads; the last count stays once the script is used up. `pairs`
// counts the pairs read.
void script_ticks(testhost::test_host& t, std::vector<std::uint32_t> counts, std::size_t& pairs) {
    // The counter is captured by reference and must outlive the body that reads the ticks. The
    // script needs at least one count, because the index falls back to size() - 1.
    pairs = 0;
    t.peek_answer = [counts = std::move(counts), &pairs](std::uint16_t segment, std::uint16_t offset) {
        // Both halves of a pair see the same count, since only the low read moves the script on. A
        // count of 0x10000 is answered as high 1, then low 0.
        std::uint32_t now = counts[pairs < counts.size() ? pairs : counts.size() - 1];
        if (segment != 0x0040) return std::uint16_t{0};
        if (offset == 0x006E) return static_cast<std::uint16_t>(now >> 16);
        if (offset == 0x006C) {
            ++pairs;
            return static_cast<std::uint16_t>(now & 0xFFFFu);
        }
        return std::uint16_t{0};
    };
}

// A multitasker whose release shows as a software interrupt.
constexpr std::int16_t releasing_kind = 4;

// With releasing_kind set, each release appears in the log as one software interrupt, so counting
// those counts the releases.
std::size_t releases(const testhost::test_host& t) { return t.calls_of(testhost::software_interrupt_call).size(); }

// ---- read_key ----------------------------------------------------------------

TEST(KeyboardReadKey, ByteSequencesGiveTheirKeyCodes) {
    // The asked list must be as long as codes. For ESC [ Z the first call takes all three bytes
    // from the host and returns the Escape; the next two calls drain the queue, and the fourth
    // asks the host again.
    const struct {
        const char* typed;
        std::vector<std::uint16_t> codes;  // one per call
        std::vector<bool> asked;           // whether that call asked the host
    } cases[] = {
        {"", {0x0000}, {true}},
        {"S", {0x0053}, {true}},
        {"s", {0x0073}, {true}},
        {"\r", {0x000D}, {true}},
        {"\xE9", {0x00E9}, {true}},                // a high byte is not sign-extended
        {"\x1B", {0x001B, 0x0000}, {true, true}},  // lone Escape: nothing queued
        {"\x1B[A", {0x4800, 0x0000}, {true, true}},
        {"\x1B[B", {0x5000}, {true}},
        {"\x1B[C", {0x4D00}, {true}},
        {"\x1B[D", {0x4B00}, {true}},
        {"\x1B[H", {0x4700}, {true}},
        {"\x1B[K", {0x4F00}, {true}},
        {"\x1B[Z", {0x001B, 0x005B, 0x005A, 0x0000}, {true, false, false, true}},
        {"\x1B[a", {0x001B, 0x005B, 0x0061}, {true, false, false}},  // letters are case-sensitive
        {"\x1Bx", {0x001B, 0x0078, 0x0000}, {true, false, true}},
        {"\x1B\x1B[A", {0x001B, 0x001B, 0x005B, 0x0041}, {true, false, true, true}},  // a kept Escape is a byte
        {"\x1B[\x1B", {0x001B, 0x005B, 0x001B, 0x0000}, {true, false, false, true}},
        {"\x1B[", {0x001B, 0x005B, 0x0000, 0x0000}, {true, false, false, true}},  // the third byte never came
        {"S\x1B[A", {0x0053, 0x4800}, {true, true}},  // bytes behind a key stay with the host
        {"\x1B[AB", {0x4800, 0x0042}, {true, true}},
    };
    for (const auto& c : cases) {
        const std::string typed = testing::PrintToString(std::string(c.typed));
        // A fresh host for each row keeps bytes left untyped by one case, such as the B after ESC
        // [ A, out of the next.
        testhost::test_host t;
        t.type(c.typed);
        auto reads = read_keys(t, c.codes.size());
        ASSERT_EQ(reads.size(), c.codes.size()) << typed;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].code, c.codes[i]) << typed << " call " << i + 1;
            EXPECT_EQ(reads[i].host_asked, c.asked[i]) << typed << " call " << i + 1;
        }
        EXPECT_EQ(term::key_queue_last, -1) << typed << ": the queue is drained";
    }
}

TEST(KeyboardReadKey, KeyWaitingIsAskedOnlyAfterAFirstEscapeAndNotBeforeTheThirdByte) {
    testhost::test_host t;
    t.type("S\x1B[A");
    read_keys(t, 2);
    // The first get_key fetches S. The other four calls are one read: the Escape, the question
    // whether more is waiting, then the two remaining bytes without asking again.
    EXPECT_EQ(input_trace(t), (std::vector<std::string>{"get_key", "get_key", "key_waiting", "get_key", "get_key"}));
}

TEST(KeyboardReadKey, OnlyTheLowByteOfKeyWaitingCounts) {
    testhost::test_host t;
    t.type("\x1B[A");
    // The value is nonzero as a word but its low byte is 0, so the bracket and the letter stay
    // with the host and arrive as plain keys.
    t.key_waiting_answer = [] { return std::uint16_t{0x0100}; };
    auto reads = read_keys(t, 3);
    EXPECT_EQ(reads[0].code, 0x001B) << "nothing waiting: a lone Escape";
    EXPECT_EQ(reads[1].code, 0x005B);
    EXPECT_EQ(reads[2].code, 0x0041);
}

TEST(KeyboardReadKey, EscapeThenNothingKeepsAZeroThatTheNextCallReturnsAsNoKey) {
    testhost::test_host t;
    t.type("\x1B");
    t.key_waiting_answer = [] { return std::uint16_t{1}; };  // claims a byte that never comes
    // Neither -1 (empty) nor 0 (one entry), so a value that was never recorded can't pass for a
    // real one.
    std::int16_t last_after_first = -2;
    std::uint16_t kept = 0xFFFF;
    std::vector<std::uint16_t> codes;
    std::vector<std::vector<std::string>> traces;
    in_plugin(t, [&] {
        for (int i = 0; i < 3; ++i) {
            codes.push_back(term::read_key());
            // Each trace covers everything since the start of the body, so two equal traces in a
            // row mean the later read made no input call and did not wait.
            traces.push_back(input_trace(t));
            if (i == 0) {
                last_after_first = term::key_queue_last;
                kept = term::key_queue[0];
            }
        }
    });
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0x001B, 0x0000, 0x0000}));
    EXPECT_EQ(last_after_first, 0) << "the second byte, a 0, waits in the queue";
    EXPECT_EQ(kept, 0x0000);
    // After the Escape, the second byte is asked for, comes back as 0, and is asked for once more
    // after a wait. The second 0 is accepted as the byte.
    const std::vector<std::string> first = {"get_key", "key_waiting", "get_key", "wait", "get_key"};
    EXPECT_EQ(traces[0], first);
    EXPECT_EQ(traces[1], first) << "the kept 0 comes from the queue";
    // A first byte gets no second chance: the third read asks once, receives 0 and returns it
    // without waiting.
    auto third = first;
    third.push_back("get_key");
    EXPECT_EQ(traces[2], third) << "the queue is empty again";
}

TEST(KeyboardReadKey, SlowSequenceBytesAreGivenOneWaitEach) {
    testhost::test_host t;
    // A 0 stands for a byte that has not arrived yet. Both the bracket and the letter miss once,
    // so the retry must be granted to each byte separately, not once per sequence.
    std::deque<char> answers = {'\x1B', '\0', '[', '\0', 'A'};
    t.get_key_answer = [&] {
        char c = answers.empty() ? '\0' : answers.front();
        if (!answers.empty()) answers.pop_front();
        return c;
    };
    t.key_waiting_answer = [] { return std::uint16_t{1}; };
    auto reads = read_keys(t, 1);
    EXPECT_EQ(reads[0].code, 0x4800);
    EXPECT_EQ(input_trace(t), (std::vector<std::string>{"get_key", "key_waiting", "get_key", "wait", "get_key",
                                                        "get_key", "wait", "get_key"}));
}

TEST(KeyboardReadKey, QueuedCodesComeBeforeTheHostIsAsked) {
    testhost::test_host t;
    t.type("S");
    std::vector<std::uint16_t> codes;
    in_plugin(t, [&] {
        term::push_key(0x4B00);
        codes.push_back(term::read_key());
        codes.push_back(term::read_key());
    });
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0x4B00, 0x0053}));
    // The single request belongs to the second read; the first was answered from the queue
    // although S was already waiting at the host.
    EXPECT_EQ(t.calls_of(host::service_get_key).size(), 1u);
}

// ---- the queue -----------------------------------------------------------------

TEST(KeyboardQueue, AFullQueueDropsThePushAndStillDeliversInOrder) {
    testhost::test_host t;
    std::vector<std::uint16_t> codes;
    std::int16_t last_when_full = 0;
    in_plugin(t, [&] {
        for (std::uint16_t code = 1; code <= 61; ++code) term::push_key(code);
        last_when_full = term::key_queue_last;
        for (int i = 0; i < 61; ++i) codes.push_back(term::pop_key());
    });
    // key_queue_last is the index of the newest entry, so 59 means 60 entries are held.
    EXPECT_EQ(last_when_full, 59);
    std::vector<std::uint16_t> expected;
    for (std::uint16_t code = 1; code <= 60; ++code) expected.push_back(code);
    expected.push_back(0);  // the 61st push was lost; the queue is then empty
    EXPECT_EQ(codes, expected);
    auto moves = t.calls_of(host::service_mem_move);
    ASSERT_EQ(moves.size(), 60u);
    // Sizes are in bytes, two per code: the first pop moves 59 entries, or 118 bytes. The last
    // successful pop still makes the call, with size 0, while the pop from the empty queue makes
    // none, hence 60 moves for 61 pops.
    EXPECT_EQ(moves.front().numbers[0], 2 * 59) << "entries 1 to 59 move down";
    EXPECT_EQ(moves.back().numbers[0], 0);
}

TEST(KeyboardQueue, PopFromAnEmptyQueueGivesZeroAndTouchesNothing) {
    testhost::test_host t;
    // Starts nonzero so that the 0 checked below has to come from pop_key.
    std::uint16_t code = 0xFFFF;
    in_plugin(t, [&] { code = term::pop_key(); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(term::key_queue_last, -1);
    EXPECT_TRUE(t.calls_of(host::service_mem_move).empty());
}

// ---- wait_ticks ------------------------------------------------------------------

TEST(KeyboardWaitTicks, ZeroTicksReturnsAtOnceWithoutARelease) {
    testhost::test_host t;
    in_plugin(t, [] {
        term::multitasker_kind = releasing_kind;
        term::wait_ticks(0);
    });
    // Each look at the count takes two word reads. The end equals the start here, so the first
    // comparison already succeeds.
    EXPECT_EQ(t.calls_of(testhost::peek_word_call).size(), 4u) << "the start and one comparison";
    EXPECT_EQ(releases(t), 0u);
}

TEST(KeyboardWaitTicks, ReadsHighWordThenLowWordAndReleasesAfterEachMissedComparison) {
    testhost::test_host t;
    in_plugin(t, [] {
        term::multitasker_kind = releasing_kind;
        term::wait_ticks(3);
    });
    std::vector<std::string> trace;
    for (const auto& c : t.calls) {
        if (c.service == testhost::peek_word_call) {
            EXPECT_EQ(c.numbers[0], 0x0040);
            // The two halves are told apart by their offsets; any other address would show up in
            // the trace as "other".
            trace.push_back(c.numbers[1] == 0x006E ? "high" : c.numbers[1] == 0x006C ? "low" : "other");
        } else if (c.service == testhost::software_interrupt_call) {
            trace.push_back("release");
        }
    }
    EXPECT_EQ(trace, (std::vector<std::string>{"high", "low",             // start
                                               "high", "low", "release",  // 1 tick
                                               "high", "low", "release",  // 2 ticks
                                               "high", "low"}));          // 3 ticks: done
}

TEST(KeyboardWaitTicks, EndsWhenTheCountReachesStartPlusTheTicks) {
    // Past midnight the count goes from 0x1800AF to 0, and that step is one tick. The long wait
    // starts at 0x1800A6: 0x1800AF is 9 ticks on, 0 is 10, 9 is 19 and 10 is 20, so the fourth
    // comparison ends it.
    const struct {
        const char* what;
        std::uint32_t ticks;
        std::vector<std::uint32_t> counts;  // start first, then one count per comparison
        std::size_t comparisons;            // the comparison that ends the wait
    } cases[] = {
        {"plain", 3, {100, 101, 102, 103, 104}, 3},
        {"count jumps past the end", 3, {100, 101, 110}, 2},
        {"end lies across a carry into the high word", 3, {0xFFFE, 0xFFFF, 0x10000, 0x10001, 0x10002}, 3},
        {"equal high words, the low word decides", 3, {0x20005, 0x20006, 0x20007, 0x20008}, 3},
        {"end lies past midnight", 3, {0x1800AE, 0x1800AF, 0, 1, 2}, 3},
        {"start at the day's last count", 3, {0x1800AF, 0, 1, 2, 3}, 3},
        {"midnight passed while away from the count", 3, {0x1800A0, 0x1800A1, 5, 6}, 2},
        {"a long wait across midnight", 20, {0x1800A6, 0x1800AF, 0, 9, 10, 11}, 4},
        {"zero ticks at the day's last count", 0, {0x1800AF, 0x1800AF}, 1},
    };
    for (const auto& c : cases) {
        testhost::test_host t;
        std::size_t pairs = 0;
        script_ticks(t, c.counts, pairs);
        const std::uint32_t ticks = c.ticks;
        in_plugin(t, [ticks] {
            term::multitasker_kind = releasing_kind;
            term::wait_ticks(ticks);
        });
        // A runaway body leaves pairs and releases without meaning, so the row is reported by name
        // and the remaining rows still run.
        if (t.runaway) {
            ADD_FAILURE() << c.what << ": the wait never ended";
            continue;
        }
        // One pair reads the start and one more serves each comparison. Reads past the script
        // still count, so a wait that ends late shows a larger number.
        EXPECT_EQ(pairs, c.comparisons + 1) << c.what;
        // The comparison that succeeds is not followed by a release.
        EXPECT_EQ(releases(t), c.comparisons - 1) << c.what;
    }
}

TEST(KeyboardWaitTicks, AWaitReadsNoKeys) {
    testhost::test_host t;
    // A key is ready throughout, so a wait that polled the keyboard would leave a call in the log.
    t.type("S");
    in_plugin(t, [] { term::wait_ticks(3); });
    EXPECT_TRUE(t.calls_of(host::service_get_key).empty());
    EXPECT_TRUE(t.calls_of(host::service_key_waiting).empty());
}

}  // namespace
