// SPDX-License-Identifier: MIT
// actrun: records its first parameter as the activity of the current node,
// then runs the host menu function its second parameter names, with the
// words of parameters 3 to 5 as the menu data.
#include "host/host.h"
#include "plugins/activity/activity_file.h"
#include "plugins/entries.h"

namespace setters {

namespace {

constexpr char usage_message[] =
    "\x0C\x0A\x01 Sorry Parameters Needed For Quendrix And A Menu-Number To Execute !!\x09";

constexpr int menu_data_size = 40;  // 39 characters and a 0 byte
constexpr std::int32_t lowest_menu_number = -32768;
constexpr std::int32_t highest_menu_number = 32767;

// Entry `n` of the argument list, or an empty word where the list is shorter.
const char* word(int argc, char** argv, int n) { return n < argc ? argv[n] : ""; }

}  // namespace

void actrun(int argc, char** argv) {
    if (argc < 3) {
        host::print(usage_message);
        host::end_plugin();
    }
    activity::record_activity_keeping_empty(argv[1]);

    // Joined words longer than the area are cut at 39 characters.
    char menu_data[menu_data_size];
    host::format(menu_data, "%s %s %s", word(argc, argv, 3), word(argc, argv, 4), word(argc, argv, 5));
    // The host numbers its menu functions in 16 bits. A number outside that
    // range names no function, so none is run, rather than letting it wrap
    // onto another (65541 would run function 5). The activity stays recorded.
    std::int32_t number = host::to_int(argv[2]);
    if (number >= lowest_menu_number && number <= highest_menu_number)
        host::menu_function(static_cast<std::int16_t>(number), menu_data);
    host::end_plugin();
}

}  // namespace setters
