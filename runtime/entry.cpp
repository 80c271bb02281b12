// SPDX-License-Identifier: MIT
// The kit's entry code: reads the settings, builds the host, hands the
// plug-in its argument list and ends with it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/entry.h"
#include "runtime/files/files.h"
#include "runtime/pc/machine.h"
#include "runtime/posix_calls.h"
#include "runtime/run_log.h"
#include "runtime/services.h"
#include "runtime/settings.h"
#include "runtime/terminal/terminal.h"

namespace runtime {

namespace {

settings host_settings;  // lives as long as the process: the host values point into it

// The plug-in's own program file as an absolute path. The running
// executable is named by /proc/self/exe, which does not depend on how or
// from where the program was started.
std::string own_program_file(const char* argv0) {
    char* path = ::realpath("/proc/self/exe", nullptr);
    if (path == nullptr && argv0 != nullptr) path = ::realpath(argv0, nullptr);
    if (path == nullptr) return argv0 != nullptr ? argv0 : "";
    std::string own = path;
    std::free(path);
    return own;
}

const char* program_name(const char* argv0) {
    if (argv0 == nullptr || argv0[0] == '\0') return "quendrix";
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

// A host may start the plug-in with standard input, output or error
// closed. Each closed one is opened on /dev/null before anything else, so
// that no file the runtime opens takes its number: the caller's output, the
// keys read and the messages for standard error would reach that file.
void hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (posix.fcntl(fd, F_GETFD, 0) >= 0 || errno != EBADF) continue;
        const int held = posix.open("/dev/null", O_RDWR | O_NOCTTY, 0);
        if (held >= 0 && held != fd) posix.close(held);
    }
}

}  // namespace

int start_plugin(int argc, char** argv, entry_point entry) {
    const char* argv0 = argc > 0 ? argv[0] : nullptr;
    std::string error;
    hold_standard_descriptors();
    run_log_start(argc, argv);
    if (!read_settings(host_settings, error)) {
        std::fprintf(stderr, "%s: %s\n", program_name(argv0), error.c_str());
        run_log_startup_error(error);
        return 2;
    }
    run_log_started(host_settings);
    // Every file of the system directory is read beneath it only.
    files_read_beneath(host_settings.system_dir);

    // Entry 0 is the plug-in itself, then the program's own arguments. The
    // words are kept in this frame, which the plug-in never outlives.
    std::vector<std::string> words;
    words.push_back(own_program_file(argv0));
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> arguments;
    for (auto& w : words) arguments.push_back(w.data());
    arguments.push_back(nullptr);

    pc_start(host_settings);
    caller_terminal& terminal = build_host(host_settings);
    // In door mode the caller is on the line the BBS host handed over.
    if (host_settings.door_session())
        terminal.open(host_settings, host_settings.door_handle, host_settings.door_handle);
    else
        terminal.open(host_settings);
    entry(static_cast<int>(words.size()), arguments.data());
    end_plugin();
}

// The one orderly shutdown, in this order: the last output goes out and the
// terminal is given back as it was (caller_terminal::close), then the local screen
// file gets the last screen. Nothing here ends the plug-in again: a line
// lost meanwhile is only recorded.
void end_plugin() {
    run_log_end();
    host_terminal().close();
    local_screen_current();
    std::exit(0);
}

}  // namespace runtime
