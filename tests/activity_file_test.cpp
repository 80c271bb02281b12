// SPDX-License-Identifier: MIT
// The node activity file and record_activity.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/activity/activity_file.h"
#include "plugins/entries.h"
#include "testhost/test_host.h"

namespace {

// Runs plug-in code under a simulated host, then checks the files it left and the host calls it
// made. An entry point receives just an argument list, so the text for record_activity travels
// through this pointer, which has to be set before the run. Failures are armed on the host before
// the run as well, and the call records and files are read after it. The fixture covers short
// texts through one helper. The later tests build hosts of their own for texts longer than one
// write and for names that do not fit.
const char* text_to_record = "";

void record_plugin(int, char**) {
    activity::record_activity(text_to_record);
    host::end_plugin();
}

struct RecordActivity : ::testing::Test {
    testhost::test_host t;

    // Node 2 is the default, which is why most tests look at QUENDRIX.2. The checks on memory and
    // output run here, so the tests with an injected failure go through them too. A failed ASSERT
    // leaves just this helper, and the calling test goes on.
    void record(const char* text, std::int16_t node = 2) {
        text_to_record = text;
        t.node_number = node;
        ASSERT_TRUE(t.run(record_plugin, {"actview"}));
        EXPECT_EQ(t.blocks_in_use(), 0) << "the name area is given back";
        EXPECT_EQ(t.stream(), "") << "record_activity reports nothing";
    }
};

TEST_F(RecordActivity, WritesExactlyTheTextWithoutLineEnd) {
    record("Using Quendrix V2.11");
    EXPECT_EQ(t.read_file("QUENDRIX.2"), "Using Quendrix V2.11");
}

// Without truncation the file would read "Chat!oading a big file".
TEST_F(RecordActivity, AShorterTextLeavesNothingOfTheLongerOne) {
    t.write_file("QUENDRIX.2", "Downloading a big file");
    record("Chat!");
    EXPECT_EQ(t.read_file("QUENDRIX.2"), "Chat!");
}

TEST_F(RecordActivity, ThirtyCharactersAreStoredWhole) {
    record("123456789012345678901234567890");
    EXPECT_EQ(t.read_file("QUENDRIX.2").size(), 30u);
}

TEST_F(RecordActivity, NodeNumbersHaveNoLeadingZerosAndKeepAllDigits) {
    const struct {
        std::int16_t node;
        const char* name;
    } cases[] = {{3, "QUENDRIX.3"}, {12, "QUENDRIX.12"}, {999, "QUENDRIX.999"}, {1234, "QUENDRIX.1234"}};
    for (const auto& c : cases) {
        record("Reading", c.node);
        EXPECT_EQ(t.read_file(c.name), "Reading") << c.name;
    }
}

// A missing file and an empty one differ to the board: the first shows "Browsing", the second a
// blank status.
TEST_F(RecordActivity, AnEmptyTextRemovesTheFile) {
    t.write_file("QUENDRIX.2", "Reading");
    record("");
    EXPECT_FALSE(t.exists("QUENDRIX.2"));
}

TEST_F(RecordActivity, AnEmptyTextWithNoFileCreatesNothing) {
    record("");
    EXPECT_FALSE(t.exists("QUENDRIX.2"));
    EXPECT_TRUE(t.calls_of(host::service_file_create).empty());
}

TEST_F(RecordActivity, AFailedCreateWritesNothingAndGoesOn) {
    // The number says which call fails, counted from 1.
    t.fail(host::service_file_create, 1);
    record("Reading");
    EXPECT_FALSE(t.exists("QUENDRIX.2"));
    EXPECT_TRUE(t.calls_of(host::service_file_write).empty());
    EXPECT_TRUE(t.calls_of(host::service_file_close).empty());
}

// The allocation comes before the file is touched, so without memory for the name the old text
// stays.
TEST_F(RecordActivity, NoNameAreaLeavesTheFileAsItWas) {
    t.write_file("QUENDRIX.2", "Reading");
    t.fail(host::service_mem_alloc, 1);
    record("Chatting");
    EXPECT_EQ(t.read_file("QUENDRIX.2"), "Reading");
    EXPECT_TRUE(t.calls_of(host::service_file_create).empty());
}

TEST_F(RecordActivity, CreatesWritableWithOneWriteAndOneClose) {
    record("Reading");
    auto creates = t.calls_of(host::service_file_create);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].numbers[0], 0x80);
    EXPECT_EQ(creates[0].text, t.system_dir + "QUENDRIX.2");
    EXPECT_EQ(t.calls_of(host::service_file_write).size(), 1u);
    EXPECT_EQ(t.calls_of(host::service_file_close).size(), 1u);
}

// A text of any length an argument can have is stored whole by all three
// writers: the file's length is the text's length. The host's write takes
// at most 32,767 bytes a call, so a longer text goes out in several.
std::string long_text(std::size_t length) {
    std::string text(length, ' ');
    // The pattern runs from '!' to 'y' and repeats after 89 characters. As 32,767 is no multiple
    // of 89 (it leaves 15), each full piece starts at another point of the pattern, so a piece
    // written twice or out of order shows in the comparison.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('!' + i % 89);
    return text;
}

TEST(LongActivityTexts, AreStoredWholeByEveryWriter) {
    const struct {
        const char* writer;
        testhost::entry_point entry;
        std::function<std::vector<std::string>(const std::string&)> arguments;
    } writers[] = {
        {"actset", setters::actset, [](const std::string& text) { return std::vector<std::string>{"actset", text}; }},
        {"actrun", setters::actrun,
         [](const std::string& text) { return std::vector<std::string>{"actrun", text, "7"}; }},
        {"record_activity", record_plugin,
         [](const std::string& text) {
             // The pointer refers to the test's own string, taken by reference, which lives until
             // the run is over. Taking the text by value here would leave it dangling.
             text_to_record = text.c_str();
             return std::vector<std::string>{"actview"};
         }},
    };
    // These lengths sit where 16-bit counts go wrong: 32,768 is one past the signed range, 65,536
    // would wrap to 0 and 65,541 to 5, and 131,071 has all its low 16 bits set.
    for (std::size_t length : {32767u, 32768u, 65536u, 65541u, 131071u}) {
        const std::string text = long_text(length);
        for (const auto& w : writers) {
            testhost::test_host t;
            t.node_number = 3;
            ASSERT_TRUE(t.run(w.entry, w.arguments(text)));
            const std::string stored = t.read_file("QUENDRIX.3");
            EXPECT_EQ(stored.size(), length) << w.writer;
            // Compared as a bool so that a failure does not print both long texts.
            EXPECT_TRUE(stored == text) << w.writer << " " << length;
            auto writes = t.calls_of(host::service_file_write);
            // Division rounded up: 32,767 gives 1 write, 32,768 gives 2, 65,536 gives 3 and
            // 131,071 gives 5.
            EXPECT_EQ(writes.size(), (length + 32766) / 32767) << w.writer << " " << length;
            for (const auto& c : writes) EXPECT_LE(c.numbers[1], 32767) << w.writer;
            EXPECT_EQ(t.calls_of(host::service_file_close).size(), 1u) << w.writer;
        }
    }
}

// A write that fails ends the writing: nothing is retried, the file is closed.
TEST(LongActivityTexts, AFailedWriteEndsTheWriting) {
    const std::string text = long_text(65541);
    testhost::test_host t;
    t.node_number = 3;
    // The text needs three writes. The first stores 32,767 bytes, the second fails, and the count
    // of two below shows that the third is not tried.
    t.fail(host::service_file_write, 2);
    ASSERT_TRUE(t.run(setters::actset, {"actset", text}));
    EXPECT_EQ(t.read_file("QUENDRIX.3"), text.substr(0, 32767));
    EXPECT_EQ(t.calls_of(host::service_file_write).size(), 2u);
    EXPECT_EQ(t.calls_of(host::service_file_close).size(), 1u);
}

// A write that takes only part of its piece ends the writing too, in every
// writer: nothing after it is written, so the file never holds a text with
// a piece missing in its middle.
TEST(LongActivityTexts, AShortWriteEndsTheWriting) {
    const std::string text = long_text(65541);
    for (auto entry : {setters::actset, setters::actrun}) {
        testhost::test_host t;
        t.node_number = 3;
        t.short_write(1, 1000);
        ASSERT_TRUE(t.run(entry, {"actset", text, "7"}));
        EXPECT_EQ(t.read_file("QUENDRIX.3"), text.substr(0, 1000));
        EXPECT_EQ(t.calls_of(host::service_file_write).size(), 1u);
        EXPECT_EQ(t.calls_of(host::service_file_close).size(), 1u);
    }
}

// form_name never cuts a name: a name that would not fit is refused whole.
void form_name_plugin(int, char**) {
    // "QUENDRIX.3" and its 0 byte would fit in 12 bytes. It is the system directory in front of it
    // that makes the name too long.
    char small[12];
    bool fitted = activity::form_name(small, sizeof small, 3);
    // Printing the buffer after a refusal relies on form_name leaving an empty, terminated string
    // in it.
    host::print("%d[%s]", fitted ? 1 : 0, small);
    char room[activity::name_area_size];
    fitted = activity::form_name(room, sizeof room, 3);
    host::print("%d", fitted ? 1 : 0);
    host::end_plugin();
}

TEST(FormName, RefusesANameThatWouldNotFitRatherThanCutIt) {
    testhost::test_host t;
    ASSERT_TRUE(t.run(form_name_plugin, {"x"}));
    EXPECT_EQ(t.stream(), "0[]1");
}

// At the edge: an area one byte longer than the name holds it with its 0
// byte; an area exactly as long as the name has no room for the 0 byte and
// is refused; nothing is written past the area either way.
TEST(FormName, AnAreaExactlyAsLongAsTheNameIsRefused) {
    testhost::test_host t;
    const std::string name = t.system_dir + "QUENDRIX.3";
    const struct {
        std::size_t size;
        bool fits;
    } cases[] = {{name.size() + 1, true}, {name.size(), false}, {name.size() - 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string area(name.size() + 8, 'Z');
        bool fitted = false;
        ASSERT_TRUE(t.run_body([&] { fitted = activity::form_name(area.data(), c.size, 3); }));
        EXPECT_EQ(fitted, c.fits);
        EXPECT_EQ(std::string(area.c_str()), c.fits ? name : "");
        EXPECT_EQ(area.substr(c.size), std::string(area.size() - c.size, 'Z'));
    }
}

}  // namespace
