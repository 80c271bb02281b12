// SPDX-License-Identifier: MIT
// What a caller types at the door host's prompts: UTF-8 kept in the board's
// code page where it has the character, '?' (and a word to the caller)
// where it has not, and nothing that is no character.
#include <gtest/gtest.h>

#include <string>

#include "door_host/prompts.h"
#include "tests/door_recipe.h"

namespace {

using namespace door_recipe;

TEST(DoorHostNames, TheLineEditorKeepsWhatCodePage437Has) {
    struct typed_case {
        const char* what;
        std::string typed;  // Enter follows
        std::size_t longest;
        bool cp437_terminal;
        std::string kept;   // in code page 437
        std::string echo;
        bool unshown;
    };
    const typed_case cases[] = {
        {"ASCII", "Ann Lee", 35, false, "Ann Lee", "Ann Lee", false},
        {"UTF-8 letters code page 437 has", "Zo\xc3\xab Bront\xc3\xab", 35, false, "Zo\x89 Bront\x89",
         "Zo\xc3\xab Bront\xc3\xab", false},
        {"o acute", "Krak\xc3\xb3w", 35, false, "Krak\xa2w", "Krak\xc3\xb3w", false},
        {"a letter it lacks", "Zo\xc5\x82", 35, false, "Zo?", "Zo?", true},
        {"a three-byte one it has", "\xe2\x96\x91", 35, false, "\xb0", "\xe2\x96\x91", false},
        {"an overlong form", "A\xc0\xae" "B", 35, false, "AB", "AB", false},
        {"a surrogate", "A\xed\xa0\x80" "B", 35, false, "AB", "AB", false},
        {"a sequence cut short", "A\xc3" "B", 35, false, "AB", "AB", false},
        {"a lone continuation byte", "A\x89" "B", 35, false, "AB", "AB", false},
        {"Backspace over a letter beyond ASCII", "Zo\xc3\xab\x7f" "e", 35, false, "Zoe", "Zo\xc3\xab\b \be", false},
        {"Backspace over what it lacks", "Zo\xc5\x82\x08", 35, false, "Zo", "Zo?\b \b", false},
        {"the field's length counts characters", "\xc3\xab\xc3\xab\xc3\xab", 2, false, "\x89\x89", "\xc3\xab\xc3\xab", false},
        {"a terminal of code page 437 types its own letters", "Zo\x89 Krak\xa2w", 35, true, "Zo\x89 Krak\xa2w",
         "Zo\x89 Krak\xa2w", false},
        {"controls and blanks at the ends", "  \x1b[A\x01 Ann  ", 35, false, "[A Ann", "  [A Ann  ", false},
    };
    for (const typed_case& c : cases) {
        SCOPED_TRACE(c.what);
        door_host::line_editor editor(c.longest, c.cp437_terminal);
        std::string echo;
        bool done = false;
        for (char b : c.typed) EXPECT_FALSE(editor.feed(static_cast<std::uint8_t>(b), echo));
        done = editor.feed('\r', echo);
        EXPECT_TRUE(done);
        EXPECT_EQ(editor.text(), c.kept);
        EXPECT_EQ(echo, c.echo);
        EXPECT_EQ(editor.has_unshown(), c.unshown);
    }
}

// Through a real call: the record holds the code page's letters, the caller
// sees them back in UTF-8, and hears of what has no form before going on.
TEST(DoorHostNames, AUtf8NameIsStoredInCodePage437AndTheCallerToldOfWhatIsMissing) {
    temp_dir system, work;
    const int port = free_port();
    front_end host(port, {"--system", system.path, "--nodes", "2", "--bin", QUENDRIX_BIN_DIR, "--work",
                          work.file("nodes")},
                   work.file("listener.log"));
    caller zoe(port);
    ASSERT_TRUE(zoe.read_until("Your name: "));
    zoe.send("Zo\xc3\xab Bront\xc3\xab\r\n");
    ASSERT_TRUE(zoe.read_until("Your city: "));
    EXPECT_EQ(zoe.seen.find("no letter"), std::string::npos);
    zoe.send("Krak\xc3\xb3w \xe2\x98\x83\r\n");  // a snowman, which code page 437 lacks
    ASSERT_TRUE(zoe.read_until("you are on node 1.")) << zoe.seen;
    EXPECT_NE(zoe.seen.find("The board has no letter for some of that: it keeps \"Krak\xc3\xb3w ?\".\r\n\r\nHello"),
              std::string::npos) << zoe.seen;
    EXPECT_NE(zoe.seen.find("Hello Zo\xc3\xab Bront\xc3\xab from Krak\xc3\xb3w ?: you are on node 1."), std::string::npos)
        << zoe.seen;
    EXPECT_EQ(record_of(system, 1), online_pro::record("Zo\x89 Bront\x89", "Krak\xa2w ?"));
}

}  // namespace
