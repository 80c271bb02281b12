// SPDX-License-Identifier: MIT
// quendrix-web-bench: measures the real quendrix-web on a generated system
// of 999 nodes, side by side in one run with two peers: nginx serving the
// same JSON as a static file, and a plain Node.js server of the same routes
// on the same board (bench/web_peer/server.mjs). Prints the figures with
// their targets.
//
//   quendrix-web-bench --bin DIR --peer FILE [--quick] [--results FILE] [--command TEXT]
//
// DIR holds the quendrix-web to measure (a Release build), FILE is the Node
// peer's script. --quick shortens the runs, for a try only. --results puts
// the table into FILE (Markdown) as a section of its own, replacing the
// section an earlier run left there.
//
// Every server is held to the same one core, and only one of them is under
// load at a time; the clients (wrk, and this program for the event streams)
// run on other cores.
#include <utility>

#include <boost/asio.hpp>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/results_file.h"
#include "sysfiles/system_files.h"

// Runs three web servers on one core, loads them in turn and compares their figures with fixed
// targets. run() builds the system directory, starts the servers, checks that all three give the
// same JSON, then measures request rate, idle cost, the spread of changes and peak memory. wrk
// makes the plain requests; stream_set holds the event streams while measure_fan_out() rewrites
// activity files and times their arrival. The JSON comparison has to come before the first change,
// because nginx serves a fixed copy. Failures are thrown, so that unwinding run() stops the
// servers and removes the temporary trees.
extern char** environ;

namespace {

namespace asio = bench::asio;
using bench::format;
using bench::steady;
using bench::tcp;

// Wider than one byte, so system_dir stores it in CONFIG.PRO as two.
constexpr int nodes = 999;
constexpr int few_streams = 256;
constexpr int many_streams = 4096;

// Thrown, so that every server started so far is stopped on the way out.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// Read from the steady clock, so that a change of the system's time during a run does not bend a
// figure.
double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: with 10 changes it is v[5], the sixth smallest. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- the system directory -------------------------------------------------------------

struct temp_tree {
    std::string path;
    // mkdtemp writes the final name over the X's in place, so it needs a writable string; path is
    // taken from it only after success.
    explicit temp_tree(const char* name) {
        std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
        path = pattern;
    }
    // The error_code form does not throw on a file that cannot be removed; an exception leaving a
    // destructor would end the program, perhaps while another one is already unwinding.
    ~temp_tree() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    // Makes no directories: a name with a slash in it needs its directory to exist already.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(path + "/" + name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
};

// The board that quendrix-web and the Node.js peer both read, and that measure_fan_out() changes
// while they run.
struct system_dir : temp_tree {
    system_dir() : temp_tree("quendrix-web-bench") {
        // Three callers in four, every fourth node waiting, the sysop on
        // node 2; the CONFIG.PRO of 999 nodes.
        namespace layout = sysfiles::online_pro;
        // Node k's record lies at (k - 1) * record_size, so a waiting node still adds its
        // zero-filled record; leaving it out would shift every later node.
        std::string online;
        for (int k = 1; k <= nodes; ++k) {
            std::string record(layout::record_size, '\0');
            // The multiples of four up to 996 are left waiting: 249 nodes, against 750 with a
            // caller. caller_node() relies on this pattern.
            if (k % 4 != 0) {
                std::string name = "Caller Number " + std::to_string(k);
                std::string city = "City " + std::to_string(k);
                // As many bytes are replaced as are put in, so the record keeps its size and the
                // zeros after the text stay.
                record.replace(layout::name_offset, name.size(), name);
                record.replace(layout::city_offset, city.size(), city);
                write(activity(k), "Reading message " + std::to_string(k));
            }
            online += record;
        }
        write(layout::file_name, online);
        write(sysfiles::node_file_name(sysfiles::sysop_file::base_name, 2), "Maintenance");
        std::string config(sysfiles::config_pro::record_size, '\0');
        // Low byte first: 999 is 0x03E7, so 0xE7 goes here and 0x03 into the next byte.
        config[sysfiles::config_pro::node_count_offset] = static_cast<char>(nodes & 0xFF);
        config[sysfiles::config_pro::node_count_offset + 1] = static_cast<char>(nodes >> 8);
        write(sysfiles::config_pro::file_name, config);
    }
    static std::string activity(int node) { return sysfiles::node_file_name(sysfiles::activity_file::base_name, node); }
    // A new activity the way actset writes it: a new file renamed over the old.
    void set_activity(int node, const std::string& text) const {
        // The text is complete under the other name before the rename, which swaps it in at one
        // stroke: a server reading meanwhile gets the old text or the new one, not a part. Both
        // names are in the same directory, as rename needs the same file system.
        write(activity(node) + ".new", text);
        if (::rename((path + "/" + activity(node) + ".new").c_str(), (path + "/" + activity(node)).c_str()) != 0)
            fail("rename failed");
    }
};

// ---- the servers ----------------------------------------------------------------------

int free_port() {
    // Binding to port 0 lets the kernel choose. The acceptor closes on return, which leaves the
    // number for nginx's configuration; the other servers report their port themselves.
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Only connects and sends no request. A refused connection comes back in ec and gives false, so
// the constructor below can go on polling.
bool answers(int port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    return !ec;
}

// A server child, held to one core. Its port is the number after the last
// colon of its first line, or the one given.
struct server {
    std::string name;
    // Stays above 0 once the fork has worked; the destructor signals and waits only then.
    pid_t pid = -1;
    int port = 0;

    // Returns only when the port is known: read from the child's first line, or, with fixed_port,
    // once a connection to it succeeds. The label also names the server in error messages.
    server(std::string label, const std::vector<std::string>& words, const std::vector<std::string>& env, int cpu,
           int fixed_port = 0)
        : name(std::move(label)), port(fixed_port) {
        // Carries the child's standard output to the parent, which reads the port from it.
        int out[2];
        if (::pipe(out) != 0) fail("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            // Set between fork and exec, because the mask survives exec and passes on to the
            // threads and processes the server starts, such as nginx's worker.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            ::sched_setaffinity(0, sizeof one, &one);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::unsetenv("QUENDRIX_NODES");  // the node count comes from the directory's CONFIG.PRO
            // putenv keeps the pointer and does not copy the text; the strings live in the child's
            // own copy of env, which lasts until the exec.
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            // execvp wants writable pointers and a null one at the end; they point into words,
            // which must not change before the call.
            std::vector<char*> argv;
            for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Reads byte by byte up to the first newline. The parent has closed its own writing end,
        // so a child that exits without a line ends the loop as end of file instead of leaving it
        // waiting.
        if (port == 0) {
            std::string line;
            char c;
            while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
            std::size_t colon = line.rfind(':');
            if (colon == std::string::npos) fail(name + " did not start");
            port = std::atoi(line.c_str() + colon + 1);
        } else {
            // Tries every 20 ms and gives up after 10 s, for a server that is told its port and
            // need not print it.
            auto start = steady::now();
            while (!answers(port)) {
                if (seconds_since(start) > 10) fail(name + " does not answer");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ::close(out[0]);
    }
    // Waits for the exit as well as asking for it, so the process is gone before the objects
    // declared ahead of it, its directory among them, are destroyed.
    ~server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Processor time so far, in seconds: the scheduler's count (user and
    // system, to the nanosecond) over every thread of the process.
    double cpu_seconds() const {
        // Callers take the difference of two readings. Only this process's own threads are summed,
        // not those of child processes.
        double ns = 0;
        std::error_code ec;
        // With the error_code form a process that has gone gives an empty listing and a sum of 0
        // instead of an exception.
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "schedstat");
            double t = 0;
            // The first number in schedstat is the time spent running, in nanoseconds. A thread
            // that ended after the listing leaves the stream unreadable and adds nothing.
            if (in >> t) ns += t;
        }
        return ns / 1e9;
    }
    // A field of /proc/PID/status in KiB ("VmHWM": the peak resident size).
    double status_kib(const std::string& field) const {
        // The colon is part of the match, so a longer field name with the same start does not
        // pass. atof skips the blanks and stops at the unit: "VmHWM: 20480 kB" gives 20480, which
        // run() divides by 1024 to print 20 MiB. A field not found gives 0.
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
        return 0;
    }
};

std::string http_get(int port, const std::string& target) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // "Connection: close" makes the server end the connection after the reply, and that end is
    // what stops the loop below; on a kept connection the read would go on waiting.
    asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string all;
    boost::system::error_code ec;
    char area[65536];
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(area), ec);
        // Appended before ec is looked at, since n is 0 when the read fails. Any error, the normal
        // end of file included, ends the reply.
        all.append(area, n);
        if (ec) break;
    }
    // The body is returned as it came over the wire, without decoding, so the comparisons in run()
    // hold for replies sent unchunked. A reply without a complete header gives an empty string.
    std::size_t body = all.find("\r\n\r\n");
    return body == std::string::npos ? "" : all.substr(body + 4);
}

// ---- the event streams -------------------------------------------------------------

// Streams from one client process; each reads as it comes, and every read
// looks for the marker of the change under way in what came since.
class stream_set {
public:
    // One: a client thread that is busy takes each event without being woken
    // for it, and a server's sends cost it least so; with four the fan-out
    // to 4,096 streams measured slower, not faster.
    static constexpr int threads = 1;

    // `path`: the stream's, /events or its second version /events?v=2.
    stream_set(int port, int count, const std::string& path = "/events") {
        // One context for each thread, and each stream tied to one of them, so a stream's handlers
        // never run on two threads at once.
        for (int t = 0; t < threads; ++t) ios_.push_back(std::make_unique<asio::io_context>(1));
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            // Held by pointer because the pending read keeps a reference to the stream and to its
            // buffer, which must not move.
            auto s = std::make_unique<stream>(*ios_[static_cast<std::size_t>(i % threads)]);
            boost::system::error_code ec;
            s->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
            if (ec) fail("stream " + std::to_string(i) + " did not connect: " + ec.message());
            asio::write(s->socket, asio::buffer(request));
            all_.push_back(std::move(s));
        }
        // This only queues the first reads; nothing is taken from the sockets until run() drives
        // the contexts.
        for (auto& s : all_) read(*s);
    }
    // Closing cancels the pending reads, and poll() then runs their handlers, which see the error
    // and start no new read, while the streams they refer to still exist.
    ~stream_set() {
        for (auto& s : all_) {
            boost::system::error_code ignored;
            s->socket.close(ignored);
        }
        for (auto& io : ios_) io->poll();
    }

    // From now on, looks for `marker` in what comes.
    void expect(const std::string& marker) {
        // Plain members may be changed here because run() has joined its threads before it
        // returns; do not call this during a run.
        marker_ = marker;
        found_ = 0;
        for (auto& s : all_) {
            s->tail.clear();
            s->bytes = 0;
            // A negative value means not seen yet; read() searches only the streams in that state.
            s->found = -1;
        }
    }
    // Runs until every stream has seen the marker (then a moment more, for
    // the rest of its event); the seconds from `since` to each.
    bool wait_all(steady::time_point since, double timeout, std::vector<double>& each) {
        // Set before the threads start, since read() measures each arrival from it.
        since_ = since;
        auto deadline = since + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeout));
        run([&] { return found_.load() >= all_.size() || steady::now() > deadline; });
        // On a timeout `each` is left as it was, and reached() tells how many streams had the
        // marker.
        if (found_.load() < all_.size()) return false;
        // The marker may stand in the middle of an event; without this moment bytes_each() would
        // miss what follows it.
        run_for(0.03);
        each.clear();
        for (auto& s : all_) each.push_back(s->found);
        return true;
    }
    // Bytes each stream received since the last expect(), on average.
    double bytes_each() const {
        // Counts all that came, the events' own framing included, not just the text that changed.
        double total = 0;
        for (auto& s : all_) total += static_cast<double>(s->bytes);
        return total / static_cast<double>(all_.size());
    }
    std::size_t reached() const { return found_.load(); }
    // Streams not answered 200.
    std::size_t refused() const {
        // A stream that has received nothing yet counts as refused too, so this is asked after
        // wait_all() has succeeded.
        std::size_t n = 0;
        for (auto& s : all_) n += s->ok ? 0 : 1;
        return n;
    }
    // Use this in place of a sleep: the sockets are read meanwhile, so data does not pile up and
    // hold back the server's sends. A time already past returns without reading.
    void run_until(steady::time_point end) {
        run([end] { return steady::now() >= end; });
    }
    void run_for(double seconds) {
        run_until(steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds)));
    }

private:
    struct stream {
        tcp::socket socket;
        std::string tail;  // what came since the change, its last bytes only
        std::size_t bytes = 0;
        // Seconds from since_ to the read that completed the marker.
        double found = -1;
        bool first = true;
        bool ok = false;
        // One buffer for each stream: 4,096 of them take 64 MiB, in this program and not in the
        // server whose peak memory is measured.
        char area[16384];
        explicit stream(asio::io_context& io) : socket(io) {}
    };

    // Every thread runs its streams until `done`.
    template <typename condition>
    void run(condition done) {
        // Returns only after every thread is joined, which is what lets the other methods use the
        // streams' members without a lock.
        std::vector<std::thread> running;
        for (auto& io : ios_)
            running.emplace_back([&done, &io] {
                // A context that ran out of work stays stopped and would return at once from each
                // later call; restart() clears that. The 5 ms limit below has done() looked at
                // even when nothing arrives.
                io->restart();
                while (!done()) io->run_one_for(std::chrono::milliseconds(5));
            });
        for (auto& t : running) t.join();
    }

    // Each finished read starts the next, so a stream has one read pending at a time.
    void read(stream& s) {
        s.socket.async_read_some(asio::buffer(s.area), [this, &s](const boost::system::error_code& ec, std::size_t n) {
            // An error or the server's closing ends this stream's reading for good; a marker it
            // has not seen then shows as a timeout in wait_all().
            if (ec) return;
            // Only the first read is examined, so the start of the status line has to arrive whole
            // in it.
            if (s.first) s.ok = std::string_view(s.area, n).rfind("HTTP/1.1 200", 0) == 0;
            s.first = false;
            s.bytes += n;
            if (s.found < 0 && !marker_.empty()) {
                // A marker can be split between two reads, so the new bytes are joined to the kept
                // ones before the search: "Bench cha" and then "nge 7" still match.
                s.tail.append(s.area, n);
                if (s.tail.find(marker_) != std::string::npos) {
                    s.found = seconds_since(since_);
                    ++found_;
                } else if (s.tail.size() > marker_.size()) {
                    // Keeps as many bytes as the marker is long, enough for any beginning of it,
                    // so that a long stream neither fills memory nor slows the search.
                    s.tail.erase(0, s.tail.size() - marker_.size());
                }
            }
            read(s);
        });
    }

    // Declared before all_ so that it is destroyed after it: the sockets need their context until
    // they are gone.
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<std::unique_ptr<stream>> all_;
    std::string marker_;
    // Atomic because the streams' threads add to it while every thread's done() reads it.
    std::atomic<std::size_t> found_{0};
    steady::time_point since_;
};

// The i-th of 50 callers' nodes from `from` on: every fourth node is
// waiting, and a waiting node's activity file changes nothing on the board.
int caller_node(int from, int i) { return from + 1 + 4 * (i % 50); }

struct fan_out {
    // A share of -1 means it was not measured, as when busy_seconds is 0.
    double median_ms = 0, slowest_ms = 0, bytes = 0, share = -1;
};

// `changes` changes one at a time to `count` streams of `s`; then, with
// `busy_seconds` > 0, ten changes a second for that long and the server's
// processor share meanwhile.
fan_out measure_fan_out(const server& s, const system_dir& dir, int count, int changes, double busy_seconds,
                        int& serial, const std::string& path = "/events") {
    // Opens its own streams and closes them on return, so one server's streams are gone before the
    // next server is measured.
    stream_set open(s.port, count, path);
    std::vector<double> each;
    // The end of the whole board: all of it read before the first change.
    open.expect("}]}\n\n");
    if (!open.wait_all(steady::now(), 60, each)) fail(s.name + ": not every stream got the board");
    if (open.refused() != 0) fail(s.name + ": " + std::to_string(open.refused()) + " streams were refused");
    // Reads on before the first change, so that late bytes of the board are not counted as that
    // change's.
    open.run_for(1.5);
    fan_out result;
    std::vector<double> lasts, bytes;
    for (int i = 0; i < changes; ++i) {
        // serial goes on from call to call, so a text is not already on the board when it is
        // looked for; an old one could be found in the first board sent.
        std::string text = "Bench change " + std::to_string(++serial);
        open.expect(text);
        // Taken before the file is written, so the time of the write and the rename is part of the
        // delay.
        auto since = steady::now();
        // Nodes 401, 405 and so on to 597, then 401 again; the first argument must be a multiple
        // of four, or waiting nodes would be hit. The busy part below uses 601 to 797.
        dir.set_activity(caller_node(400, i), text);
        if (!open.wait_all(since, 10, each))
            fail(s.name + ": change " + std::to_string(i + 1) + " did not reach every one of " + std::to_string(count) +
                 " streams in 10 s (" + std::to_string(open.reached()) + " had it)");
        // The last stream to get the change stands for the whole change, in milliseconds.
        lasts.push_back(*std::max_element(each.begin(), each.end()) * 1000);
        bytes.push_back(open.bytes_each());
        open.run_for(1.2);
    }
    // So this is the median over the changes of their slowest stream, not over all streams.
    // `changes` must be at least 1, as the maximum below needs a value.
    result.median_ms = median(lasts);
    result.slowest_ms = *std::max_element(lasts.begin(), lasts.end());
    result.bytes = median(bytes);
    if (busy_seconds > 0) {
        double before = s.cpu_seconds();
        auto start = steady::now();
        for (int i = 0; seconds_since(start) < busy_seconds; ++i) {
            dir.set_activity(caller_node(600, i), "Busy change " + std::to_string(++serial));
            // Counted from the start and not from the previous change, so the time each write
            // takes does not add up and slow the rate.
            auto next = start + std::chrono::milliseconds(100 * (i + 1));
            open.run_until(next);
        }
        // Lets the server finish the last changes before its processor time is read; the half
        // second is in the divisor too.
        open.run_for(0.5);
        // Processor seconds over wall seconds: 0.525 s used in 10.5 s is 5 % of one core.
        result.share = (s.cpu_seconds() - before) / seconds_since(start) * 100;
    }
    return result;
}

// ---- wrk ---------------------------------------------------------------------------

double requests_a_second(int port, int seconds, int cpu, const std::string& fields, bool& clean) {
    // taskset moves wrk to its own core. Its error output is joined in, so that a failed start can
    // be shown in the message below.
    std::string command = "taskset -c " + std::to_string(cpu) + " wrk -t1 -c32 -d" + std::to_string(seconds) + "s " +
                          fields + " http://127.0.0.1:" + std::to_string(port) + "/api/nodes 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) fail("wrk did not start");
    std::string out;
    char area[4096];
    std::size_t n;
    while ((n = std::fread(area, 1, sizeof area, p)) > 0) out.append(area, n);
    ::pclose(p);
    std::size_t at = out.find("Requests/sec:");
    if (at == std::string::npos) fail("wrk gave no figure: " + out);
    // Can only turn from true to false, so one flag gathers the result of several calls. wrk
    // prints these two lines only when such errors occurred.
    clean = clean && out.find("Non-2xx") == std::string::npos && out.find("Socket errors") == std::string::npos;
    // 13 is the length of "Requests/sec:"; atof skips the blanks after it.
    return std::atof(out.c_str() + at + 13);
}

// ---- the figures ---------------------------------------------------------------------

struct figure {
    // The cells hold finished text; whether the target is met is decided from the unrounded
    // numbers where the figure is made.
    std::string name, how, ours, nginx, node, target;
    bool met;
};

std::string machine() {
    struct utsname u{};
    ::uname(&u);
    std::string text = std::string("- uname: ") + u.sysname + " " + u.release + " " + u.machine + "\n";
    FILE* p = ::popen("lscpu 2>/dev/null | grep -E '^(Model name|CPU\\(s\\)):'", "r");
    if (p != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            std::string l = line;
            while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
            // grep let through only lines with this colon, so it is found.
            std::size_t colon = l.find(':');
            std::size_t value = l.find_first_not_of(' ', colon + 1);
            text += "- lscpu " + l.substr(0, colon) + ": " + l.substr(value) + "\n";
        }
        ::pclose(p);
    }
    // The first line a command prints, without its line end. nginx prints its version to standard
    // error, hence the 2>&1 in its command.
    auto version = [](const char* command) {
        std::string out;
        if (FILE* v = ::popen(command, "r")) {
            char line[256];
            if (std::fgets(line, sizeof line, v) != nullptr) out = line;
            ::pclose(v);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    };
    text += "- peers: " + version("nginx -v 2>&1") + ", Node.js " + version("node --version") + "\n";
    // The machine may be shared: how busy it was as the run ended.
    text += "- load average at the end of the run: " + version("cut -d' ' -f1-3 /proc/loadavg") + "\n";
    return text;
}

void write_results(const std::string& path, const std::vector<figure>& figures, const std::string& command,
                   const std::string& quoted) {
    // put_section() finds the earlier section by these two lines; with either text changed, it
    // would add a second section instead of replacing the first.
    const std::string begin = "<!-- web server figures: written by quendrix-web-bench -->";
    const std::string end = "<!-- end of web server figures -->";
    std::time_t now = std::time(nullptr);
    char when[64];
    // gmtime, to agree with the UTC in the format.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::ostringstream section;
    section << begin << "\n## The web server\n\nMeasured " << when << " by `" << command << "`.\n\n" << machine()
            << "\n| figure | how | quendrix-web | nginx, static file | Node.js, same routes | target | met |\n"
               "|---|---|---|---|---|---|---|\n";
    for (const auto& f : figures)
        section << "| " << f.name << " | " << f.how << " | " << f.ours << " | " << f.nginx << " | " << f.node << " | "
                << f.target << " | " << (f.met ? "yes" : "**no**") << " |\n";
    section << "\nEvery figure comes from one run, the three servers side by side on loopback, each held to the "
               "same one core and measured one at a time: the real `quendrix-web` (a Release build) serving a "
               "generated system directory of 999 nodes (three callers in four with an activity file each, every "
               "fourth node waiting, the sysop on node 2; its /api/nodes is about 97 KB); nginx (Debian's, one "
               "worker, sendfile, no access log) serving that same JSON as a static file; and a plain Node.js "
               "server of the same routes on the same board (`bench/web_peer/server.mjs`: Node's own modules, the "
               "JSON kept as one buffer with a tag and a gzip form, the changed rows sent to each stream). The "
               "requests a second come from `wrk -t1 -c32` with keep-alive on another core (the median of the "
               "rounds); a change is a new text written into one caller's activity file the way `actset` writes it "
               "(a new file renamed over the old), timed until every stream has received it (the median and the "
               "slowest of the changes), with the bytes each stream received for it; the processor shares are the "
               "scheduler's count for each server's threads (/proc/PID/task/*/schedstat) over wall time; the peak "
               "memory is the server's VmHWM at the end. nginx serves no event stream, so those cells are empty.\n"
            << "\nWhat the README says of these figures (`make bench-quote` copies it there):\n\n"
            << "<!-- quoted: web -->\n" << quoted << "\n<!-- end of quoted: web -->\n"
            << end << "\n";
    bench::put_section(path, begin, end, section.str());
}

// The cores this program may use: the servers get the last, the clients
// the others.
std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    // One for the servers, one for wrk and one more for this program. With cores 0, 1 and 2 the
    // servers get 2, wrk gets 1, and the streams' client may use 0 and 1, as wrk does not run
    // during the stream measurements.
    if (cores.size() < 3) fail("the benchmark wants three cores at least");
    return cores;
}

}  // namespace

int run(int argc, char** argv) {
    std::string bin, peer, results, command = "quendrix-web-bench";
    bool quick = false;
    const char* usage = "usage: quendrix-web-bench --bin DIR --peer FILE [--quick] [--results FILE] [--command TEXT]";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but stands last fails its test here and ends at the usage
        // message.
        if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--peer" && i + 1 < argc) peer = argv[++i];
        else if (a == "--results" && i + 1 < argc) results = argv[++i];
        else if (a == "--command" && i + 1 < argc) command = argv[++i];
        else if (a == "--quick") quick = true;
        else fail(usage);
    }
    if (bin.empty() || peer.empty()) fail(usage);
    // A write to a connection the server has closed then returns an error, which can be reported,
    // instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Thousands of streams, both ends in this machine.
    struct rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raised before any server starts, because the children inherit the limit and quendrix-web
    // holds the other end of the streams.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 3 * many_streams) fail("the descriptor limit is below " + std::to_string(3 * many_streams));

    const std::vector<int> cores = allowed_cores();
    const int server_core = cores.back();
    const int wrk_core = cores[cores.size() - 2];
    {  // this program (the streams' client) keeps off the servers' core
        // Done after allowed_cores(), which would otherwise no longer see the servers' core. The
        // server children inherit this mask and replace it with their own.
        cpu_set_t others;
        CPU_ZERO(&others);
        for (std::size_t i = 0; i + 1 < cores.size(); ++i) CPU_SET(cores[i], &others);
        ::sched_setaffinity(0, sizeof others, &others);
    }

    // Declared before the servers so that it is destroyed after them: they stop first, then their
    // files go. web_root stands before nginx for the same reason.
    system_dir dir;
    const std::string node_count = std::to_string(nodes);
    server ours("quendrix-web",
                {bin + "/quendrix-web", "--listen", "127.0.0.1:0", "--max-streams", std::to_string(many_streams),
                 "--max-streams-per-address", std::to_string(many_streams)},
                {"QUENDRIX_SYSTEM_DIR=" + dir.path}, server_core);
    // Taken while the board is untouched; it becomes nginx's static file and the text both peers
    // are checked against.
    const std::string json = http_get(ours.port, "/api/nodes");
    if (json.size() < 90000) fail("quendrix-web's /api/nodes is short: " + std::to_string(json.size()) + " bytes");

    // nginx, on a tree of its own that its worker (nobody) may read.
    temp_tree web_root("quendrix-web-bench-nginx");
    ::chmod(web_root.path.c_str(), 0755);
    // Must come before the write, which makes no directories.
    std::filesystem::create_directories(web_root.path + "/root/api");
    web_root.write("root/api/nodes", json);
    const int nginx_port = free_port();
    // "daemon off" keeps nginx as the forked child itself, so that server can stop it and wait for
    // it. The temporary paths lie in this tree, so nginx needs none of the system's directories.
    web_root.write("nginx.conf",
                   "worker_processes 1;\ndaemon off;\nmaster_process on;\npid " + web_root.path + "/nginx.pid;\n"
                   "error_log " + web_root.path + "/error.log;\nevents { worker_connections 4096; }\n"
                   "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  open_file_cache max=16;\n"
                   "  keepalive_requests 100000000;\n  client_body_temp_path " + web_root.path + ";\n"
                   "  proxy_temp_path " + web_root.path + ";\n  fastcgi_temp_path " + web_root.path + ";\n"
                   "  uwsgi_temp_path " + web_root.path + ";\n  scgi_temp_path " + web_root.path + ";\n"
                   "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port) + ";\n    root " + web_root.path +
                   "/root;\n    location = /api/nodes { default_type \"application/json; charset=utf-8\"; }\n  }\n}\n");
    // Set explicitly, because the process's umask may have taken away the rights that nginx's
    // worker needs to enter the directories.
    for (const char* name : {"", "/root", "/root/api"}) ::chmod((web_root.path + name).c_str(), 0755);
    ::chmod((web_root.path + "/root/api/nodes").c_str(), 0644);
    server nginx("nginx", {"nginx", "-p", web_root.path, "-c", web_root.path + "/nginx.conf"}, {}, server_core, nginx_port);
    server node("Node.js", {"node", peer, dir.path, node_count}, {}, server_core);
    // Byte for byte, so that the request rates compare replies of equal content.
    if (http_get(nginx.port, "/api/nodes") != json) fail("nginx does not serve the same JSON");
    if (http_get(node.port, "/api/nodes") != json) fail("the Node.js peer does not serve the same JSON");

    std::vector<figure> figures;
    // The README's sentence of these figures, in parts as they are measured.
    std::string quoted_requests = "(not measured)", quoted_bytes = "(not measured)", quoted_reach = "(not measured)";

    // /api/nodes with keep-alive, each server on its core in turn.
    {
        const int rounds = quick ? 1 : 5;
        const int seconds = quick ? 2 : 5;
        std::vector<double> a, b, c;
        bool clean = true;
        // The servers alternate within each round, so that a slow spell of the machine falls on
        // all of them and not on one alone.
        for (int r = 0; r < rounds; ++r) {
            a.push_back(requests_a_second(ours.port, seconds, wrk_core, "", clean));
            b.push_back(requests_a_second(nginx.port, seconds, wrk_core, "", clean));
            c.push_back(requests_a_second(node.port, seconds, wrk_core, "", clean));
        }
        // Of the medians: 60,000 against 80,000 gives 0.75, short of the 0.8 wanted. An error at
        // any of the three servers also fails the figure, since they share one flag.
        const double ratio = median(a) / median(b);
        figures.push_back({"/api/nodes requests a second",
                           "wrk -t1 -c32, keep-alive, " + std::to_string(rounds) + " rounds of " +
                               std::to_string(seconds) + " s, the server on one core",
                           format("%.0f", median(a)) + format(" (%.2fx nginx)", ratio), format("%.0f", median(b)),
                           format("%.0f", median(c)), "at least 0.8x nginx", ratio >= 0.8 && clean});
        quoted_requests = "answers " + format("%.0f", median(a)) +
                          " `/api/nodes` requests a second where nginx serving the same JSON as a static file answers " +
                          format("%.0f", median(b)) + format(" (%.2fx; a plain Node.js server ", ratio) +
                          format("%.0f)", median(c));
        std::vector<double> z;
        bool clean_z = true;
        for (int r = 0; r < (quick ? 1 : 3); ++r)
            z.push_back(requests_a_second(ours.port, seconds, wrk_core, "-H 'Accept-Encoding: gzip'", clean_z));
        std::vector<double> zn;
        for (int r = 0; r < (quick ? 1 : 3); ++r)
            zn.push_back(requests_a_second(node.port, seconds, wrk_core, "-H 'Accept-Encoding: gzip'", clean_z));
        // The target compares with the plain rate measured just above, so both belong to the same
        // run.
        figures.push_back({"/api/nodes requests a second, gzip asked for",
                           "as above with Accept-Encoding: gzip (the gzip form is made once per change)",
                           format("%.0f", median(z)), "", format("%.0f", median(zn)), "more than without",
                           median(z) > median(a) && clean_z});
    }

    // Idle: nothing changes; 256 streams stay open.
    {
        stream_set open(ours.port, few_streams);
        // The first sending of the board falls into these seconds and not into the idle share.
        open.run_for(3);
        const double wall = quick ? 5 : 30;
        double before = ours.cpu_seconds();
        auto start = steady::now();
        open.run_for(wall);
        // The target of 0.1 % allows 30 ms of processor time in 30 s.
        double share = (ours.cpu_seconds() - before) / seconds_since(start) * 100;
        figures.push_back({"processor share, 256 streams open, nothing changing",
                           "over " + format("%.0f", wall) + " s of wall time", format("%.3f %% of one core", share), "",
                           "", "at most 0.1 %", share <= 0.1});
    }

    // Changes to the streams.
    int serial = 0;
    {
        const int changes = quick ? 3 : 10;
        const double busy = quick ? 3 : 10;
        // Both servers watch the same directory, so the one not under test also sees the changes,
        // but no streams are open to it.
        fan_out a = measure_fan_out(ours, dir, few_streams, changes, busy, serial);
        fan_out c = measure_fan_out(node, dir, few_streams, changes, busy, serial);
        auto latency = [](const fan_out& f) {
            return format("median %.0f ms", f.median_ms) + format(", slowest %.0f ms", f.slowest_ms);
        };
        figures.push_back({"one change to 256 streams", std::to_string(changes) + " changes, one at a time",
                           latency(a), "", latency(c), "every stream within 2 s", a.slowest_ms <= 2000});
        figures.push_back({"bytes a stream receives for one changed row", "the median of the changes above",
                           format("%.0f", a.bytes), "", format("%.0f", c.bytes), "at most 1,024", a.bytes <= 1024});
        // The stream's second version, which the page reads: only the
        // members that changed.
        fan_out v2 = measure_fan_out(ours, dir, 16, changes, 0, serial, "/events?v=2");
        // Called with 0 busy seconds, so only the bytes are used here.
        figures.push_back({"bytes a stream of the second version (/events?v=2) receives for one changed activity",
                           "16 streams, the median of " + std::to_string(changes) + " changes",
                           format("%.0f", v2.bytes), "", "", "at most 120", v2.bytes <= 120});
        quoted_bytes = format("%.0f bytes", v2.bytes) + format(" (%.0f in the stream's first version)", a.bytes);
        // Has no fixed limit: the peer's share under the same load is the bound.
        figures.push_back({"processor share, 10 changes a second to 256 streams",
                           "over " + format("%.0f", busy) + " s of wall time", format("%.1f %% of one core", a.share),
                           "", format("%.1f %% of one core", c.share), "no more than Node.js", a.share <= c.share});
    }
    {
        const int changes = quick ? 3 : 10;
        fan_out a = measure_fan_out(ours, dir, many_streams, changes, 0, serial);
        fan_out c = measure_fan_out(node, dir, many_streams, changes, 0, serial);
        auto latency = [](const fan_out& f) {
            return format("median %.0f ms", f.median_ms) + format(", slowest %.0f ms", f.slowest_ms);
        };
        figures.push_back({"one change to 4,096 streams", std::to_string(changes) + " changes, one at a time",
                           latency(a), "", latency(c), "every stream within 150 ms", a.slowest_ms <= 150});
        quoted_reach = format("%.0f ms", a.median_ms) + format(" (median; slowest %.0f ms)", a.slowest_ms);
    }

    // Peak memory over all of it.
    figures.push_back({"peak memory", "VmHWM after the runs above (4,096 streams at most)",
                       format("%.2f MiB", ours.status_kib("VmHWM") / 1024), "",
                       format("%.2f MiB", node.status_kib("VmHWM") / 1024), "at most 32 MiB",
                       ours.status_kib("VmHWM") / 1024 <= 32});

    bool all_met = true;
    // One missed target is enough to make the exit status 1, but every figure is still printed.
    for (const auto& f : figures) {
        std::printf("%-50s %-34s nginx %-8s node %-30s target %-24s %s\n", f.name.c_str(), f.ours.c_str(),
                    f.nginx.c_str(), f.node.c_str(), f.target.c_str(), f.met ? "met" : "MISSED");
        all_met = all_met && f.met;
    }
    const std::string quoted = "At 999 nodes (three callers in four, each with an activity file), on one core, "
                               "`quendrix-web` " + quoted_requests + "; one changed activity costs each open page " +
                               quoted_bytes + ", and a change reaches 4,096 open pages in " + quoted_reach +
                               " ([bench/RESULTS.md](bench/RESULTS.md)).";
    // Comes after the printing, so the figures are on the terminal even if the file cannot be
    // written.
    if (!results.empty()) {
        write_results(results, figures, command, quoted);
        std::fprintf(stderr, "written to %s\n", results.c_str());
    }
    return all_met ? 0 : 1;
}

int main(int argc, char** argv) {
    try {
        // Catching here makes sure that the stack is unwound and the destructors in run() are
        // called; for an exception nobody catches, the language does not promise that. A failure
        // and a missed target both exit with 1.
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quendrix-web-bench: %s\n", e.what());
        return 1;
    }
}
