// SPDX-License-Identifier: MIT
#include "web/page.h"

#include <ctime>

#include "board/forms.h"
#include "pc/attribute.h"

namespace web {

namespace {

std::string span(const std::string& classes, const std::string& text) {
    return "<span class=\"" + classes + "\">" + escaped(text) + "</span>";
}

// The classes of a PC attribute byte: foreground, background, blink. A
// sysop's row is drawn in the attribute of its node number, made readable
// where its text would be the colour of its background.
std::string attribute_classes(int attribute) {
    attribute = pc::readable_attribute(static_cast<std::uint8_t>(attribute));
    std::string classes = "f" + std::to_string(attribute & 0x0F) + " b" + std::to_string((attribute >> 4) & 0x07);
    if ((attribute & 0x80) != 0) classes += " blink";
    return classes;
}

// One row as the board draws it; board.js builds the same elements. A
// column with a colour of its own (the node number's) keeps it; the others
// take the row's.
std::string row_html(const board::node_row& row) {
    using namespace board;
    std::string classes;
    switch (row.state) {
        case node_state::caller: classes = "c6"; break;
        case node_state::waiting: classes = "c7"; break;
        case node_state::sysop: classes = attribute_classes(row.node & 0xFF); break;
    }
    std::string html = "<div class=\"row\" data-node=\"" + std::to_string(row.node) + "\">";
    for (std::size_t k = 0; k < column_count; ++k) {
        const int colour = columns[k].colour;
        html += gap_before(k) + span(colour != 0 ? "c" + std::to_string(colour) : classes, cell(row, k));
    }
    return html + "</div>";
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string call_link(std::string_view url) {
    if (url.empty()) return {};
    return "<p class=\"call\"><a class=\"c3\" href=\"" + escaped(url) + "\">Call this board</a></p>\n";
}

bool usable_call_url(std::string_view url) {
    if (url.empty() || url.size() > 2000) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) return false;
    if (url.rfind("https://", 0) == 0) return url.size() > 8;
    if (url.rfind("http://", 0) == 0) return url.size() > 7;
    return url[0] == '/' && (url.size() == 1 || url[1] != '/');
}

std::string shown_time(board_watch::clock::time_point when) {
    std::time_t t = board_watch::clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

long long event_id(board_watch::clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::string board_page(const board_view& board, std::string_view below) {
    using namespace board;
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Who is online</title>\n"
        // Relative, so that the page works below a path of a proxy too.
        "<link rel=\"stylesheet\" href=\"board.css\">\n"
        "<script src=\"board.js\" defer></script>\n"
        "</head>\n<body>\n";
    html += std::string("<main id=\"screen\" class=\"screen") + (board.readable ? "" : " not-live") +
            "\" data-sysop-text=\"" + escaped(sysop_text) + "\" data-waiting-text=\"" + escaped(waiting_text) +
            "\" data-layout=\"" + escaped(layout_json()) + "\">\n";
    html += "<div class=\"line\">" + span("c1", "J") + span("c7", "e") + span("c4", "X") + span("c3", "   QUENDRIX v") +
            span("c7", std::string(version) + " ") + "</div>\n";
    html += "<div class=\"line c4\">" + rule(80) + "</div>\n";
    // The column headings and their rule ("columns": a narrow screen, where
    // each row is laid out on lines of its own, leaves them out).
    html += "<div class=\"line columns c7\">" + heading_line() + "</div>\n";
    // The last rule runs to the screen's edge.
    html += "<div class=\"line columns c4\">" + heading_rule(true) + "</div>\n";
    html += "<div id=\"rows\">\n";
    for (const node_row& row : board.now.rows) html += row_html(row);
    html += "\n</div>\n";
    html += std::string("<p class=\"caption c7\"><span id=\"state\">") +
            (board.readable ? "as loaded" : "not live: the board cannot be read") + "</span> \u00b7 last change <time id=\"changed\" datetime=\"" +
            std::to_string(event_id(board.changed_at)) + "\">" + escaped(shown_time(board.changed_at)) +
            "</time></p>\n";
    html += "<p id=\"problem\" class=\"problem c4\"";
    if (board.readable) html += " hidden>";
    else html += ">the board cannot be read: " + escaped(board.problem);
    html += "</p>\n";
    html += below;
    html += "</main>\n</body>\n</html>\n";
    return html;
}

std::string board_event(const board_view& board) {
    std::string id = std::to_string(event_id(board.changed_at));
    if (!board.readable)
        return "event: unavailable\nid: " + id + "\ndata: " + board.problem + "\n\n";
    // A browser that lost the stream tries again after a second.
    return "event: board\nid: " + id + "\nretry: 1000\ndata: " + board.json + "\n\n";
}

}  // namespace web
