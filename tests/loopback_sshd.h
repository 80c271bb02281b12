// SPDX-License-Identifier: MIT
// An OpenSSH server of a test's own on a loopback port: a host key and a
// client key made for it, sshd in a private mount namespace with a /run of
// its own (it insists on /run/sshd; the machine's /run stays as it is), and
// an ssh_config whose host alias reaches it as root with the client key.
// It may listen elsewhere instead (sshd_place): on an address of a network
// namespace of its own, say. Needs root; `skip` says why it cannot run here,
// `failure` why it did not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/runtime_process.h"

namespace loopback_sshd_detail {

using runtime_test::read_text;
using runtime_test::write_text;

inline int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    int port = ntohs(at.sin_port);
    ::close(fd);
    return port;
}

}  // namespace loopback_sshd_detail

// Where the server listens when not on a loopback port of its own: its
// address and port, and the command that enters where that address is
// (`ip netns exec NS`, say); what the client's configuration adds.
struct sshd_place {
    std::string address;
    int port = 22;
    std::vector<std::string> enter;
    std::string client_config;  // lines of ssh_config's Host block, each "  Name value\n"
};

struct loopback_sshd {
    std::string skip, failure;
    runtime_test::temp_dir dir;
    std::string alias;
    int port = 0;
    pid_t pid = -1;

    // `config` is what the server's configuration adds to the loopback
    // listener, the keys and the account (Match blocks last, as sshd wants).
    loopback_sshd(const std::string& host_alias, const std::string& config, const sshd_place& place = {})
        : alias(host_alias) {
        using namespace loopback_sshd_detail;
        if (::geteuid() != 0) {
            skip = "needs root: an sshd with a /run of its own";
            return;
        }
        for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/unshare"})
            if (::access(program, X_OK) != 0) {
                skip = std::string("needs ") + program + " (Makefile TEST_PACKAGES)";
                return;
            }
        // Where / is not a mount point (a plain chroot) no private mount
        // namespace can be made.
        auto probe = runtime_test::run("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/true"}, {});
        if (!probe.exited_with(0)) {
            skip = "a private mount namespace cannot be made here (is / a mount point? in a plain chroot it is not): " +
                   probe.err;
            return;
        }
        for (const char* key : {"host_key", "client_key"}) {
            auto r = runtime_test::run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir.file(key)}, {});
            if (!r.exited_with(0)) {
                failure = "ssh-keygen: " + r.err;
                return;
            }
        }
        const std::string address = place.address.empty() ? "127.0.0.1" : place.address;
        port = place.address.empty() ? unused_port() : place.port;
        const std::string host_public = read_text(dir.file("host_key.pub"));
        write_text(dir.file("authorized_keys"), read_text(dir.file("client_key.pub")), 0600);
        write_text(dir.file("known_hosts"), alias + " " + host_public.substr(0, host_public.rfind(' ')) + "\n", 0600);
        write_text(dir.file("sshd_config"),
                   "ListenAddress " + address + ":" + std::to_string(port) + "\nHostKey " + dir.file("host_key") +
                       "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
                       "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nAllowUsers root\n"
                       "X11Forwarding no\nAllowTcpForwarding no\nSubsystem sftp internal-sftp\n" + config,
                   0600);
        write_text(dir.file("ssh_config"),
                   "Host " + alias + "\n  HostName " + address + "\n  Port " + std::to_string(port) +
                       "\n  HostKeyAlias " + alias + "\n  User root\n  IdentityFile " + dir.file("client_key") +
                       "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + dir.file("known_hosts") +
                       "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n  BatchMode yes\n" +
                       place.client_config,
                   0600);
        std::vector<std::string> words = place.enter;
        words.insert(words.end(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                   "mount -t tmpfs -o size=1m,mode=0755 quendrix-run /run && mkdir /run/sshd && "
                                   "exec /usr/sbin/sshd -D -e -f \"$0\"",
                                   dir.file("sshd_config")});
        const std::string program = words.front();
        words.erase(words.begin());
        pid = runtime_test::start_logged(program, words, dir.file("sshd.log"));
        auto start = runtime_test::steady::now();
        while (log().find("Server listening") == std::string::npos) {
            if (::kill(pid, 0) != 0 || runtime_test::milliseconds_since(start) > 10000) {
                failure = "sshd did not start: " + log();
                return;
            }
            ::usleep(20000);
        }
    }
    ~loopback_sshd() {
        if (pid <= 0) return;
        int status = 0;
        ::kill(pid, SIGCONT);
        ::kill(pid, SIGTERM);
        if (!runtime_test::wait_for(pid, status, 3000)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    loopback_sshd(const loopback_sshd&) = delete;
    loopback_sshd& operator=(const loopback_sshd&) = delete;

    bool up() const { return skip.empty() && failure.empty(); }
    std::string log() const { return loopback_sshd_detail::read_text(dir.file("sshd.log")); }
    std::string ssh_config() const { return dir.file("ssh_config"); }
};
