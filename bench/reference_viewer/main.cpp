// SPDX-License-Identifier: MIT
// quendrix-reference-viewer: the benchmark's peer. The same board as
// actview, drawn from the same files with ncurses: the frame once, then
// every refresh cycle the table rows into the curses screen, one refresh(),
// and the wait in one getch() timeout until the second after the interval.
//
//   quendrix-reference-viewer INTERVAL
//
// It reads QUENDRIX_SYSTEM_DIR, QUENDRIX_NODE and QUENDRIX_NODES as actview
// does (the benchmark always gives all three), records "Using Quendrix V2.11"
// for its node, shows nodes above 19 in pages of 19 rows, one page a cycle,
// and leaves on Enter, Escape, S or s. With QUENDRIX_REFERENCE_STATS naming
// a file of at least 4096 bytes it keeps its counts there, in memory shared
// with the benchmark (no system call per cycle but the two clock readings of
// the drawing's processor time).
#include <curses.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "board/board.h"
#include "runtime/pc/code_page_437.h"

namespace {

// What the benchmark reads; one writer, read while it runs.
struct shared_counts {
    volatile std::uint64_t cycles;
    volatile std::uint64_t drawing_ns;
    volatile std::uint64_t last_drawing_ns;
};

shared_counts* counts = nullptr;

constexpr int rows_per_page = 19;
constexpr int first_row = 5;
constexpr int record_size = 64;

// The PC attributes of actview's colour codes 1 to 7.
constexpr std::uint8_t light_blue = 0x09, light_red = 0x0C, light_cyan = 0x0B, yellow = 0x0E, light_gray = 0x07;

// PC colour order (blue, green, red) to curses colours.
constexpr short curses_colour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN, COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

std::uint8_t pen = light_gray;  // the attribute in force, as actview's terminal keeps it

attr_t use(std::uint8_t attribute) {
    pen = attribute;
    const int fg = attribute & 7, bg = (attribute >> 4) & 7;
    const short pair = static_cast<short>(1 + fg + 8 * bg);
    init_pair(pair, curses_colour[fg], curses_colour[bg]);
    attr_t a = COLOR_PAIR(pair);
    if (attribute & 0x08) a |= A_BOLD;
    if (attribute & 0x80) a |= A_BLINK;
    attrset(a);
    return a;
}

// Code page 437 text to the curses screen, control bytes shown as '.'.
void put(int column, int row, const std::string& text) {
    std::string utf8;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) c = '.';
        runtime::append_utf8(utf8, runtime::cp437_character(c));
    }
    mvaddstr(row - 1, column - 1, utf8.c_str());
}

std::string fitted(const std::string& text, int width) {
    std::string cut = text.substr(0, static_cast<std::size_t>(width));
    cut.resize(static_cast<std::size_t>(width), ' ');
    return cut;
}

std::string dir;
int node_count = 1;
int interval = 1;

// At most the first 100 bytes of a file, up to a 0 byte; false when it does
// not open.
bool read_text(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[100];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    text.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t end = text.find('\0');
    if (end != std::string::npos) text.resize(end);
    return true;
}

void frame() {
    const std::string bar = "\xC4";
    auto bars = [&](int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += bar;
        return b;
    };
    use(light_blue);
    put(1, 1, "J");
    use(light_gray);
    put(2, 1, "e");
    use(light_red);
    put(3, 1, "X");
    use(light_cyan);
    put(4, 1, "   QUENDRIX v");
    use(light_gray);
    put(17, 1, "2.11 ");
    use(light_red);
    put(1, 2, bars(80));
    use(light_gray);
    for (const board::column& c : board::columns) put(c.start, 3, fitted(c.heading, c.width));
    use(light_red);
    for (const board::column& c : board::columns) put(c.start, 4, bars(c.rule));
    const int footer = node_count <= rows_per_page ? node_count + 6 : 25;
    use(light_gray);
    put(7, footer, "Press ");
    use(light_cyan);
    put(13, footer, "[");
    use(light_blue);
    put(14, footer, "Enter");
    use(light_cyan);
    put(19, footer, "]");
    use(light_gray);
    put(20, footer, " To Exit Quendrix.");
}

int next_page = 0;
bool sysop[1000];
std::string sysop_status[1000];

void row(int k, int r, const char* record) {
    using board::city_column, board::name_column, board::node_column, board::status_column;
    put(node_column.start, r, " ");  // in the colour in force, as actview's blank is
    char number[16];
    std::snprintf(number, sizeof number, "%*d", node_column.width - 1, k);
    use(light_blue);
    put(node_column.start + 1, r, number);
    std::string name(record, strnlen(record, 36));
    std::string city(record + 36, strnlen(record + 36, record_size - 36));
    if (name.empty() && !sysop[k]) {
        use(light_gray);
        put(name_column.start, r, fitted(board::waiting_text, name_column.width));
        put(city_column.start, r, fitted("", city_column.width));
        put(status_column.start, r, fitted("", status_column.rule));
        return;
    }
    std::string status = "Browsing";
    if (!name.empty()) read_text(dir + "QUENDRIX." + std::to_string(k), status);
    if (sysop[k]) {
        use(static_cast<std::uint8_t>(k & 0xFF));
        put(name_column.start, r, fitted(board::sysop_text, name_column.width));
        put(city_column.start, r, fitted("", city_column.width));
        put(status_column.start, r, fitted(sysop_status[k], status_column.width));
        sysop[k] = false;
        sysop_status[k].clear();
        return;
    }
    use(yellow);
    put(name_column.start, r, fitted(name, name_column.width));
    put(city_column.start, r, fitted(city, city_column.width));
    put(status_column.start, r, fitted(status, status_column.width));
}

void cycle() {
    const int last_node = node_count < 999 ? node_count : 999;
    int first = 1, last = node_count;
    if (node_count > rows_per_page) {
        const int pages = (last_node + rows_per_page - 1) / rows_per_page;
        if (next_page >= pages) next_page = 0;
        first = next_page * rows_per_page + 1;
        last = first + rows_per_page - 1 < last_node ? first + rows_per_page - 1 : last_node;
        next_page = (next_page + 1) % pages;
    }
    // The sysop files of the nodes drawn, as actview scans them; a page
    // shows only what its own cycle found.
    sysop[1] = false;
    for (int k = first; k <= last; ++k) {
        if (node_count > rows_per_page) {
            sysop[k] = false;
            sysop_status[k].clear();
        }
        std::string text;
        if (read_text(dir + "kemblaro." + std::to_string(k), text)) {
            sysop[k] = true;
            sysop_status[k] = text.substr(0, 21);
        }
    }
    int fd = ::open((dir + "ONLINE.PRO").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    // ONLINE.PRO up to the page, in one read.
    static char records[999 * record_size];
    const std::size_t wanted = static_cast<std::size_t>(last) * record_size;
    ssize_t got = ::pread(fd, records, wanted, 0);
    ::close(fd);
    const int have = got > 0 ? static_cast<int>(got / record_size) : 0;
    int drawn = first - 1;
    for (int k = first; k <= last && k <= have; ++k) {
        row(k, first_row + (k - first), records + static_cast<std::size_t>(k - 1) * record_size);
        drawn = k;
    }
    if (node_count > rows_per_page)
        for (int r = first_row + (drawn - first + 1); r < first_row + rows_per_page; ++r) put(1, r, fitted("", 80));
}

std::uint64_t process_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    interval = std::atoi(argv[1]);
    if (interval < 1 || interval > 10) return 2;
    const char* d = std::getenv("QUENDRIX_SYSTEM_DIR");
    dir = d != nullptr ? d : ".";
    if (dir.empty() || dir.back() != '/') dir += '/';
    const char* n = std::getenv("QUENDRIX_NODES");
    node_count = n != nullptr ? std::atoi(n) : 1;
    if (node_count < 1 || node_count > 999) return 2;
    const char* node = std::getenv("QUENDRIX_NODE");
    if (const char* stats = std::getenv("QUENDRIX_REFERENCE_STATS")) {
        int fd = ::open(stats, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            void* area = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ::close(fd);
            if (area != MAP_FAILED) counts = static_cast<shared_counts*>(area);
        }
    }
    {
        const std::string own = dir + "QUENDRIX." + (node != nullptr ? node : "1");
        int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const char text[] = "Using Quendrix V2.11";
            ssize_t ignored = ::write(fd, text, sizeof text - 1);
            (void)ignored;
            ::close(fd);
        }
    }

    std::setlocale(LC_ALL, "C.UTF-8");
    initscr();
    raw();
    noecho();
    nonl();
    keypad(stdscr, FALSE);
    start_color();
    // actview clears the screen in light gray on black before it draws, so
    // that no cell keeps a light-background terminal's own colours: so does
    // this viewer.
    bkgd(static_cast<chtype>(' ') | use(light_gray));
    clear();
    frame();
    for (;;) {
        const std::uint64_t start = counts != nullptr ? process_ns() : 0;
        cycle();
        refresh();
        if (counts != nullptr) {
            const std::uint64_t took = process_ns() - start;
            counts->last_drawing_ns = took;
            counts->drawing_ns = counts->drawing_ns + took;
            counts->cycles = counts->cycles + 1;
        }
        use(light_blue);  // actview's wait puts colour 1 in force
        // The wait ends as the clock shows the second after the interval.
        // The deadline is taken from the same clock as the now it is
        // compared with: time() lags that clock just after a second begins,
        // which would end the wait a second early.
        timespec drawn{};
        clock_gettime(CLOCK_REALTIME, &drawn);
        const std::time_t deadline = drawn.tv_sec + interval;
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_sec > deadline) break;
            const long left_ms = (deadline + 1 - now.tv_sec) * 1000 - now.tv_nsec / 1000000;
            timeout(static_cast<int>(left_ms > 0 ? left_ms : 0));
            const int key = getch();
            if (key == '\r' || key == '\n' || key == 27 || key == 'S' || key == 's') {
                attrset(A_NORMAL);
                clear();
                refresh();
                endwin();
                return 0;
            }
        }
    }
}
