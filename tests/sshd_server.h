// SPDX-License-Identifier: MIT
// An OpenSSH server for the network-file-system tests: SFTP only, with a
// host key, a client key and configuration of its own in a test's
// directory, and a /run of its own in a mount namespace, so that nothing
// of the machine's own sshd or /run changes. Also the small process helpers
// those tests share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/runtime_process.h"

namespace sshd_test {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    ::chmod(path.c_str(), mode);
}

inline bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Starts a program in the background with its output in `log`, in a
// process group of its own when `own_group`.
inline pid_t spawn(const std::string& path, const std::vector<std::string>& arguments, const std::string& log,
                   bool own_group = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (own_group) ::setpgid(0, 0);
        runtime_test::exec_child(path, arguments, {}, "");
    }
    return pid;
}

// Ends a child we started (continued first, should it be stopped):
// SIGTERM, then SIGKILL after `grace_ms`.
inline void end(pid_t& pid, int grace_ms = 3000) {
    if (pid <= 0) return;
    int status = 0;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    if (!runtime_test::wait_for(pid, status, grace_ms)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
}

// Where the server listens and how the client names it.
struct sftp_place {
    std::string alias;    // the client's name for the server (ssh_config's Host)
    std::string address;  // the address it listens on
    int port = 22;
};

// Makes the keys and both configurations in `dir` (the client's is
// dir/ssh_config, reaching the server as `place.alias` as root), then
// starts sshd through `enter`, the command that gives it a mount namespace
// of its own (and a network one, where the test wants it). Returns sshd's
// process once it listens, or -1 with `failure` set.
inline pid_t start_sftp_server(const runtime_test::temp_dir& dir, const sftp_place& place,
                               const std::vector<std::string>& enter, std::string& failure) {
    for (const char* key : {"host_key", "client_key"}) {
        auto r = runtime_test::run("/usr/bin/ssh-keygen",
                                   {"-q", "-t", "ed25519", "-N", "", "-C", "quendrix-test", "-f", dir.file(key)}, {});
        if (!r.exited_with(0)) {
            failure = "ssh-keygen: " + r.err;
            return -1;
        }
    }
    const std::string host_public = read_text(dir.file("host_key.pub"));
    write_text(dir.file("authorized_keys"), read_text(dir.file("client_key.pub")), 0600);
    write_text(dir.file("known_hosts"), place.alias + " " + host_public.substr(0, host_public.rfind(' ')) + "\n",
               0600);
    write_text(dir.file("sshd_config"),
               "ListenAddress " + place.address + ":" + std::to_string(place.port) + "\n"
               "HostKey " + dir.file("host_key") + "\n"
               "AuthorizedKeysFile " + dir.file("authorized_keys") + "\n"
               "PidFile none\n"
               "StrictModes no\n"
               "UsePAM no\n"
               "PasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\n"
               "PermitRootLogin prohibit-password\n"
               "AllowUsers root\n"
               "X11Forwarding no\n"
               "AllowTcpForwarding no\n"
               "PrintMotd no\n"
               "Subsystem sftp internal-sftp\n"
               "LogLevel VERBOSE\n",
               0600);
    write_text(dir.file("ssh_config"),
               "Host " + place.alias + "\n"
               "  HostName " + place.address + "\n"
               "  Port " + std::to_string(place.port) + "\n"
               "  HostKeyAlias " + place.alias + "\n"
               "  User root\n"
               "  IdentityFile " + dir.file("client_key") + "\n"
               "  IdentitiesOnly yes\n"
               "  UserKnownHostsFile " + dir.file("known_hosts") + "\n"
               "  GlobalKnownHostsFile /dev/null\n"
               "  StrictHostKeyChecking yes\n"
               "  BatchMode yes\n"
               "  ConnectTimeout 5\n",
               0600);
    // sshd insists on its privilege separation directory, /run/sshd: it gets
    // a /run of its own inside its mount namespace.
    std::vector<std::string> words(enter.begin() + 1, enter.end());
    words.insert(words.end(), {"/bin/sh", "-c",
                               "mount -t tmpfs -o size=1m,mode=0755 quendrix-run /run && mkdir /run/sshd && "
                               "exec /usr/sbin/sshd -D -e -f \"$0\"",
                               dir.file("sshd_config")});
    pid_t sshd = spawn(enter.front(), words, dir.file("sshd.log"), true);
    const auto start = runtime_test::steady::now();
    while (read_text(dir.file("sshd.log")).find("Server listening") == std::string::npos) {
        if (!alive(sshd) || runtime_test::milliseconds_since(start) > 10000) {
            failure = "sshd did not start: " + read_text(dir.file("sshd.log"));
            end(sshd);
            return -1;
        }
        ::usleep(20000);
    }
    return sshd;
}

}  // namespace sshd_test
