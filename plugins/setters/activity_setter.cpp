// SPDX-License-Identifier: MIT
// actset: records its first parameter as the activity of the current node.
#include "host/host.h"
#include "plugins/activity/activity_file.h"
#include "plugins/entries.h"

namespace setters {

namespace {

constexpr char usage_message[] = "\x0C\x0A\x01 Sorry Needs A Parameter !!\x09";

}  // namespace

void actset(int argc, char** argv) {
    if (argc < 2) {
        host::print(usage_message);
        host::end_plugin();
    }
    activity::record_activity_keeping_empty(argv[1]);
    host::end_plugin();
}

}  // namespace setters
