// SPDX-License-Identifier: MIT
// quendrix-history-bench: what the history of calls costs the real
// quendrix-web, with a history of 100,000 calls.
//
//   quendrix-history-bench --bin DIR [--quick] [--results FILE] [--command TEXT]
//
// The figures: /api/calls answered from 100,000 calls (the newest page and
// one deep in the history), each request timed on a kept-alive connection;
// /api/usage of 168 hours asked by four connections at once, in requests a
// second of a server held to one core;
// and the time one change takes to reach 256 event streams on 999 nodes,
// with the history kept against without, the two servers measured in turn
// on the same change. --results puts the table into FILE (Markdown) as a
// section of its own, replacing the one an earlier run left there.

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/results_file.h"
#include "sysfiles/system_files.h"
#include "web/history_store.h"

namespace {

namespace asio = bench::asio;
using bench::format;
using bench::steady;
using bench::tcp;

constexpr int nodes = 999;
constexpr int streams = 256;
// Both the number of calls fill_history() writes and the base of the deep page in main():
// kept_calls / 2 asks for calls before 50,000.
constexpr int kept_calls = 100'000;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "quendrix-history-bench: %s\n", why.c_str());
    std::exit(1);
}

double ms_since(steady::time_point t) { return std::chrono::duration<double, std::milli>(steady::now() - t).count(); }

// A generated system directory under a fresh temporary path, removed with everything in it by the
// destructor. Main makes two, so that a change written into one reaches only the server that runs
// on it.
struct work_dir {
    std::string path;
    work_dir() {
        char pattern[] = "/tmp/quendrix-history-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
        path = pattern;
        std::filesystem::create_directory(path + "/system");
        namespace layout = sysfiles::online_pro;
        std::string online;
        for (int k = 1; k <= nodes; ++k) {
            // Every record keeps its full size, because replace() swaps in as many bytes as it
            // takes out; record k therefore starts at (k - 1) * record_size. Where k divides by 4
            // the record stays all zero bytes and no activity file is written, which leaves 750 of
            // the 999 nodes with a caller.
            std::string record(layout::record_size, '\0');
            if (k % 4 != 0) {
                std::string name = "Caller Number " + std::to_string(k);
                record.replace(layout::name_offset, name.size(), name);
                write(sysfiles::node_file_name(sysfiles::activity_file::base_name, k), "Reading " + std::to_string(k));
            }
            online += record;
        }
        write(layout::file_name, online);
        std::string config(sysfiles::config_pro::record_size, '\0');
        // The node count goes in low byte first: 999 is 0x03E7, so 0xE7 and then 0x03. The server
        // is started with QUENDRIX_NODES taken out of its environment, so a value inherited from
        // the shell cannot contradict this one.
        config[sysfiles::config_pro::node_count_offset] = static_cast<char>(nodes & 0xFF);
        config[sysfiles::config_pro::node_count_offset + 1] = static_cast<char>(nodes >> 8);
        write(sysfiles::config_pro::file_name, config);
    }
    ~work_dir() {
        // The overload taking an error_code does not throw on a file it cannot remove, which
        // matters in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string system() const { return path + "/system"; }
    // Rewrites the file in place. The stream closes as the function returns, so the bytes are in
    // the file by then; the fan-out timing in main() relies on that.
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(system() + "/" + name, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
};

// 100,000 calls over the last 89 days, through the store the server uses.
void fill_history(const std::string& file) {
    // The store is local, so it is gone before main() starts the server on the same file.
    history::store store;
    std::string error;
    if (!store.open(file, history::store::access::read_write, error)) fail(error);
    // A fixed seed gives every run the same nodes, callers and lengths of call; only the start
    // times move with the clock.
    std::mt19937 random(25);
    const history::millis now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const history::millis span = 89LL * 24 * 3600 * 1000;
    // One begin and one commit enclose all the calls, instead of a pair for each.
    if (!store.begin()) fail(store.error());
    for (int i = 0; i < kept_calls; ++i) {
        // Dividing first is exact here: 89 days are 7,689,600,000 ms, which makes one call every
        // 76,896 ms. Call 0 starts 89 days ago and the last one 76,896 ms before now, so ids and
        // start times rise together.
        history::millis start = now - span + span / kept_calls * i;
        int node = static_cast<int>(random() % nodes) + 1;
        long long id = store.begin_call(node, false, "Caller " + std::to_string(random() % 5000),
                                        "City " + std::to_string(node), start, "seen");
        // An id of 0 means that begin_call failed. The chain stops at the first step that fails,
        // so store.error() is read right after it.
        if (id == 0 || !store.add_activity(id, "Browsing", start) || !store.add_activity(id, "Reading", start + 60000) ||
            !store.end_call(id, start + static_cast<history::millis>(random() % 3600000), "left"))
            fail(store.error());
    }
    if (!store.commit()) fail(store.error());
}

// A child process running quendrix-web. The constructor returns once the server has printed the
// line with its port, so whoever holds the object can connect at once; the destructor ends the
// child.
struct server {
    pid_t pid = -1;
    int port = 0;
    server(const std::string& program, const std::string& dir, const std::string& history) {
        int out[2];
        // The child's standard output goes into this pipe, which is how the port gets back to the
        // parent.
        if (::pipe(out) != 0) fail("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("QUENDRIX_SYSTEM_DIR", dir.c_str(), 1);
            ::unsetenv("QUENDRIX_NODES");
            // Every stream comes from loopback: the cap per address is the
            // cap of all.
            std::string max = std::to_string(streams);
            // Port 0 lets the kernel choose a free port, so two servers can run side by side. An
            // empty `history` leaves the --history option out altogether rather than passing an
            // empty name.
            if (history.empty())
                ::execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--max-streams", max.c_str(),
                        "--max-streams-per-address", max.c_str(), static_cast<char*>(nullptr));
            else
                ::execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--max-streams", max.c_str(),
                        "--max-streams-per-address", max.c_str(), "--history", history.c_str(),
                        static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Read byte by byte up to the first newline. The parent has closed its own copy of the
        // write end, so if the child dies or execl fails, read() returns 0 and the loop ends
        // instead of blocking for ever.
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
        ::close(out[0]);
        // The port follows the last colon, since the address may be preceded by other text with
        // colons; atoi stops at the newline. A child that printed nothing leaves the line empty
        // and ends up in fail().
        std::size_t colon = line.rfind(':');
        if (colon == std::string::npos) fail(program + " did not start");
        port = std::atoi(line.c_str() + colon + 1);
    }
    ~server() {
        ::kill(pid, SIGTERM);
        // Waiting here reaps the child and makes sure it has gone before its work_dir is removed:
        // main() declares the directories before the servers, so they are destroyed after them.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// 256 event streams of one server, read in this process.
class stream_set {
public:
    // Connects and sends the requests one by one, blocking, and only then starts the reads. Their
    // handlers run solely inside wait_all() and forget(), on the calling thread, so `seen` needs
    // no lock; between those calls, arriving bytes wait in the sockets.
    stream_set(asio::io_context& io, int port) : io_(io) {
        const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int i = 0; i < streams; ++i) {
            auto s = std::make_unique<one>(io_);
            s->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
            asio::write(s->socket, asio::buffer(request));
            all_.push_back(std::move(s));
        }
        for (auto& s : all_) read(*s);
    }
    // Milliseconds from `since` until every stream has seen `text`; -1 after 10 s.
    double wait_all(const std::string& text, steady::time_point since) {
        // A stream once marked stays marked, even if read() later trims the text out of its
        // `seen`. Because `seen` accumulates, a text split over two reads is still found.
        std::vector<bool> done(all_.size(), false);
        std::size_t left = all_.size();
        while (left > 0) {
            for (std::size_t i = 0; i < all_.size(); ++i)
                if (!done[i] && all_[i]->seen.find(text) != std::string::npos) done[i] = true, --left;
            // Tested before the time limit, so a set that completes on the last pass still counts.
            if (left == 0) break;
            if (ms_since(since) > 10000) return -1;
            // Runs at most one handler and then scans again, so the time is taken soon after the
            // last stream has the text; the 20 ms bound keeps the limit above working when nothing
            // arrives.
            io_.run_one_for(std::chrono::milliseconds(20));
        }
        return ms_since(since);
    }
    // Clears what the streams have seen before a new change is timed. poll() first runs the reads
    // that are ready, without waiting, so bytes that have already arrived are thrown away too.
    void forget() {
        io_.poll();
        for (auto& s : all_) s->seen.clear();
    }

private:
    // Held by unique_ptr because a pending read keeps the address of `area` and a reference to the
    // object, which must not move when the vector grows.
    struct one {
        tcp::socket socket;
        std::string seen;
        char area[65536];
        explicit one(asio::io_context& io) : socket(io) {}
    };
    void read(one& s) {
        s.socket.async_read_some(asio::buffer(s.area), [this, &s](const boost::system::error_code& ec, std::size_t n) {
            // A stream that ends or fails is not read again; if it still lacks the text,
            // wait_all() runs into its limit and returns -1.
            if (ec) return;
            s.seen.append(s.area, n);
            // Past 1 MiB only the last 512 KiB are kept, so the trimming happens once in a while
            // and not at each read.
            if (s.seen.size() > (1 << 20)) s.seen.erase(0, s.seen.size() - (1 << 19));
            read(s);
        });
    }
    asio::io_context& io_;
    std::vector<std::unique_ptr<one>> all_;
};

// One GET on a kept-alive connection; the body.
std::string get(tcp::socket& socket, const std::string& target) {
    // HTTP/1.1 keeps the connection open unless told otherwise, so the next call can use the same
    // socket. Each answer is read to its end before the next request goes out.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string got;
    char area[65536];
    for (;;) {
        std::size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::size_t at = got.find("Content-Length: ");
            // A match beyond the end of the head would be text in the body, not the header.
            if (at == std::string::npos || at > head_end) fail("an answer without a length");
            // The name, its colon and the space are 16 characters; strtoul stops at the carriage
            // return. The search is for this exact spelling and spacing.
            std::size_t length = std::strtoul(got.c_str() + at + 16, nullptr, 10);
            if (got.rfind("HTTP/1.1 200", 0) != 0) fail("GET " + target + ": " + got.substr(0, got.find('\r')));
            // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a length of
            // 50, the answer is complete at 154 bytes.
            if (got.size() >= head_end + 4 + length) return got.substr(head_end + 4, length);
        }
        // This overload throws when the server closes the connection, so the loop cannot spin on
        // empty reads.
        std::size_t n = socket.read_some(asio::buffer(area));
        got.append(area, n);
    }
}

// Holds every thread of `pid` to `core`, and this program's own (those it
// starts after) to the other cores.
void hold_to_core(pid_t pid, int core) {
    cpu_set_t one, others;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ::sched_getaffinity(0, sizeof others, &others);
    CPU_CLR(core, &others);
    // On a machine with a single usable core nothing would remain, so this program then keeps the
    // set it had.
    if (CPU_COUNT(&others) > 0) ::sched_setaffinity(0, sizeof others, &others);
    // Each entry is named by a thread id, and affinity is set per thread; holding the process id
    // alone would move only its main thread. Threads the server starts later inherit the mask of
    // the one that creates them.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ::sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof one, &one);
}

// The last core this program may use.
int last_core() {
    // Taken from the affinity mask and not from the processor count, since the program may itself
    // be confined to some cores.
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    int last = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) last = c;
    return last;
}

// One line of the report: printed by main() and, with --results, a row of the Markdown table.
// `met` also decides the exit code.
struct figure {
    std::string name, how, measured, target;
    bool met;
};

// Takes a copy, so the caller's order survives the sort. The index is p * n rounded down: the 99th
// percentile of 500 values is v[495], that of 50 is v[49], the largest, and the median of 30 is
// v[15], the upper of the two in the middle. `v` must not be empty, as size() - 1 would wrap
// round.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void write_results(const std::string& path, const std::vector<figure>& figures, const std::string& command) {
    // The two markers enclose the section and are what put_section() is given to find it by; with
    // either text changed, a section written earlier would no longer match.
    const std::string begin = "<!-- history figures: written by quendrix-history-bench -->";
    const std::string end = "<!-- end of history figures -->";
    std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    struct utsname u{};
    ::uname(&u);
    std::ostringstream section;
    section << begin << "\n## The history of calls\n\nMeasured " << when << " by `" << command << "` on " << u.machine
            << ", " << std::thread::hardware_concurrency() << " processors.\n\n"
            << "| figure | how | measured | target | met |\n|---|---|---|---|---|\n";
    for (const auto& f : figures)
        section << "| " << f.name << " | " << f.how << " | " << f.measured << " | " << f.target << " | "
                << (f.met ? "yes" : "**no**") << " |\n";
    section << "\nThe real `quendrix-web` (a Release build) with `--history` on a file of 100,000 calls spread "
               "over 89 days (two activities each), on a generated system of 999 nodes with 256 event streams "
               "open; beside it the same server without a history, on the same kind of directory. A change is a "
               "new text in one caller's activity file, timed until the last stream has it; the servers take "
               "turns, so that both see the same machine.\n"
            << end << "\n";
    bench::put_section(path, begin, end, section.str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin, results, command = "quendrix-history-bench";
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last without its value fails the `i + 1 < argc` test and falls through
        // to the usage message.
        if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--results" && i + 1 < argc) results = argv[++i];
        else if (a == "--command" && i + 1 < argc) command = argv[++i];
        else if (a == "--quick") quick = true;
        else fail("usage: quendrix-history-bench --bin DIR [--quick] [--results FILE] [--command TEXT]");
    }
    if (bin.empty()) fail("usage: quendrix-history-bench --bin DIR [--quick] [--results FILE] [--command TEXT]");
    // A write to a closed connection then returns an error instead of ending the program. An
    // ignored signal stays ignored across exec, so the servers start that way too, which matters
    // because the pipe on their standard output loses its reader once the port is known.
    std::signal(SIGPIPE, SIG_IGN);

    work_dir with, without;
    // Beside the system directory, not in it, so the database's own writes do not change the
    // directory the server reads.
    const std::string file = with.path + "/history.sqlite";
    fill_history(file);
    server kept(bin + "/quendrix-web", with.system(), file);
    server plain(bin + "/quendrix-web", without.system(), "");
    std::vector<figure> figures;

    // /api/calls from 100,000 calls.
    {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(kept.port)));
        const int requests = quick ? 50 : 500;
        struct asked {
            const char* what;
            std::string target;
        };
        for (const asked& a : {asked{"the newest 20", "/api/calls"},
                               asked{"100 from the middle", "/api/calls?limit=100&before=" + std::to_string(kept_calls / 2)}}) {
            std::vector<double> took;
            for (int i = 0; i < requests; ++i) {
                auto start = steady::now();
                std::string body = get(socket, a.target);
                // The clock stops before the body is checked, so the search below is not part of
                // the figure.
                took.push_back(ms_since(start));
                // The brace after the bracket demands at least one call; an empty list would be
                // quick to answer and prove nothing.
                if (body.find("\"calls\":[{") == std::string::npos) fail("no calls in " + body.substr(0, 80));
            }
            double p99 = percentile(took, 0.99);
            figures.push_back({std::string("/api/calls, ") + a.what + ", 100,000 calls kept",
                               std::to_string(requests) + " requests on one kept-alive connection",
                               format("median %.2f ms", percentile(took, 0.5)) + format(", 99th percentile %.2f ms", p99),
                               "under 10 ms", p99 < 10});
        }
    }

    // /api/usage of 168 hours from four kept-alive connections at once, the
    // server held to one core and the clients on the others.
    {
        // Must come before the clients are started: new threads inherit this thread's mask, which
        // by then leaves out the server's core. last_core() is evaluated first, while the mask is
        // still whole.
        hold_to_core(kept.pid, last_core());
        const int seconds = quick ? 1 : 5;
        std::atomic<bool> going{true};
        std::atomic<long> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i)
            clients.emplace_back([&] {
                // Each client has a connection and a context of its own; the threads share only
                // `going` and `answered`, both atomic.
                asio::io_context io;
                tcp::socket socket(io);
                socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(kept.port)));
                while (going) {
                    if (get(socket, "/api/usage?hours=168").find("\"bars\":[") == std::string::npos) fail("no bars");
                    ++answered;
                }
            });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        going = false;
        // Each client finishes the request it is in before it sees the flag, and `answered` is
        // read only after all have joined. 50,000 answers in 5 s make 10,000 a second, which just
        // meets the goal.
        for (auto& c : clients) c.join();
        const double rate = static_cast<double>(answered) / seconds;
        figures.push_back({"/api/usage, 168 hours, 100,000 calls kept",
                           "4 kept-alive connections for " + std::to_string(seconds) +
                               " s, the server's threads held to one core",
                           format("%.0f requests a second", rate), "at least 10,000 a second", rate >= 10000});
    }

    // A change's fan-out with and without the history.
    {
        // One context for each set, so waiting on one server's streams does not run the other's
        // handlers inside the timed stretch.
        asio::io_context io_kept, io_plain;
        stream_set kept_streams(io_kept, kept.port), plain_streams(io_plain, plain.port);
        // The first board event proves that every stream is being served before any change is
        // made.
        if (kept_streams.wait_all("event: board", steady::now()) < 0 || plain_streams.wait_all("event: board", steady::now()) < 0)
            fail("not every stream got the board");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::vector<double> with_history, without_history;
        const int changes = quick ? 5 : 30;
        for (int i = 0; i < changes; ++i) {
            // The number makes each change a text its server has not sent before, so finding it
            // means that this very change arrived.
            std::string text = "Bench change " + std::to_string(i);
            for (int side = 0; side < 2; ++side) {
                const work_dir& dir = side == 0 ? with : without;
                stream_set& set = side == 0 ? kept_streams : plain_streams;
                set.forget();
                // Taken after forget() and before the write, so the figure includes writing the
                // file but not the clearing up.
                auto since = steady::now();
                // Node 501 is one of those with a caller, as 501 % 4 is 1.
                dir.write(sysfiles::node_file_name(sysfiles::activity_file::base_name, 501), text);
                double took = set.wait_all(text, since);
                if (took < 0) fail("a change did not reach every stream in 10 s");
                (side == 0 ? with_history : without_history).push_back(took);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        double a = percentile(with_history, 0.5), b = percentile(without_history, 0.5);
        // The difference keeps its sign: 12.40 ms against 11.90 ms shows +0.50 ms and meets the
        // goal, and a negative one, the history server being quicker, meets it as well.
        figures.push_back({"what the history adds to a change's fan-out",
                           "one change to all 256 streams, median of " + std::to_string(changes) +
                               " with the history against without",
                           format("%.2f ms", a) + format(" against %.2f ms", b) + format(": %+.2f ms", a - b),
                           "at most 1 ms more", a - b <= 1.0});
    }

    bool all_met = true;
    for (const auto& f : figures) {
        std::printf("%-52s %-44s target %-18s %s\n", f.name.c_str(), f.measured.c_str(), f.target.c_str(),
                    f.met ? "met" : "MISSED");
        all_met = all_met && f.met;
    }
    // The table is written whether or not the goals were met; a missed goal shows in the row and
    // in the exit code, which is 1 then.
    if (!results.empty()) {
        write_results(results, figures, command);
        std::fprintf(stderr, "written to %s\n", results.c_str());
    }
    return all_met ? 0 : 1;
}
