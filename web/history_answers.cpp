// SPDX-License-Identifier: MIT
// The history's answers: the page's section and the API's parameters.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "board/forms.h"
#include "web/history.h"
#include "web/page.h"

namespace web {

namespace {

// Checks and answers the history's API requests, and builds the page section that starts out
// empty. history_answer sets up a table of parameters with bounds and defaults for the path,
// read_query overwrites the values the query gives, and the keeper then makes the body from them.
// The values are taken from the table by index, so its order must match the keeper calls.
struct parameter {
    const char* name;
    long long lowest;
    long long highest;
    long long value;  // the default until given
    bool given = false;
};

// name=digits pairs joined by '&'; nothing else is taken.
bool read_query(std::string_view query, std::vector<parameter>& wanted, std::string& error) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Moved on before the pair is looked at, so the `continue` below cannot loop forever;
        // after the last pair `query` is empty.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Without '=' the whole pair is the name and the value stays empty, which the digit check
        // refuses.
        std::size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        auto p = std::find_if(wanted.begin(), wanted.end(), [&](const parameter& w) { return name == w.name; });
        if (p == wanted.end()) {
            error = "unknown parameter; this takes";
            for (const parameter& w : wanted) error += std::string(" ") + w.name;
            return false;
        }
        if (p->given) {
            error = std::string(p->name) + " given twice";
            return false;
        }
        p->given = true;
        // At most 18 digits: the number fits whatever they are.
        long long n = 0;
        bool digits = !value.empty() && value.size() <= 18;
        for (std::size_t i = 0; digits && i < value.size(); ++i) {
            if (value[i] < '0' || value[i] > '9') digits = false;
            else n = n * 10 + (value[i] - '0');
        }
        // A sign is no digit, so "-5" fails here, while "007" passes as 7.
        if (!digits || n < p->lowest || n > p->highest) {
            error = std::string(p->name) + " wants a whole number from " + std::to_string(p->lowest) + " to " +
                    std::to_string(p->highest);
            return false;
        }
        p->value = n;
    }
    return true;
}

}  // namespace

std::string history_section() {
    std::string heading = history::calls_text({});
    // Drops the last character of the heading's text, which must therefore not be empty.
    heading.pop_back();
    std::string rule = board::rule(80);
    return "<section id=\"history\" class=\"history\">\n"
           "<h2 class=\"line c3\">Last callers</h2>\n"
           "<div class=\"line columns c4\">" + rule + "</div>\n"
           "<div class=\"line columns c7\">" + escaped(heading) + "</div>\n"
           "<div id=\"calls\"></div>\n"
           "<h2 class=\"line c3\">Nodes in use, last 24 hours</h2>\n"
           // What a bar counts; the page's script adds the hours it covers.
           "<p id=\"usage-note\" class=\"caption c7\">Each bar: the nodes in use at any time in its quarter "
           "hour.</p>\n"
           "<svg id=\"usage\" class=\"usage\" viewBox=\"0 0 960 130\" role=\"img\" "
           "aria-label=\"Nodes in use, one bar a quarter hour\"></svg>\n"
           "</section>\n";
}

int history_answer(history_keeper* keeper, std::string_view path, std::string_view query, std::string& body) {
    // Comes before the query is read: without a keeper even a bad parameter gets 404, not 400.
    if (keeper == nullptr) {
        body = nlohmann::json{{"error", "no history is kept (quendrix-web runs without --history)"}}.dump() + "\n";
        return 404;
    }
    std::vector<parameter> wanted;
    if (path == "/api/calls") {
        // The default of `before`, 0, lies below its lowest, so a client cannot send it: it stands
        // for no `before` given. The highest is the largest number of 18 digits, as many as
        // read_query takes.
        wanted = {{"limit", 1, history::calls_per_page, history_keeper::shown_calls},
                  {"before", 1, 999'999'999'999'999'999LL, 0}};
    } else {
        wanted = {{"hours", 1, history::usage_hours_at_most, 24}};
    }
    std::string error;
    if (!read_query(query, wanted, error)) {
        // The error holds only the table's names and bounds, none of the client's bytes, so a
        // plain dump meets no invalid UTF-8.
        body = nlohmann::json{{"error", error}}.dump() + "\n";
        return 400;
    }
    bool ok = path == "/api/calls" ? keeper->calls_body(static_cast<int>(wanted[0].value), wanted[1].value, body)
                                   : keeper->usage_body(static_cast<int>(wanted[0].value), body);
    if (ok) return 200;
    // On failure `body` holds the keeper's reason, which is wrapped here. A plain dump would throw
    // on invalid UTF-8 in it; `replace` puts a substitute character there instead.
    body = nlohmann::json{{"error", body}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return 503;
}

}  // namespace web
