// SPDX-License-Identifier: MIT
// Fuzz target: the argument lists of actset, actrun and actview.
//
// Input: byte 0 chooses the plug-in; bytes 1-2 the node number (any 16-bit
// value, little-endian); byte 3 how much longer the system directory is made
// (up to the longest a host accepts); the rest are the words of the argument
// list, separated by 0 bytes. The setters' files and menu call are checked
// against what their arguments say; actview runs one refresh cycle over a
// small system and leaves on Enter.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/library.h"
#include "plugins/entries.h"
#include "testhost/test_host.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/online_pro.h"

namespace {

constexpr std::size_t most_words = 12;


// A directory below the test host's own whose path, with its separator,
// has `length` characters (when the host's own is not longer already).
void lengthen_system_dir(testhost::test_host& t, std::size_t length) {
    std::string dir = t.system_dir;
    while (dir.size() < length) {
        std::size_t room = length - dir.size();
        std::size_t part = room > 60 ? 59 : (room > 1 ? room - 1 : 1);
        dir += std::string(part, 'd') + "/";
        ::mkdir(dir.substr(0, dir.size() - 1).c_str(), 0755);
    }
    t.system_dir = dir;
}

std::string word(const std::vector<std::string>& words, std::size_t n) { return n < words.size() ? words[n] : ""; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int plugin = data[0] % 3;
    const auto node = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[1] | (data[2] << 8)));
    std::vector<std::string> words = {"/proc/self/exe"};  // entry 0: the plug-in's own program
    if (size > 4) {
        for (auto& w : fuzz::split(fuzz::bytes(data + 4, size - 4), std::string(1, '\0'), most_words)) {
            // A word holds no 0 byte: the last piece keeps its separators, cut there.
            std::size_t end = w.find('\0');
            words.push_back(end == std::string::npos ? w : w.substr(0, end));
        }
    }

    testhost::test_host t;
    t.node_number = node;
    t.node_count = 4;
    lengthen_system_dir(t, t.system_dir.size() + data[3] % (host::max_system_dir_length - t.system_dir.size() + 1));
    t.time_now_answer = [&t] { return t.clock++; };
    const std::string own_file = "QUENDRIX." + std::to_string(node);

    bool ended = false;
    switch (plugin) {
        case 0:
            ended = t.run(setters::actset, words);
            if (words.size() >= 2) {
                fuzz::require(t.read_file(own_file) == words[1], "actset records its first word whole");
            } else {
                fuzz::require(!t.exists(own_file), "actset without a word touches no file");
            }
            break;
        case 1: {
            t.menu_answer = [](std::int16_t, const char*) { return 0; };
            ended = t.run(setters::actrun, words);
            auto menus = t.calls_of(host::service_menu_function);
            if (words.size() >= 3) {
                fuzz::require(t.read_file(own_file) == words[1], "actrun records its first word whole");
                const std::int32_t number = host::library::to_int(words[2].c_str());
                if (number < -32768 || number > 32767) {
                    fuzz::require(menus.empty(), "a menu number beyond 16 bits runs no function");
                    break;
                }
                fuzz::require(menus.size() == 1, "actrun runs one menu function");
                fuzz::require(menus[0].numbers[0] == number, "actrun runs the function its number names");
                std::string joined = word(words, 3) + " " + word(words, 4) + " " + word(words, 5);
                fuzz::require(menus[0].text == joined.substr(0, 39), "the menu data is the joined words, cut to 39");
            } else {
                fuzz::require(menus.empty() && !t.exists(own_file), "actrun without two words does nothing");
            }
            break;
        }
        default: {
            t.write_file("ONLINE.PRO", online_pro::record("Alice", "Bern") + std::string(64, '\0') + online_pro::record("Bob", "Rome"));
            t.write_file("QUENDRIX.1", "Reading");
            t.write_file("kemblaro.2", "Backup");
            bool typed = false;
            t.on_call = [&](const testhost::call& c) {
                if (c.service == host::service_print && c.format == "\x01" && !typed) {
                    t.type("\r");
                    typed = true;
                }
            };
            ended = t.run(viewer::actview, words);
            t.on_call = nullptr;
            fuzz::require(t.read_file(own_file) == "Using Quendrix V2.11", "actview records its own use first");
            fuzz::require_no_outside_controls(t);
            break;
        }
    }
    fuzz::require_clean_end(t, ended);
    return 0;
}
