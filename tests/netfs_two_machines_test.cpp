// SPDX-License-Identifier: MIT
// The board on two machines that share one system directory over a real
// network file system. Two network namespaces joined by a veth pair stand
// for the machines: A holds the system directory and serves it with its own
// OpenSSH server (SFTP); B mounts it with sshfs (FUSE). Nodes 1 to 4 run on
// A, nodes 5 to 8 on B.
//
// Each machine's programs are started by a tmux server that runs inside
// that machine: `ip netns exec` gives every command a mount namespace of its
// own, so B's one command mounts sshfs and then starts B's tmux server,
// whose windows (viewers, writers) see the mount. The test talks to both
// servers through their sockets and reads the viewers' screens from them.
//
// Needs root, network namespaces and FUSE; skips with the reason otherwise.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/loopback_sshd.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/terminal_screen.h"

namespace {

using runtime_test::milliseconds_since;
using runtime_test::read_text;
using runtime_test::run;
using runtime_test::run_result;
using runtime_test::start_logged;
using runtime_test::steady;
using runtime_test::temp_dir;
using runtime_test::write_text;

constexpr int node_count = 8;
constexpr int refresh_seconds = 1;
constexpr const char* address_a = "10.231.0.1";
constexpr const char* address_b = "10.231.0.2";

// B's mount. sshfs keeps a cache of its own of names and attributes for 20 s
// unless told otherwise: off. The kernel's attribute cache is off too: a
// read is cut at the file length the kernel holds, and a length cached from
// a file that has since been replaced cuts the new text. Names are not
// cached either, so the mount's cache time is 0 s. A link that is lost for
// a short while only holds the requests up (the keep-alive gives up after
// 15 s); a longer loss drops the connection and the next request makes a
// new one.
constexpr const char* mount_options =
    "dir_cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0,"
    "reconnect,ServerAliveInterval=5,ServerAliveCountMax=3";
constexpr int cache_seconds = 0;

// How long a change may take to be shown: the interval, a second more (the
// viewer's clock counts whole seconds), the cache time, and two seconds for
// starting the writer, drawing and reading the screen on a busy machine.
constexpr int shown_within_ms = (refresh_seconds + 1 + cache_seconds + 2) * 1000;

std::string first_of(std::initializer_list<const char*> candidates) { return runtime_test::first_program(candidates); }

// A word for /bin/sh, quoted.
std::string quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Ends a child we started: SIGTERM, then SIGKILL after `grace_ms`.
void end_child(pid_t& pid, int grace_ms = 3000) {
    if (pid <= 0) return;
    int status = 0;
    ::kill(pid, SIGTERM);
    if (!runtime_test::wait_for(pid, status, grace_ms)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
}

bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// One machine's tmux server: it starts the machine's programs (as windows,
// or as a command waited for) and shows their screens.
struct machine {
    std::string name;  // "A" or "B", for messages
    std::string socket;
    std::string tmux = first_of({"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"});
    std::string work;  // a directory of the test's own for this machine's scratch files
    pid_t server = -1;

    run_result command(std::vector<std::string> words, int timeout_ms = 10000) const {
        words.insert(words.begin(), {"-u", "-f", "/dev/null", "-S", socket});
        return run(tmux, words, {{"TERM", "xterm"}}, "", timeout_ms);
    }
    // Settings of the server once it runs: windows of 80x25 that stay when
    // their program ends, so that an ended viewer is seen and not missed.
    bool configure() {
        if (!command({"set-option", "-g", "default-size", "80x25"}).exited_with(0)) return false;
        if (!command({"set-option", "-wg", "remain-on-exit", "on"}).exited_with(0)) return false;
        run_result pid = command({"display-message", "-p", "#{pid}"});
        server = std::atoi(pid.out.c_str());
        return pid.exited_with(0) && server > 0;
    }
    // Runs a shell command line on this machine and waits for it; its
    // output lands in `output`. Returns its exit status.
    int on(const std::string& line, std::string* output = nullptr, int timeout_ms = 20000) const {
        const std::string out = work + "/run-shell.out";
        std::string escaped;  // tmux expands '#' sequences before running a command
        for (char c : line) escaped += c == '#' ? std::string("##") : std::string(1, c);
        run_result r = command({"run-shell", "(" + escaped + ") >" + quoted(out) + " 2>&1"}, timeout_ms);
        if (output != nullptr) *output = read_text(out);
        if (!r.ended) return -1;
        return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    }
    // A program in a window of its own named `window`.
    bool start(const std::string& window, const runtime_test::environment& env, const std::string& program,
               const std::vector<std::string>& arguments) const {
        std::vector<std::string> words = {"new-window", "-d", "-n", window};
        for (const auto& [key, value] : env) {
            words.push_back("-e");
            words.push_back(key + "=" + value);
        }
        words.push_back("--");
        words.push_back(program);
        words.insert(words.end(), arguments.begin(), arguments.end());
        return command(words).exited_with(0);
    }
    void keys(const std::string& window, const std::string& key) const {
        command({"send-keys", "-t", "=m:=" + window, key});
    }
    // The 25 lines of a window's screen, without trailing blanks.
    std::vector<std::string> screen(const std::string& window) const {
        std::string text = command({"capture-pane", "-p", "-t", "=m:=" + window}).out;
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size() && lines.size() < 25) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            lines.push_back(line);
            start = end + 1;
        }
        lines.resize(25);
        return lines;
    }
    // Whether the program of a window has ended, and with what status.
    bool ended(const std::string& window, int* status = nullptr) const {
        run_result r = command({"display-message", "-p", "-t", "=m:=" + window, "#{pane_dead} #{pane_dead_status}"});
        if (!r.exited_with(0)) return true;  // the window is gone
        if (status != nullptr) *status = std::atoi(r.out.c_str() + (r.out.size() > 2 ? 2 : 0));
        return r.out.rfind("1", 0) == 0;
    }
    void stop() {
        if (tmux.empty()) return;
        command({"kill-server"}, 5000);
        // The server is ours; make sure it has gone.
        for (int i = 0; i < 50 && process_alive(server); ++i) ::usleep(20000);
        if (process_alive(server)) ::kill(server, SIGKILL);
        server = -1;
    }
};

// The status a viewer's screen shows for node k (its row is line 4 + k), or
// nothing when the row is not there.
struct shown_status {
    bool drawn = false;
    std::string name;
    std::string status;
};

shown_status status_of(const std::vector<std::string>& screen, int node) {
    shown_status s;
    const std::string& row = screen[static_cast<std::size_t>(3 + node)];
    const std::string number = std::to_string(node);
    std::string head = "   " + number;
    if (row.rfind(head, 0) != 0 || row.size() <= 6) return s;
    s.drawn = true;
    s.name = row.substr(6, 35);
    while (!s.name.empty() && s.name.back() == ' ') s.name.pop_back();
    s.status = row.size() > 58 ? row.substr(58) : "";
    return s;
}

// The two machines, set up at construction and taken down at destruction,
// whatever happened in between. `skip` or `failure` tells why they are not up.
struct two_machines {
    std::string skip;
    std::string failure;

    temp_dir dir;
    std::string tag = "quendrix-nfs-" + std::to_string(::getpid());
    std::string netns_a = tag + "-a", netns_b = tag + "-b";
    std::string ip = first_of({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    std::string system_dir = dir.path + "/system";  // on A
    std::string mount_point = dir.path + "/mnt";     // on B
    bool made_a = false, made_b = false;
    std::unique_ptr<loopback_sshd> server;  // on A
    pid_t holder = -1;  // B's one `ip netns exec` command, that holds the mount
    pid_t sshfs = -1;
    machine a, b;

    two_machines() {
        a.name = "A";
        b.name = "B";
        a.socket = dir.path + "/tmux-a";
        b.socket = dir.path + "/tmux-b";
        a.work = dir.path + "/work-a";
        b.work = dir.path + "/work-b";
        ::mkdir(a.work.c_str(), 0700);
        ::mkdir(b.work.c_str(), 0700);
        ::mkdir(system_dir.c_str(), 0755);
        ::mkdir(mount_point.c_str(), 0755);
        if (!able()) return;
        remove_stale_namespaces();
        if (!network()) return;
        if (!serve()) return;
        if (!start_machine_a()) return;
        mount_on_b();
    }
    ~two_machines() {
        b.stop();
        a.stop();
        // sshfs unmounts as it ends; B's mount namespace goes with its last
        // process.
        if (sshfs > 0 && process_alive(sshfs)) {
            ::kill(sshfs, SIGTERM);
            for (int i = 0; i < 150 && process_alive(sshfs); ++i) ::usleep(20000);
            if (process_alive(sshfs)) ::kill(sshfs, SIGKILL);
        }
        end_child(holder);
        server.reset();
        // Whatever still runs in either namespace was started by this test.
        for (const std::string& ns : {netns_a, netns_b}) kill_namespace_processes(ns);
        if (made_a) ip_command({"netns", "delete", netns_a});
        if (made_b) ip_command({"netns", "delete", netns_b});
    }
    two_machines(const two_machines&) = delete;
    two_machines& operator=(const two_machines&) = delete;

    run_result ip_command(const std::vector<std::string>& words) const { return run(ip, words, {}, "", 10000); }

    void kill_namespace_processes(const std::string& ns) const {
        for (int round = 0; round < 2; ++round) {
            std::string pids = ip_command({"netns", "pids", ns}).out;
            if (pids.empty()) return;
            for (std::size_t at = 0; at < pids.size();) {
                pid_t pid = std::atoi(pids.c_str() + at);
                if (pid > 1) ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
                at = pids.find('\n', at);
                if (at == std::string::npos) break;
                ++at;
            }
            ::usleep(200000);
        }
    }

    // Namespaces left by an earlier run of this test that was killed before
    // it could clean up (its process id is in the name and has gone).
    void remove_stale_namespaces() const {
        std::string names = ip_command({"netns", "list"}).out;
        std::size_t at = 0;
        while ((at = names.find("quendrix-nfs-", at)) != std::string::npos) {
            std::size_t end = names.find_first_of(" \n", at);
            std::string ns = names.substr(at, end - at);
            at = end;
            pid_t owner = std::atoi(ns.c_str() + std::string("quendrix-nfs-").size());
            if (owner <= 0 || owner == ::getpid() || process_alive(owner)) continue;
            kill_namespace_processes(ns);
            ip_command({"netns", "delete", ns});
        }
    }

    bool able() {
        if (::geteuid() != 0) {
            skip = "needs root: network namespaces, a veth pair and a FUSE mount";
            return false;
        }
        struct {
            const char* what;
            std::string path;
        } programs[] = {
            {"ip (iproute2)", ip},
            {"sshd (openssh-server)", first_of({"/usr/sbin/sshd"})},
            {"ssh-keygen (openssh-client)", first_of({"/usr/bin/ssh-keygen"})},
            {"sshfs", first_of({"/usr/bin/sshfs"})},
            {"tmux", a.tmux},
        };
        for (const auto& p : programs)
            if (p.path.empty()) {
                skip = std::string("needs ") + p.what;
                return false;
            }
        if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
            read_text("/proc/filesystems").find("\tfuse\n") == std::string::npos) {
            skip = "needs FUSE: no /dev/fuse or no fuse in /proc/filesystems";
            return false;
        }
        return true;
    }

    bool network() {
        run_result r = ip_command({"netns", "add", netns_a});
        if (!r.exited_with(0)) {
            skip = "network namespaces are not available here: " + r.err;
            return false;
        }
        made_a = true;
        r = ip_command({"netns", "add", netns_b});
        if (!r.exited_with(0)) {
            skip = "network namespaces are not available here: " + r.err;
            return false;
        }
        made_b = true;
        // `ip netns exec` makes / a slave mount first; where / is not a mount
        // point (a plain chroot) that fails, and no machine can run at all.
        r = ip_command({"netns", "exec", netns_a, "/bin/true"});
        if (!r.exited_with(0)) {
            skip = "ip netns exec cannot run here (is / a mount point? in a plain chroot it is not): " + r.err;
            return false;
        }
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", "qa0", "netns", netns_a, "type", "veth", "peer", "name", "qb0", "netns", netns_b},
            {"-n", netns_a, "addr", "add", std::string(address_a) + "/24", "dev", "qa0"},
            {"-n", netns_b, "addr", "add", std::string(address_b) + "/24", "dev", "qb0"},
            {"-n", netns_a, "link", "set", "lo", "up"},
            {"-n", netns_b, "link", "set", "lo", "up"},
            {"-n", netns_a, "link", "set", "qa0", "up"},
            {"-n", netns_b, "link", "set", "qb0", "up"},
        };
        for (const auto& step : steps) {
            r = ip_command(step);
            if (!r.exited_with(0)) {
                (step[1] == "add" && step[0] == "link" ? skip : failure) = "ip " + step[0] + " " + step[1] + ": " + r.err;
                return false;
            }
        }
        return true;
    }

    // A's OpenSSH server, with host key, client key and configuration of its
    // own, listening on A's address only.
    bool serve() {
        server = std::make_unique<loopback_sshd>("machine-a", "PrintMotd no\nLogLevel VERBOSE\n",
                                                 sshd_place{address_a, 22, {ip, "netns", "exec", netns_a},
                                                            "  ConnectTimeout 5\n"});
        skip = server->skip;
        failure = server->failure;
        return server->up();
    }

    bool start_machine_a() {
        run_result r = run(ip, {"netns", "exec", netns_a, a.tmux, "-u", "-f", "/dev/null", "-S", a.socket, "new-session",
                                "-d", "-x", "80", "-y", "25", "-s", "m", "sleep", "1000000"},
                           {{"TERM", "xterm"}});
        if (!r.exited_with(0) || !a.configure()) {
            failure = "machine A's tmux: " + r.err;
            return false;
        }
        return true;
    }

    // B's one command: mount the system directory, then start B's tmux
    // server, whose windows are B's programs; then wait for sshfs.
    bool mount_on_b() {
        const std::string script =
            "sshfs=$1 config=$2 options=$3 remote=$4 mnt=$5 tmux=$6 socket=$7 ready=$8\n"
            "\"$sshfs\" -f -F \"$config\" -o \"$options\" \"$remote\" \"$mnt\" &\n"
            "fs=$!\n"
            "tries=0\n"
            "until mountpoint -q \"$mnt\"; do\n"
            "  kill -0 $fs 2>/dev/null || exit 3\n"
            "  tries=$((tries + 1)); [ $tries -le 300 ] || { kill $fs; exit 4; }\n"
            "  sleep 0.05\n"
            "done\n"
            "\"$tmux\" -u -f /dev/null -S \"$socket\" new-session -d -x 80 -y 25 -s m sleep 1000000 || { kill $fs; exit 5; }\n"
            "echo $fs > \"$ready.new\" && mv \"$ready.new\" \"$ready\"\n"
            "wait $fs\n";
        const std::string ready = dir.file("b-ready");
        holder = start_logged(ip,
                              {"netns", "exec", netns_b, "/bin/sh", "-c", script, "sh", first_of({"/usr/bin/sshfs"}),
                               server->ssh_config(), mount_options, "machine-a:" + system_dir, mount_point, b.tmux,
                               b.socket, ready},
                              dir.file("b.log"), true);
        auto start = steady::now();
        while (read_text(ready).empty()) {
            if (!process_alive(holder) || milliseconds_since(start) > 20000) {
                failure = "machine B did not mount the system directory: " + read_text(dir.file("b.log")) +
                          "\nsshd: " + server->log();
                return false;
            }
            ::usleep(20000);
        }
        sshfs = std::atoi(read_text(ready).c_str());
        if (!b.configure()) {
            failure = "machine B's tmux did not answer";
            return false;
        }
        return true;
    }

    bool up() const { return skip.empty() && failure.empty(); }

    // The settings of a node's programs: A's nodes use the directory, B's
    // the mount.
    runtime_test::environment node_settings(int node) const {
        return {{"QUENDRIX_SYSTEM_DIR", node <= 4 ? system_dir : mount_point},
                {"QUENDRIX_NODE", std::to_string(node)},
                {"QUENDRIX_NODES", std::to_string(node_count)}};
    }
    machine& of(int node) { return node <= 4 ? a : b; }

    // actset on the node's machine, waited for.
    int actset(int node, const std::string& text, std::string* output = nullptr) {
        std::string line = "env";
        for (const auto& [key, value] : node_settings(node)) line += " " + quoted(key + "=" + value);
        line += " " + quoted(runtime_test::program("actset")) + " " + quoted(text) + " </dev/null";
        return of(node).on(line, output);
    }
    bool start_viewer(int node) {
        return of(node).start("viewer" + std::to_string(node), node_settings(node), runtime_test::program("actview"),
                              {std::to_string(refresh_seconds)});
    }
    std::vector<std::string> viewer_screen(int node) { return of(node).screen("viewer" + std::to_string(node)); }
    bool viewer_ended(int node, int* status = nullptr) {
        return of(node).ended("viewer" + std::to_string(node), status);
    }

    // Cuts the link between the machines, or mends it.
    bool link(bool up_now) {
        return ip_command({"-n", netns_a, "link", "set", "qa0", up_now ? "up" : "down"}).exited_with(0);
    }
};

#define MACHINES_UP(m)                                   \
    if (!(m).skip.empty()) GTEST_SKIP() << (m).skip;     \
    ASSERT_TRUE((m).failure.empty()) << (m).failure

const std::string caller_names[node_count + 1] = {"",          "Alice Smith", "Bob Jones",   "Carol White",
                                                   "Dave Black", "Erin Green",  "Frank Stone", "Gina Moss",
                                                   "Hugo Brand"};

// ONLINE.PRO with a caller on every node but the free ones.
void write_online(const two_machines& m, std::initializer_list<int> free_nodes = {}) {
    std::string online;
    for (int k = 1; k <= node_count; ++k) {
        bool free = std::find(free_nodes.begin(), free_nodes.end(), k) != free_nodes.end();
        online += free ? online_pro::empty_records(1) : online_pro::record(caller_names[k], "Town " + std::to_string(k));
    }
    write_text(m.system_dir + "/ONLINE.PRO", online);
}

// Waits until the viewer on `viewer_node` shows `status` for `node`; the
// milliseconds it took, or -1. Fails at once when the viewer has ended.
int wait_for_status(two_machines& m, int viewer_node, int node, const std::string& status, int timeout_ms,
                    const std::string& name = "") {
    auto start = steady::now();
    while (milliseconds_since(start) < timeout_ms) {
        shown_status s = status_of(m.viewer_screen(viewer_node), node);
        if (s.drawn && s.status == status && (name.empty() || s.name == name)) return milliseconds_since(start);
        if (m.viewer_ended(viewer_node)) return -1;
        ::usleep(50000);
    }
    return -1;
}

bool leave_viewer(two_machines& m, int node) {
    m.of(node).keys("viewer" + std::to_string(node), "Enter");
    auto start = steady::now();
    int status = -1;
    while (milliseconds_since(start) < 5000) {
        if (m.viewer_ended(node, &status)) return status == 0;
        ::usleep(50000);
    }
    return false;
}

// Both viewers up: node 1's on A, node 5's on B, each showing the other's
// own activity, which it read from the shared directory.
void start_both_viewers(two_machines& m) {
    ASSERT_TRUE(m.start_viewer(1));
    ASSERT_GE(wait_for_status(m, 1, 1, "Using Quendrix V2.11", 10000), 0) << testing::PrintToString(m.viewer_screen(1));
    ASSERT_TRUE(m.start_viewer(5));
    ASSERT_GE(wait_for_status(m, 5, 5, "Using Quendrix V2.11", 10000), 0) << testing::PrintToString(m.viewer_screen(5));
    ASSERT_GE(wait_for_status(m, 5, 1, "Using Quendrix V2.11", 10000), 0) << testing::PrintToString(m.viewer_screen(5));
    ASSERT_GE(wait_for_status(m, 1, 5, "Using Quendrix V2.11", 10000), 0) << testing::PrintToString(m.viewer_screen(1));
}

// An activity set on one machine is shown by the viewer on the other, in
// both directions.
TEST(NetworkFileSystem, AnActivitySetOnOneMachineIsShownOnTheOther) {
    two_machines m;
    MACHINES_UP(m);
    write_online(m);
    start_both_viewers(m);

    struct {
        int writer_node;  // where actset runs
        int viewer_node;  // the viewer on the other machine
        const char* text;
    } cases[] = {
        {6, 1, "Set On Machine B"},
        {2, 5, "Set On Machine A"},
        {7, 1, "Longer text from B, cut by the viewer"},
        {3, 5, "Q"},
        {6, 5, "Seen on B itself"},
    };
    for (const auto& c : cases) {
        std::string output;
        ASSERT_EQ(m.actset(c.writer_node, c.text, &output), 0) << output;
        const std::string shown = std::string(c.text).substr(0, 21);
        int took = wait_for_status(m, c.viewer_node, c.writer_node, shown, 10000);
        EXPECT_GE(took, 0) << c.text << " on node " << c.writer_node << ": "
                           << testing::PrintToString(m.viewer_screen(c.viewer_node));
        EXPECT_LE(took, shown_within_ms) << c.text << " shown after " << took << " ms";
        std::printf("node %d -> viewer on node %d: %d ms\n", c.writer_node, c.viewer_node, took);
        // The file holds the text whole, as written, on A's disk.
        EXPECT_EQ(read_text(m.system_dir + "/QUENDRIX." + std::to_string(c.writer_node)), c.text);
    }
    EXPECT_TRUE(leave_viewer(m, 1));
    EXPECT_TRUE(leave_viewer(m, 5));
}

// A sysop file made and removed on one machine appears on, and then goes
// from, the other machine's board.
TEST(NetworkFileSystem, ASysopFileComesAndGoesOnTheOtherMachine) {
    two_machines m;
    MACHINES_UP(m);
    write_online(m, {4, 8});
    start_both_viewers(m);

    struct {
        int node;         // a free node; its sysop file is made on its machine
        int viewer_node;  // the viewer on the other machine
        const char* text;
    } cases[] = {
        {8, 1, "Backup From B"},
        {4, 5, "Maintenance On A"},
    };
    for (const auto& c : cases) {
        const std::string dir = m.node_settings(c.node)[0].second;
        const std::string file = quoted(dir + "/kemblaro." + std::to_string(c.node));
        std::string output;
        ASSERT_EQ(m.of(c.node).on("printf %s " + quoted(c.text) + " > " + file, &output), 0) << output;
        int took = wait_for_status(m, c.viewer_node, c.node, c.text, 10000, "Currently In Use By The SysOp");
        EXPECT_GE(took, 0) << testing::PrintToString(m.viewer_screen(c.viewer_node));
        EXPECT_LE(took, shown_within_ms);
        std::printf("sysop file of node %d shown by node %d's viewer after %d ms\n", c.node, c.viewer_node, took);

        ASSERT_EQ(m.of(c.node).on("rm " + file, &output), 0) << output;
        took = wait_for_status(m, c.viewer_node, c.node, "", 10000, "Waiting For A Call");
        EXPECT_GE(took, 0) << testing::PrintToString(m.viewer_screen(c.viewer_node));
        EXPECT_LE(took, shown_within_ms);
        std::printf("sysop file of node %d gone from node %d's viewer after %d ms\n", c.node, c.viewer_node, took);
    }
    EXPECT_TRUE(leave_viewer(m, 1));
    EXPECT_TRUE(leave_viewer(m, 5));
}

// ---- the soak --------------------------------------------------------------

const std::vector<std::string> soak_texts = {
    "Reading mail", "Downloading the big archive file", "Chat", "Q", "Browsing the file areas",
    "Writing to the sysop",
};
constexpr int soak_seconds = 30;

// actset on one node again and again with the texts in turn, until the stop
// file is there; a failed run is noted in the failure file.
constexpr const char* writer_script =
    "actset=$1 stop=$2 failed=$3 runs=$4\n"
    "shift 4\n"
    "while [ ! -e \"$stop\" ]; do\n"
    "  for text in \"$@\"; do\n"
    "    \"$actset\" \"$text\" </dev/null >/dev/null 2>&1 || echo \"$text\" >> \"$failed\"\n"
    "    echo >> \"$runs\"\n"
    "    sleep 0.02\n"
    "  done\n"
    "done\n";

// What is wrong with what a viewer shows for node k, or "".
std::string check_row(const std::vector<std::string>& screen, int k, bool viewer_node) {
    shown_status s = status_of(screen, k);
    const std::string where = "node " + std::to_string(k) + " shown as [" + s.name + "|" + s.status + "]: ";
    if (!s.drawn) return "node " + std::to_string(k) + ": no row";
    if (s.name != caller_names[k]) return where + "not its caller";
    std::vector<std::string> written = {"Starting"};
    if (viewer_node) written = {"Using Quendrix V2.11"};
    else
        for (const auto& t : soak_texts) written.push_back(t.substr(0, 21));
    if (std::find(written.begin(), written.end(), s.status) != written.end()) return "";
    if (s.status == "Browsing") return where + "its file was lost or could not be read";
    if (s.status.empty()) return where + "an empty file";
    return where + "not a whole written text";
}

// Writers on both machines, viewers on both, for half a minute: every status
// either viewer shows is a text as it was written, whole; no file is lost or
// left empty; neither viewer ends.
TEST(NetworkFileSystem, WritersOnBothMachinesLeaveOnlyWholeTexts) {
    two_machines m;
    MACHINES_UP(m);
    write_online(m);
    const std::vector<int> writer_nodes = {2, 3, 4, 6, 7, 8};
    for (int k : writer_nodes) {
        std::string output;
        ASSERT_EQ(m.actset(k, "Starting", &output), 0) << output;
    }
    // A whole text on every read needs writers that put a new file in place
    // of the old one; a writer that empties the file and writes into it
    // shows an empty text to whoever reads in between, which no mount option
    // can mend.
    {
        const std::string file = m.system_dir + "/QUENDRIX.2";
        struct stat before{}, after{};
        ::stat(file.c_str(), &before);
        std::string output;
        ASSERT_EQ(m.actset(2, "Starting", &output), 0) << output;
        ::stat(file.c_str(), &after);
        ASSERT_NE(before.st_ino, after.st_ino)
            << "actset wrote into the node's existing file instead of replacing it with a new one: "
               "readers on either machine can catch it empty";
    }
    start_both_viewers(m);

    const std::string script = m.dir.file("writer.sh");
    write_text(script, writer_script);
    const std::string stop = m.dir.file("stop");
    for (int k : writer_nodes) {
        std::vector<std::string> arguments = {script, runtime_test::program("actset"), stop,
                                              m.of(k).work + "/failed." + std::to_string(k),
                                              m.of(k).work + "/runs." + std::to_string(k)};
        arguments.insert(arguments.end(), soak_texts.begin(), soak_texts.end());
        ASSERT_TRUE(m.of(k).start("writer" + std::to_string(k), m.node_settings(k), "/bin/sh", arguments));
    }

    std::vector<std::string> faults;
    int fault_count = 0, screens = 0, changes = 0;
    std::string last[2];
    const auto started = steady::now();
    while (milliseconds_since(started) < soak_seconds * 1000) {
        for (int v = 0; v < 2; ++v) {
            const int viewer_node = v == 0 ? 1 : 5;
            ASSERT_FALSE(m.viewer_ended(viewer_node)) << "the viewer on node " << viewer_node << " ended";
            std::vector<std::string> screen = m.viewer_screen(viewer_node);
            ++screens;
            std::string rows;
            for (int k = 1; k <= node_count; ++k) {
                rows += screen[static_cast<std::size_t>(3 + k)] + "\n";
                std::string fault = check_row(screen, k, k == 1 || k == 5);
                if (fault.empty()) continue;
                ++fault_count;
                fault = "viewer on node " + std::to_string(viewer_node) + ", " + fault;
                if (faults.size() < 12 && std::find(faults.begin(), faults.end(), fault) == faults.end())
                    faults.push_back(fault);
            }
            if (rows != last[v]) ++changes;
            last[v] = rows;
        }
    }
    write_text(stop, "");

    long runs = 0;
    for (int k : writer_nodes) {
        const std::string window = "writer" + std::to_string(k);
        auto start = steady::now();
        int status = -1;
        while (!m.of(k).ended(window, &status) && milliseconds_since(start) < 10000) ::usleep(50000);
        EXPECT_TRUE(m.of(k).ended(window)) << window << " stopped";
        EXPECT_EQ(status, 0) << window;
        EXPECT_EQ(read_text(m.of(k).work + "/failed." + std::to_string(k)), "") << "failed runs on node " << k;
        const std::string counted = read_text(m.of(k).work + "/runs." + std::to_string(k));
        runs += static_cast<long>(std::count(counted.begin(), counted.end(), '\n'));
        EXPECT_GE(std::count(counted.begin(), counted.end(), '\n'), 10) << "node " << k << " wrote";
    }
    std::printf("soak: %d s, %ld actset runs, %d screens read, %d changes seen, %d faults\n", soak_seconds, runs,
                screens, changes, fault_count);
    EXPECT_EQ(fault_count, 0) << testing::PrintToString(faults);
    EXPECT_GE(changes, soak_seconds / 2) << "the boards kept changing";

    // Every node's file is there on A's disk and holds a whole text.
    for (int k = 1; k <= node_count; ++k) {
        const std::string text = read_text(m.system_dir + "/QUENDRIX." + std::to_string(k));
        if (k == 1 || k == 5) {
            EXPECT_EQ(text, "Using Quendrix V2.11");
        } else {
            EXPECT_NE(std::find(soak_texts.begin(), soak_texts.end(), text), soak_texts.end())
                << "node " << k << " holds " << testing::PrintToString(text);
        }
    }
    EXPECT_TRUE(leave_viewer(m, 1));
    EXPECT_TRUE(leave_viewer(m, 5));
}

// ---- a cut link --------------------------------------------------------------

// The link between the machines goes down for a few seconds. A's viewer
// goes on showing what A has; B's waits for the link; neither ends, and
// both show what was written on the other side once the link is back.
TEST(NetworkFileSystem, ViewersRideOutACutLink) {
    two_machines m;
    MACHINES_UP(m);
    write_online(m);
    start_both_viewers(m);
    constexpr int cut_ms = 4000;

    ASSERT_TRUE(m.link(false));
    const auto cut = steady::now();
    std::string output;
    ASSERT_EQ(m.actset(2, "Set On A In The Cut", &output), 0) << output;
    int took = wait_for_status(m, 1, 2, "Set On A In The Cut", 10000);
    EXPECT_GE(took, 0) << testing::PrintToString(m.viewer_screen(1));
    EXPECT_LE(took, shown_within_ms) << "A's viewer, which needs nothing of the link";
    // On B actset waits for the link.
    ASSERT_TRUE(m.b.start("late-writer", m.node_settings(6), runtime_test::program("actset"), {"Set On B In The Cut"}));
    while (milliseconds_since(cut) < cut_ms) {
        EXPECT_FALSE(m.viewer_ended(1));
        EXPECT_FALSE(m.viewer_ended(5));
        ::usleep(200000);
    }
    ASSERT_TRUE(m.link(true));
    const auto mended = steady::now();

    took = wait_for_status(m, 5, 2, "Set On A In The Cut", 30000);
    EXPECT_GE(took, 0) << "B's viewer caught up: " << testing::PrintToString(m.viewer_screen(5));
    took = wait_for_status(m, 1, 6, "Set On B In The Cut", 30000);
    EXPECT_GE(took, 0) << "A's viewer shows what B wrote: " << testing::PrintToString(m.viewer_screen(1));
    std::printf("cut %d ms; both boards caught up %d ms after the link was back\n", cut_ms,
                milliseconds_since(mended));
    int status = -1;
    EXPECT_TRUE(m.b.ended("late-writer", &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(m.system_dir + "/QUENDRIX.6"), "Set On B In The Cut");
    EXPECT_TRUE(leave_viewer(m, 1));
    EXPECT_TRUE(leave_viewer(m, 5));
}

}  // namespace
