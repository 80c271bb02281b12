// SPDX-License-Identifier: MIT
// Fuzz target: any byte stream a telnet client sends to the door host's
// prompts and menu.
//
// Input: byte 0 is the size of the pieces the stream arrives in (1 to 256);
// the rest is what the client sends. It goes through the host's telnet
// (answers and data), the line ends, the name prompt's line editor and then
// the menu. The name must be printable ASCII or code page 437's letters, at most 35 characters
// without blanks at its ends, what is echoed must be what was kept or taken
// back, every menu choice one byte with ASCII letters in upper case, and the
// host's answers bounded by what the client asked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "door_host/prompts.h"
#include "door_host/telnet_line.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    door_host::telnet_codec telnet;
    std::string wire;
    telnet.start(wire);
    fuzz::require(!wire.empty() && wire.size() % 3 == 0 && static_cast<std::uint8_t>(wire[0]) == 0xFF,
                  "the host's offers at the start are whole option commands");
    door_host::line_ends ends;
    door_host::line_editor name(35);
    bool name_done = false;
    std::string shown;  // what the echo leaves on the caller's line
    std::size_t answers = 0;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t count = size - at < piece ? size - at : piece;
        std::string bytes, replies;
        telnet.receive(reinterpret_cast<const char*>(data + at), count, bytes, replies);
        answers += replies.size();
        fuzz::require(bytes.size() <= count, "no more data than came");
        for (char c : bytes) {
            const auto b = static_cast<std::uint8_t>(c);
            if (!ends.keep(b)) continue;
            if (!name_done) {
                std::string echo;
                name_done = name.feed(b, echo);
                for (std::size_t i = 0; i < echo.size(); ++i) {
                    if (echo.compare(i, 3, "\b \b") == 0) {
                        fuzz::require(!shown.empty(), "only what was shown is taken back");
                        // One character back: its UTF-8 continuation bytes and its first.
                        while (shown.size() > 1 && (static_cast<std::uint8_t>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
                        shown.pop_back();
                        i += 2;
                    } else {
                        shown += echo[i];
                    }
                }
                continue;
            }
            const char choice = door_host::menu_choice(b);
            fuzz::require(!(choice >= 'a' && choice <= 'z'), "letters are chosen in upper case");
            fuzz::require(static_cast<std::uint8_t>(choice) == b || b - choice == 32, "a choice is its own byte");
        }
    }
    // Each request (three bytes at least) gets at most an answer and one
    // subnegotiation of its own: nothing loops.
    fuzz::require(answers <= 16 * size, "the answers are bounded by the requests");
    const std::string text = name.text();
    fuzz::require(text.size() <= 35, "a name fits its field");
    for (char c : text)
        fuzz::require(static_cast<std::uint8_t>(c) >= 32 && c != 127, "a name is printable ASCII or a letter of code page 437");
    fuzz::require(text.empty() || (text.front() != ' ' && text.back() != ' '), "a name has no blanks at its ends");
    fuzz::require(shown.find(door_host::cp437_as_utf8(text)) != std::string::npos, "the echo shows the name");
    return 0;
}
