// SPDX-License-Identifier: MIT
// The kit's entry code for actview: builds the host and starts the plug-in.
#include "plugins/entries.h"
#include "plugins/viewer/program_integrity.h"
#include "runtime/about.h"
#include "runtime/entry.h"
#include "runtime/run_log.h"

namespace {

// The plug-in checks its own program file and ends silently when it is not
// the one built; the same check made first tells the sysop why.
void checked_actview(int argc, char** argv) {
    runtime::run_log_check_program(argc > 0 ? argv[0] : nullptr, viewer::program_file_intact);
    viewer::actview(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = runtime::answer_help_or_version(argc, argv, runtime::about_actview); status >= 0) return status;
    return runtime::start_plugin(argc, argv, checked_actview);
}
