// SPDX-License-Identifier: MIT
#include "web/board_events.h"

#include <nlohmann/json.hpp>

namespace web {

namespace {

// Compares two board snapshots position by position and writes the difference as JSON, either
// whole rows or only the members that changed; the event functions wrap that text as server-sent
// events. The history numbers each state added and holds the latest steps beside the newest whole
// board, and a stream's catch-up is picked by the state it last showed. Nothing here takes a lock,
// so add and catch_up on one history must not overlap.
nlohmann::ordered_json row_document(const board::node_row& row) {
    return {{"node", row.node},
            {"state", board::state_name(row.state)},
            {"name", row.name},
            {"city", row.city},
            {"activity", row.activity}};
}

}  // namespace

std::string changed_rows_json(const board::snapshot& before, const board::snapshot& after) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < after.rows.size(); ++i)
        if (i >= before.rows.size() || !(before.rows[i] == after.rows[i])) nodes.push_back(row_document(after.rows[i]));
    nlohmann::ordered_json document = {
        {"node_count", after.node_count}, {"row_count", after.rows.size()}, {"nodes", std::move(nodes)}};
    // As the board's document: one line, anything invalid replaced.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string change_event(long long id, const std::string& data) {
    return "event: change\nid: " + std::to_string(id) + "\ndata: " + data + "\n\n";
}

std::string changed_fields_json(const board::snapshot& before, const board::snapshot& after) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < after.rows.size(); ++i) {
        const board::node_row& now = after.rows[i];
        // Growing from 3 rows to 5 sends the rows at indexes 3 and 4 whole. When the board
        // shrinks, the loop never reaches the lost rows, and only row_count tells of them.
        if (i >= before.rows.size()) {
            nodes.push_back(row_document(now));
            continue;
        }
        const board::node_row& was = before.rows[i];
        if (was == now) continue;
        nlohmann::ordered_json changed = {{"node", now.node}};
        if (was.state != now.state) changed["state"] = board::state_name(now.state);
        if (was.name != now.name) changed["name"] = now.name;
        if (was.city != now.city) changed["city"] = now.city;
        if (was.activity != now.activity) changed["activity"] = now.activity;
        nodes.push_back(std::move(changed));
    }
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    if (after.node_count != before.node_count) document["node_count"] = after.node_count;
    if (after.rows.size() != before.rows.size()) document["row_count"] = after.rows.size();
    document["nodes"] = std::move(nodes);
    // The default handler would throw on text that is not UTF-8. Line breaks inside strings come
    // out escaped, so the result fits one data line.
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string fields_event(long long id, const std::string& data) {
    return "event: fields\nid: " + std::to_string(id) + "\ndata: " + data + "\n\n";
}

stream_form stream_form_asked(std::string_view query) {
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        // The whole parameter has to match: "a=1&v=2" is found on the second pass, "v=20" is not.
        if (query.substr(0, end) == "v=2") return stream_form::fields;
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return stream_form::rows;
}

void event_history::add(shared_text whole, shared_text step, shared_text fields_step) {
    ++version_;
    whole_ = std::move(whole);
    // Has to come before the moves below, which leave `step` null.
    if (!fields_step) fields_step = step;
    steps_.push_back({std::move(step), std::move(fields_step)});
    if (steps_.size() > kept) steps_.pop_front();
}

void event_history::catch_up(std::uint64_t shown, std::vector<shared_text>& out, stream_form form) const {
    out.clear();
    // Also covers the time before the first add, when whole_ is still null.
    if (shown >= version_) return;
    const std::uint64_t missed = version_ - shown;
    // At version 20 with 16 steps kept, a stream showing 17 missed 3, indexes 13 to 15; one
    // showing 3 missed 17 and gets the whole board.
    if (shown > 0 && missed <= steps_.size()) {
        std::size_t bytes = 0;
        for (std::size_t i = steps_.size() - missed; i < steps_.size(); ++i) bytes += steps_[i].in(form)->size();
        if (bytes <= whole_->size()) {
            for (std::size_t i = steps_.size() - missed; i < steps_.size(); ++i) out.push_back(steps_[i].in(form));
            return;
        }
    }
    out.push_back(whole_);
}

}  // namespace web
