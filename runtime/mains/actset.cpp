// SPDX-License-Identifier: MIT
// The kit's entry code for actset: builds the host and starts the plug-in.
#include "plugins/entries.h"
#include "runtime/about.h"
#include "runtime/entry.h"

int main(int argc, char** argv) {
    if (int status = runtime::answer_help_or_version(argc, argv, runtime::about_actset); status >= 0) return status;
    return runtime::start_plugin(argc, argv, setters::actset);
}
