// SPDX-License-Identifier: MIT
#include "door_host/web_page.h"

#include <array>
#include <string>

// The files, each between two symbols of its own in the program's
// read-only data, read in by the assembler when this file is compiled
// (QUENDRIX_PAGE_SOURCE: door_host/page; QUENDRIX_PAGE_MODULES: where the
// build installed the npm packages).
#define QUENDRIX_PAGE_FILE(symbol, file)                                                          \
    __asm__(".pushsection .rodata\n.balign 16\n.hidden " #symbol "_start\n.globl " #symbol "_start\n" \
            #symbol "_start:\n.incbin \"" file "\"\n.hidden " #symbol "_end\n.globl " #symbol         \
            "_end\n" #symbol "_end:\n.popsection\n");                                             \
    extern "C" const char symbol##_start[];                                                       \
    extern "C" const char symbol##_end[];

// Puts the terminal page's files into the program and looks them up by request path. Each use of
// the macro sets a file's bytes between a start and an end symbol. The first lookup copies those
// ranges into a table of ready responses, and page_file() then hands out pointers into that table,
// so serving reads no file at run time.
QUENDRIX_PAGE_FILE(quendrix_page_html, QUENDRIX_PAGE_SOURCE "/terminal.html")
QUENDRIX_PAGE_FILE(quendrix_page_script, QUENDRIX_PAGE_SOURCE "/terminal.js")
QUENDRIX_PAGE_FILE(quendrix_page_style, QUENDRIX_PAGE_SOURCE "/terminal.css")
QUENDRIX_PAGE_FILE(quendrix_xterm_script, QUENDRIX_PAGE_MODULES "/@xterm/xterm/lib/xterm.js")
QUENDRIX_PAGE_FILE(quendrix_xterm_style, QUENDRIX_PAGE_MODULES "/@xterm/xterm/css/xterm.css")
QUENDRIX_PAGE_FILE(quendrix_canvas_script, QUENDRIX_PAGE_MODULES "/@xterm/addon-canvas/lib/addon-canvas.js")

namespace door_host {

namespace {

struct page_entry {
    std::string_view path;
    web::resource served;
};

// The length has to come from the end symbol: .incbin adds no 0 byte, so building the string from
// `start` alone would run on into whatever follows.
std::string contents(const char* start, const char* end) { return std::string(start, end); }

const std::array<page_entry, 7>& entries() {
    // Built once, on the first call, and the language makes threads that call meanwhile wait for
    // it. It is const from then on, so the pointers page_file() returns stay good until the
    // program exits.
    static const std::array<page_entry, 7> all = [] {
        constexpr auto html = "text/html; charset=utf-8";
        constexpr auto script = "text/javascript; charset=utf-8";
        constexpr auto style = "text/css; charset=utf-8";
        auto page = [](const char* type, const char* start, const char* end) {
            return web::make_resource(200, type, "no-cache", contents(start, end), true);
        };
        // A further file needs its QUENDRIX_PAGE_FILE line, a row here and a larger count in all
        // three array types.
        return std::array<page_entry, 7>{{
            {"/", page(html, quendrix_page_html_start, quendrix_page_html_end)},
            {"/index.html", page(html, quendrix_page_html_start, quendrix_page_html_end)},
            {"/terminal.js", page(script, quendrix_page_script_start, quendrix_page_script_end)},
            {"/terminal.css", page(style, quendrix_page_style_start, quendrix_page_style_end)},
            {"/xterm.js", page(script, quendrix_xterm_script_start, quendrix_xterm_script_end)},
            {"/xterm.css", page(style, quendrix_xterm_style_start, quendrix_xterm_style_end)},
            {"/addon-canvas.js", page(script, quendrix_canvas_script_start, quendrix_canvas_script_end)},
        }};
    }();
    return all;
}

}  // namespace

const web::resource* page_file(std::string_view path) {
    // The match is exact, case included: "/terminal.js" is found, "/Terminal.js" and
    // "/terminal.js?x=1" are not.
    for (const auto& entry : entries())
        if (entry.path == path) return &entry.served;
    return nullptr;
}

}  // namespace door_host
