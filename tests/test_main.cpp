// SPDX-License-Identifier: MIT
// The main of every test executable. Before any test runs, the process's
// standard input is moved off whatever terminal started it: the plug-ins and
// tools the tests start inherit it unless a test gives them a pipe or a pty of
// their own, and a plug-in run on the developer's terminal puts it into raw
// mode. Twenty of them at once save and restore each other's modes, and the
// terminal is left raw after the suite. A test that is about a terminal makes
// a pty for it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

void detach_standard_input() {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    if (null != STDIN_FILENO) {
        ::dup2(null, STDIN_FILENO);  // dup2 clears close-on-exec on the copy
        ::close(null);
    }
}

}  // namespace

int main(int argc, char** argv) {
    detach_standard_input();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
