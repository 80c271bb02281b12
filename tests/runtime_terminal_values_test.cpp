// SPDX-License-Identifier: MIT
// The caller's terminal and the shadow of its screen are values: two of
// them side by side each keep their own screen, and each sends what it
// would have sent alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pc/video.h"
#include "runtime/settings.h"
#include "runtime/terminal/screen_shadow.h"
#include "runtime/terminal/terminal.h"

namespace {

// What a shadow sends, as words.
class recording_sink final : public runtime::shadow_sink {
public:
    // Every callback appends to this one string, so comparing two strings compares the calls and
    // their order too. Control words end in a space and glyphs do not.
    std::string sent;
    void move(int column, int row) override { sent += "move " + std::to_string(column) + "," + std::to_string(row) + " "; }
    void pen(std::uint8_t attribute) override { sent += "pen " + std::to_string(attribute) + " "; }
    void glyph(std::uint8_t character) override { sent += static_cast<char>(character); }
    void clear() override { sent += "clear "; }
    void new_line() override { sent += "CRLF "; }
    // Every character counts as size 1, so its code makes no difference to a shadow that weighs
    // sizes.
    std::size_t glyph_size(std::uint8_t) override { return 1; }
    void erase_to_end() override { sent += "erase "; }
};

struct drawing {
    const char* text;
    std::uint8_t attribute;
    int column;
    int row;
};

// The two drawings differ in place, colour and text, so a shadow that
// shared anything with the other would send some of the other's.
constexpr drawing left{"left side", 0x1E, 2, 3};
// Twice as long as the left text, 18 characters against 9, so this shadow goes on drawing after
// the other has stopped.
constexpr drawing right{"right side, longer", 0x4F, 40, 20};

// Both the lone run and the paired run begin here, so their recordings can differ only through
// what happens later.
void start(runtime::screen_shadow& shadow, recording_sink& sink, const drawing& d) {
    shadow.start(sink);
    shadow.clear(runtime::shadow_pen{true, 0x07});
    shadow.move(d.column, d.row);
}

std::string alone(const drawing& d) {
    // Declared before the shadow, so it is destroyed after it: the later calls name no sink, so
    // the shadow still relies on this one.
    recording_sink sink;
    runtime::screen_shadow shadow;
    start(shadow, sink, d);
    for (const char* c = d.text; *c != '\0'; ++c) shadow.put(static_cast<std::uint8_t>(*c), {true, d.attribute});
    // Must come before the string is read, so that output still held back is counted.
    shadow.sync();
    return sink.sent;
}

TEST(RuntimeTerminalValues, TwoShadowsSideBySideEachSendWhatTheyWouldAlone) {
    recording_sink sink_a;
    recording_sink sink_b;
    runtime::screen_shadow a;
    runtime::screen_shadow b;
    start(a, sink_a, left);
    start(b, sink_b, right);
    const std::string left_text = left.text;
    const std::string right_text = right.text;
    // The puts alternate while i is below 9; from 9 to 17 only b draws.
    for (std::size_t i = 0; i < right_text.size(); ++i) {
        if (i < left_text.size()) a.put(static_cast<std::uint8_t>(left_text[i]), {true, left.attribute});
        b.put(static_cast<std::uint8_t>(right_text[i]), {true, right.attribute});
    }
    a.sync();
    b.sync();
    EXPECT_EQ(sink_a.sent, alone(left));
    EXPECT_EQ(sink_b.sent, alone(right));
    EXPECT_NE(sink_a.sent, sink_b.sent);
}

// A terminal over two pipes that mirrors onto a screen of its own.
struct piped {
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    pc::text_screen screen{};
    // Must stay below the screen, whose address it takes. That address also means a copied piped
    // would mirror onto the original's screen.
    runtime::caller_terminal terminal{runtime::pc_view{&screen, nullptr, nullptr, nullptr}};

    piped() {
        if (::pipe(input) != 0 || ::pipe(output) != 0) std::abort();
        ::fcntl(output[0], F_SETFL, O_NONBLOCK);
        pc::clear(screen, 0x07);
    }
    // This body runs before the terminal member is destroyed, so a test closes the terminal first,
    // while its descriptors are still open.
    ~piped() {
        for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
    }
    void open(runtime::output_mode mode) {
        runtime::settings s;
        s.output = mode;
        s.local_console = false;
        terminal.open(s, input[0], output[1]);
    }
    // Drains the pipe, so a second call returns only newer output. The write end is still open
    // here, so no end of file comes: the loop ends because the read end is non-blocking and an
    // empty pipe gives -1.
    std::string sent() {
        terminal.flush();
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(output[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
    std::string row(int r) const {
        std::string text;
        for (const pc::cell& c : screen.cells[r]) text += static_cast<char>(c.character);
        return text;
    }
};

TEST(RuntimeTerminalValues, TwoTerminalsKeepTheirOwnLineScreenAndColour) {
    for (runtime::output_mode mode : {runtime::output_mode::full, runtime::output_mode::changes}) {
        SCOPED_TRACE(mode == runtime::output_mode::full ? "full" : "changes");
        std::string sent_alone;
        {
            // The lone terminal is gone before the pair exists; only its output is kept, as the
            // reference for a.
            piped one;
            one.open(mode);
            one.terminal.set_attribute(0x1E);
            one.terminal.go_to(3, 2);
            one.terminal.print("one", 3);
            sent_alone = one.sent();
            one.terminal.close();
        }
        piped a;
        piped b;
        a.open(mode);
        b.open(mode);
        // The calls alternate, so a colour or position shared by the two would be overwritten by b
        // before a prints.
        a.terminal.set_attribute(0x1E);
        b.terminal.set_attribute(0x4F);
        a.terminal.go_to(3, 2);
        b.terminal.go_to(50, 20);
        a.terminal.print("one", 3);
        b.terminal.print("two", 3);
        EXPECT_EQ(a.sent(), sent_alone);
        EXPECT_EQ(b.sent().find("one"), std::string::npos);
        // go_to counts from 1 and the cells from 0: go_to(3, 2) lands in cells[1][2].
        EXPECT_EQ(a.row(1).substr(2, 3), "one");
        EXPECT_EQ(a.screen.cells[1][2].attribute, 0x1E);
        EXPECT_EQ(b.row(19).substr(49, 3), "two");
        EXPECT_EQ(b.screen.cells[19][49].attribute, 0x4F);
        // The place where b printed is still blank on a's screen.
        EXPECT_EQ(a.row(19).substr(49, 3), "   ");
        b.terminal.close();
        a.terminal.close();
    }
}

}  // namespace
