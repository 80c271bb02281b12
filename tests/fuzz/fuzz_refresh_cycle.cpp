// SPDX-License-Identifier: MIT
// Fuzz target: actview's refresh cycles over arbitrary ONLINE.PRO, node
// activity and sysop activity files, with one host service failing.
//
// Input: a header of five bytes, then pieces separated by "|QX|":
//   header 0   the node count (from a table: small systems, none or a
//              negative count, a full screen, paged tables, beyond the
//              tables' limit)
//   header 1   bits 0-3: kemblaro.1-4 exist; bits 4-7: QUENDRIX.1-4 exist
//   header 2   bit 0: no ONLINE.PRO; bit 1: a second cycle; bit 2:
//              kemblaro.1 is a directory; bit 3: QUENDRIX.2 is a directory;
//              bit 4: the sysop files vanish before the second cycle; bit 5:
//              the sysop and waiting texts come from pieces 9 and 10
//   header 3   the service that fails (none, file_open, file_read,
//              file_length, file_close, file_access, mem_alloc)
//   header 4   at which of its calls it fails
//   pieces     ONLINE.PRO, QUENDRIX.1-4, kemblaro.1-4, sysop text, waiting text
// The cycles run through the scripted test host with a clock that moves a
// second at every look, and Enter typed in the last cycle's wait.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugins/viewer/term/keyboard.h"
#include "plugins/viewer/term/multitasker.h"
#include "plugins/viewer/viewer.h"
#include "testhost/test_host.h"
#include "tests/board_layout.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::int16_t node_counts[] = {4, 4, 4, 4, 1, 2, 3, 5, 0, -1, 19, 20, 40, 47, 48, 1000};
constexpr std::uint8_t failing_services[] = {
    0,
    host::service_file_open,
    host::service_file_read,
    host::service_file_length,
    host::service_file_close,
    host::service_file_access,
    host::service_mem_alloc,
};

std::vector<std::string> pieces;
bool texts_from_input = false;

// actview's state as its start-up leaves it, then the refresh loop.
void cycles_entry(int, char**) {
    term::multitasker_start();
    term::keyboard_start();
    viewer::viewer_start();
    if (texts_from_input) {
        host::str_copy(viewer::sysop_text, pieces[9].c_str());
        host::str_copy(viewer::waiting_text, pieces[10].c_str());
    }
    viewer::refresh_seconds = 1;
    viewer::work_buffer = static_cast<char*>(host::mem_alloc(viewer::work_buffer_size));
    if (viewer::work_buffer == nullptr) host::end_plugin();
    viewer::refresh_loop();
}

// The columns of a row's cells and the width each fills: the node number,
// the name, the city, the status (a waiting row's blanks reach column 80).
void require_row_layout(const testhost::test_host& t) {
    int column = 0, row = 0;
    for (const auto& c : t.calls) {
        if (c.service == host::service_goto_xy) {
            column = static_cast<int>(c.numbers[0]);
            row = static_cast<int>(c.numbers[1]);
            fuzz::require(row >= 1 && row <= 25, "every row is on the 25-row screen");
            continue;
        }
        if (c.service != host::service_print || row < 5 || c.format == "\x01") continue;
        std::size_t shown = c.text.size() - fuzz::controls_of(c.text).size();
        namespace L = board_layout;
        if (column == L::node.start)
            fuzz::require(shown == L::node.width || shown == 80, "a node cell fills its column (a blanked row 80)");
        else if (column == L::name.start) fuzz::require(shown == L::name.width, "a name cell fills its column");
        else if (column == L::city.start) fuzz::require(shown == L::city.width, "a city cell fills its column");
        else if (column == L::status.start)
            fuzz::require(shown == L::status.width || shown == L::status.rule,
                          "a status cell fills its column (a waiting row's blanks its rule)");
        column = 0;  // a second print without a move would be a fault of its own
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint8_t files = data[1], flags = data[2];
    pieces = fuzz::split(fuzz::bytes(data + 5, size - 5), "|QX|", 11);
    pieces.resize(11);
    texts_from_input = (flags & 0x20) != 0;

    testhost::test_host t;
    t.node_number = 50;
    t.node_count = node_counts[data[0] % (sizeof node_counts / sizeof node_counts[0])];
    if (!(flags & 0x01)) t.write_file("ONLINE.PRO", pieces[0]);
    for (int k = 1; k <= 4; ++k) {
        std::string node = std::to_string(k);
        if (files & (0x10 << (k - 1))) t.write_file("QUENDRIX." + node, pieces[static_cast<std::size_t>(k)]);
        if (files & (0x01 << (k - 1))) t.write_file("kemblaro." + node, pieces[static_cast<std::size_t>(4 + k)]);
    }
    if (flags & 0x04) {
        t.remove_file("kemblaro.1");
        ::mkdir(t.path("kemblaro.1").c_str(), 0755);
    }
    if (flags & 0x08) {
        t.remove_file("QUENDRIX.2");
        ::mkdir(t.path("QUENDRIX.2").c_str(), 0755);
    }
    std::uint8_t failing = failing_services[data[3] % (sizeof failing_services / sizeof failing_services[0])];
    if (failing != 0) t.fail(failing, data[4] % 64 + 1);

    const int cycles = (flags & 0x02) ? 2 : 1;
    int cycle = 0;
    bool typed = false;
    t.time_now_answer = [&t] { return t.clock++; };
    t.on_call = [&](const testhost::call& c) {
        if (c.service == host::service_goto_xy && c.numbers[0] == 1 && c.numbers[1] == 4) {
            ++cycle;
            if (cycle == 2 && (flags & 0x10))
                for (int k = 1; k <= 4; ++k) t.remove_file("kemblaro." + std::to_string(k));
        }
        if (c.service == host::service_print && c.format == "\x01" && cycle >= cycles && !typed) {
            t.type("\r");
            typed = true;
        }
    };
    t.call_limit = 400000;

    bool ended = t.run(cycles_entry, {"actview"});
    t.on_call = nullptr;
    fuzz::require_clean_end(t, ended);
    fuzz::require_no_outside_controls(t);
    require_row_layout(t);
    fuzz::require(cycle <= cycles, "no cycle after the leaving key");
    return 0;
}
