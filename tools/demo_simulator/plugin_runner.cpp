// SPDX-License-Identifier: MIT
// Starting a plug-in program for a simulated caller (see plugin_runner.h).
#include "tools/demo_simulator/plugin_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Runs one program as a child process and reports its exit status or an error text. The parent
// lays out the argument and environment arrays and forks; the child detaches and execs, while the
// parent polls until it has ended or the time limit has passed.
extern char** environ;

namespace demo {

namespace {

// Matches the whole prefix, so an inherited QUENDRIX_NODES is dropped too, not just the two names
// set again below.
bool is_own_setting(const char* entry) { return std::strncmp(entry, "QUENDRIX_", 9) == 0; }

void sleep_ms(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time left in pause, so an interrupted sleep resumes instead of starting
    // over.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace

plugin_run run_plugin(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& system_dir, int node, int timeout_ms) {
    plugin_run result;

    // Everything the child needs is built before the fork: after it the
    // child only calls what is safe there.
    std::vector<std::string> words;
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into words, which must not grow or change from here until the exec.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> settings = {"QUENDRIX_SYSTEM_DIR=" + system_dir,
                                         "QUENDRIX_NODE=" + std::to_string(node)};
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (!is_own_setting(*e)) envp.push_back(*e);
    for (std::string& s : settings) envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        result.error = std::string("cannot start ") + program + ": " + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // In a session of its own the child gets no Ctrl-C typed at the host's terminal.
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(127);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        // If a standard descriptor was closed, open may have returned that very number, and
        // closing it would undo the redirection.
        if (null > STDERR_FILENO) close(null);
        // An ignored signal stays ignored across exec, so the default is put back.
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    // Waits in short naps: a setter ends within milliseconds.
    long waited = 0;
    long nap = 1;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) {
                result.status = WEXITSTATUS(status);
                result.ran = result.status != 127;  // 127: the child could not exec
                if (!result.ran) result.error = "cannot run " + program;
            } else {
                result.error = program + " ended by signal " + std::to_string(WTERMSIG(status));
            }
            return result;
        }
        if (done < 0 && errno != EINTR) {
            result.error = std::string("lost ") + program + ": " + std::strerror(errno);
            return result;
        }
        // Tested after waitpid, so a child that ended during the last nap still counts as
        // finished. waited adds up requested naps, not measured time.
        if (waited >= timeout_ms) {
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise stay a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result.error = program + " did not end within " + std::to_string(timeout_ms) + " ms: killed";
            return result;
        }
        sleep_ms(nap);
        waited += nap;
        // Naps run 1, 2, 4, 8, 16, 32 ms and stay at 32.
        if (nap < 20) nap *= 2;
    }
}

}  // namespace demo
