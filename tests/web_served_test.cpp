// SPDX-License-Identifier: MIT
// What quendrix-web sends, counted: a change of one row costs a stream that
// row and not the board; a stream that fell behind catches up in order; the
// board's JSON carries an entity tag and a matching If-None-Match gets 304;
// its gzip form decodes to the same bytes. Everything here is an exact
// count or an exact text, never a time.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "board/forms.h"
#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"
#include "web/board_events.h"
#include "web/served.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;
using web_test::client;
using web_test::web_server;
namespace http = web_test::http;

// Decodes a gzip body in memory. Failures come back as a text in parentheses instead of an
// exception, so a comparison with the expected body fails and prints the reason.
std::string inflated(const std::string& packed) {
    z_stream z{};
    // 15 asks for the largest window, 32 KiB, and the added 16 makes zlib accept only a gzip
    // wrapper. A bare zlib stream would therefore be refused. The zeroed z gives zlib its default
    // allocators.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return "(inflateInit2 failed)";
    std::string out;
    char area[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    // Z_OK means progress with more to come. A complete stream leaves the loop with Z_STREAM_END.
    // One cut short leaves it with Z_BUF_ERROR on the call that has no input left and can do
    // nothing, so the loop cannot hang.
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(area);
        z.avail_out = sizeof area;
        result = inflate(&z, Z_NO_FLUSH);
        // avail_out is the part of the area left unfilled: with 65000 left, 536 bytes are
        // appended. This must run after the last call too, because Z_STREAM_END can arrive
        // together with output.
        out.append(area, sizeof area - z.avail_out);
    }
    inflateEnd(&z);
    return result == Z_STREAM_END ? out : "(not a whole gzip stream)";
}

// Coding names compare without regard to case and as whole words, hence the refusal of "gzipped".
// Any weight above zero accepts, even 0.001, while a weight of zero refuses however many decimals
// it is written with.
TEST(WebServed, AcceptEncoding) {
    const struct {
        const char* value;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"deflate, gzip;q=0.5, br", true},
        {"br ; q=1, gzip ; q=0.001", true},
        {"*", true},
        {"", false},
        {"identity", false},
        {"br, deflate", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0, *", false},  // named refused: the wildcard does not bring it back
        {"*;q=0", false},
        {"gzipped", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::accepts_gzip(c.value), c.gzip) << "'" << c.value << "'";
}

// The comparison is the weak one: a W/ prefix is ignored, and lists may have spaces or tabs around
// their members. What stands inside the quotes must be identical, so a change of case or a -gzip
// suffix makes it another tag.
TEST(WebServed, IfNoneMatch) {
    const std::string tag = "\"0123456789abcdef\"";
    const struct {
        const char* value;
        bool matches;
    } cases[] = {
        {"\"0123456789abcdef\"", true},
        {"W/\"0123456789abcdef\"", true},
        {"\"other\", \"0123456789abcdef\"", true},
        {" \"a\" ,\t\"0123456789abcdef\" ", true},
        {"*", true},
        {"\"0123456789abcdef-gzip\"", false},
        {"0123456789abcdef", false},  // without its quotes
        {"\"0123456789ABCDEF\"", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::etag_matches(c.value, tag), c.matches) << "'" << c.value << "'";
    EXPECT_FALSE(web::etag_matches("*", "")) << "an untagged answer matches nothing";
}

// The rows of a board as its document has them, after applying a change
// the way the page does: each row given replaces the one of its node (or
// is added after the last), then the board is cut to its number of rows.
nlohmann::json applied(nlohmann::json board, const nlohmann::json& change) {
    // board was passed by value, so this reference changes the local copy and the caller's
    // document stays as it was.
    auto& nodes = board["nodes"];
    for (const auto& row : change["nodes"]) {
        // Nodes count from 1 and rows from 0, so node 3 is at index 2. A node 0 would wrap to the
        // largest size_t and end up in the failure branch below.
        const std::size_t at = row["node"].get<std::size_t>() - 1;
        // A row can be added only directly after the last one, so new rows must come in ascending
        // order: three rows take node 4 and then 5, but 5 first is a failure.
        if (at < nodes.size()) nodes[at] = row;
        else if (at == nodes.size()) nodes.push_back(row);
        else ADD_FAILURE() << "a row beyond the end: " << row;
    }
    while (nodes.size() > change["row_count"].get<std::size_t>()) nodes.erase(nodes.size() - 1);
    // The node count is carried separately from the number of rows. In the cut-short case of the
    // test below it stays 3 while only two rows remain.
    board["node_count"] = change["node_count"];
    return board;
}

// The same for a fields event: each member given replaces that member of
// its node's row (a row beyond the end is given whole), and the counts
// change only where they are given.
nlohmann::json applied_fields(nlohmann::json board, const nlohmann::json& change) {
    auto& nodes = board["nodes"];
    for (const auto& row : change["nodes"]) {
        const std::size_t at = row["node"].get<std::size_t>() - 1;
        if (at < nodes.size()) {
            // "node" is itself among the members and is overwritten with the same value. Members
            // that are not given keep what the row had, which is what lets a change of one field
            // travel alone.
            for (const auto& [member, value] : row.items()) nodes[at][member] = value;
        } else if (at == nodes.size()) {
            // There is no older row to merge with here, so a row lacking any member would make the
            // comparison with the full board fail.
            nodes.push_back(row);
        } else {
            ADD_FAILURE() << "a row beyond the end: " << row;
        }
    }
    // Reading an absent key through a const json is not allowed, so both counts are tested for
    // first. applied() needs no such test because a change event has to carry both.
    if (change.contains("row_count"))
        while (nodes.size() > change["row_count"].get<std::size_t>()) nodes.erase(nodes.size() - 1);
    if (change.contains("node_count")) board["node_count"] = change["node_count"];
    return board;
}

// Each case turns the board before into the board after by way of the change document, then
// compares parsed JSON, so the spacing and member order of the texts do not matter.
TEST(WebServed, ChangedRowsTakeOneBoardToTheNext) {
    using board::node_row;
    using board::node_state;
    const node_row alice{1, node_state::caller, "Alice", "Bern", "Reading"};
    const node_row bob{2, node_state::caller, "Bob", "Oslo", "Browsing"};
    const node_row free3{3, node_state::waiting, "", "", ""};
    const node_row sysop3{3, node_state::sysop, "", "", "Backups"};
    node_row alice_chatting = alice;
    alice_chatting.activity = "Chatting";
    const board::snapshot before{3, {alice, bob, free3}};
    const struct {
        const char* what;
        board::snapshot after;
        std::size_t rows_sent;
    } cases[] = {
        {"nothing changed", before, 0},
        {"one field of one row", {3, {alice_chatting, bob, free3}}, 1},
        {"a row's state", {3, {alice, bob, sysop3}}, 1},
        {"every row", {3, {alice_chatting, node_row{2, node_state::waiting, "", "", ""}, sysop3}}, 3},
        {"a row less (ONLINE.PRO cut short)", {3, {alice, bob}}, 0},
        {"a row more", {4, {alice, bob, free3, node_row{4, node_state::caller, "Dave", "Rome", "Voting"}}}, 1},
        {"no rows", {3, {}}, 0},
    };
    for (const auto& c : cases) {
        const auto change = nlohmann::json::parse(web::changed_rows_json(before, c.after));
        // Counting the rows is a check of its own: a change that sent all the rows would still
        // lead to the right board below. Where rows only disappear the count is 0, since the new
        // row count alone makes the cut.
        EXPECT_EQ(change["nodes"].size(), c.rows_sent) << c.what;
        EXPECT_EQ(applied(nlohmann::json::parse(board::json_text(before)), change),
                  nlohmann::json::parse(board::json_text(c.after)))
            << c.what;
        // The fields form names the same rows and takes the board to the same place.
        const auto fields = nlohmann::json::parse(web::changed_fields_json(before, c.after));
        EXPECT_EQ(fields["nodes"].size(), c.rows_sent) << c.what;
        EXPECT_EQ(applied_fields(nlohmann::json::parse(board::json_text(before)), fields),
                  nlohmann::json::parse(board::json_text(c.after)))
            << c.what;
    }
    // This one is compared as text, not parsed, so that a superfluous member or count shows up.
    EXPECT_EQ(web::changed_fields_json(before, {3, {alice_chatting, bob, free3}}),
              "{\"nodes\":[{\"node\":1,\"activity\":\"Chatting\"}]}")
        << "only the member that changed, and no counts that did not";
}

// Every add() gives a state twice, as the whole board and as the step from the state before it,
// and raises the version by one. catch_up() then chooses between the two for a stream, going by
// the version it was last shown.
TEST(WebServed, AStreamBehindCatchesUpInOrder) {
    auto text = [](const std::string& t) { return std::make_shared<const std::string>(t); };
    web::event_history history;
    const std::string whole(1000, 'w');
    history.add(text(whole), text(whole));  // state 1: the first board is whole
    // The steps are 7 or 8 bytes long against 1000 for the board, so in these cases the size rule
    // tested at the end does not decide, only how many steps are kept.
    for (int v = 2; v <= 20; ++v) history.add(text(whole), text("step " + std::to_string(v) + "\n"));
    ASSERT_EQ(history.version(), 20u);
    // Joins the texts chosen for a stream last shown this version; 0 stands for a stream that has
    // been shown nothing yet.
    auto sent = [&](std::uint64_t shown) {
        std::vector<web::shared_text> out;
        history.catch_up(shown, out);
        std::string all;
        for (const auto& t : out) all += *t;
        return all;
    };
    const struct {
        const char* what;
        std::uint64_t shown;
        std::string expected;
    } cases[] = {
        {"up to date", 20, ""},
        {"a new stream", 0, whole},
        {"one behind", 19, "step 20\n"},
        {"three behind", 17, "step 18\nstep 19\nstep 20\n"},
        {"as far behind as is kept", 20 - web::event_history::kept,
         [] {
             std::string s;
             // Exactly as many steps as are kept: if that were 8, the stream would have been shown
             // 12 and would get 13 to 20. The limit must not exceed 19 here, or the next case's 19
             // minus the limit would wrap.
             for (std::size_t v = 21 - web::event_history::kept; v <= 20; ++v) s += "step " + std::to_string(v) + "\n";
             return s;
         }()},
        {"further behind than is kept", 19 - web::event_history::kept, whole},
    };
    for (const auto& c : cases) EXPECT_EQ(sent(c.shown), c.expected) << c.what;

    // Where the steps missed come to more than the whole board, the board.
    web::event_history big;
    big.add(text("whole"), text("whole"));
    // The step has 11 bytes and the board 5. Only one step is missed, so it is the size that makes
    // the board the better choice.
    big.add(text("whole"), text("a long step"));
    std::vector<web::shared_text> out;
    big.catch_up(1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*out[0], "whole");
}

// ---- the real server on a board of 999 nodes -------------------------------------

constexpr int nodes = 999;

struct WebServedBoard : ::testing::Test {
    temp_dir dir;

    void SetUp() override {
        std::string online;
        for (int k = 1; k <= nodes; ++k) {
            if (k % 4 == 0) {
                // An empty node still needs its record, or the callers after it would move down to
                // lower node numbers. It gets no activity file. Of the 999 nodes, 249 are empty
                // and 750 have callers.
                online += record("");
                continue;
            }
            online += record("Caller Number " + std::to_string(k), "City " + std::to_string(k));
            dir.write("QUENDRIX." + std::to_string(k), "Reading message " + std::to_string(k));
        }
        dir.write("ONLINE.PRO", online);
        std::string config(0x200, '\0');
        // The node count is stored low byte first: 999 is 0x3E7, so 0xE7 goes here and 0x03 into
        // the next byte. The events below report it back as node_count.
        config[0x1BC] = static_cast<char>(nodes & 0xFF);
        config[0x1BD] = static_cast<char>(nodes >> 8);
        dir.write("CONFIG.PRO", config);
    }

    // One GET of /api/nodes on its own connection with these header lines.
    static http::response<http::string_body> api(int port, const std::string& fields, bool head = false) {
        client c(port);
        // Each header line in fields must bring its own line end, because the last one added here
        // is the blank line that closes the request head.
        c.send(std::string(head ? "HEAD" : "GET") + " /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n");
        // An answer to HEAD may state a Content-Length with no body following, so the reader has
        // to know which method was sent.
        return c.receive(head);
    }
};

TEST_F(WebServedBoard, OneChangedFieldCostsAStreamOneRow) {
    web_server server(dir.path);
    ASSERT_TRUE(server.listening()) << server.first_line;
    client stream(server.port);
    stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(stream.stream_head().result_int(), 200u);
    std::string seen;
    // Waits for the end of the row list together with the blank line that ends an event. JSON
    // escapes line breaks inside strings, so no caller's text can produce this sequence early.
    ASSERT_TRUE(stream.stream_until("}]}\n\n", seen, 5000));
    ASSERT_EQ(seen.rfind("event: board\n", 0), 0u) << "the whole board when the stream opens";
    // Shows that the board is large, about 90 bytes for each of 999 rows, which gives the limits
    // of 1024 and 120 bytes further down their meaning.
    EXPECT_GT(seen.size(), 90000u);
    // Beside it a stream of the second version, which is sent only the
    // members that changed.
    client fields(server.port);
    fields.send("GET /events?v=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(fields.stream_head().result_int(), 200u);
    std::string fields_seen;
    ASSERT_TRUE(fields.stream_until("}]}\n\n", fields_seen, 5000));
    ASSERT_EQ(fields_seen.rfind("event: board\n", 0), 0u) << "the whole board when the stream opens";

    // The way actset changes it: a new file renamed over the old one.
    seen.clear();
    dir.write("QUENDRIX.501.new", "Downloading");
    // The rename puts the finished file in place in one step. Writing the old file directly could
    // let the server see it empty in between and send an additional event, which the exact
    // comparisons would not accept.
    ASSERT_EQ(::rename(dir.file("QUENDRIX.501.new").c_str(), dir.file("QUENDRIX.501").c_str()), 0);
    ASSERT_TRUE(stream.stream_until("}]}\n\n", seen, 5000)) << seen;
    const std::size_t id_at = seen.find("\nid: ");
    ASSERT_NE(id_at, std::string::npos) << seen;
    // The id begins 5 characters after the match, and the second search starts one further on to
    // pass the newline already matched. With that newline at 13 and a 13-digit id, the next one is
    // at 31, and 31 - 13 - 5 gives 13.
    const std::string id = seen.substr(id_at + 5, seen.find('\n', id_at + 1) - id_at - 5);
    EXPECT_EQ(seen, "event: change\nid: " + id +
                        "\ndata: {\"node_count\":999,\"row_count\":999,\"nodes\":[{\"node\":501,\"state\":\"caller\","
                        "\"name\":\"Caller Number 501\",\"city\":\"City 501\",\"activity\":\"Downloading\"}]}\n\n");
    EXPECT_LE(seen.size(), 1024u);
    fields_seen.clear();
    ASSERT_TRUE(fields.stream_until("}]}\n\n", fields_seen, 5000)) << fields_seen;
    // The id is the one read from the other stream, so both forms must name the same change alike.
    // With a 13-digit id this event is 89 bytes long.
    EXPECT_EQ(fields_seen,
              "event: fields\nid: " + id + "\ndata: {\"nodes\":[{\"node\":501,\"activity\":\"Downloading\"}]}\n\n");
    EXPECT_LE(fields_seen.size(), 120u);

    // A stream opened now gets the whole board, with the change in it.
    client late(server.port);
    late.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(late.stream_head().result_int(), 200u);
    std::string whole;
    ASSERT_TRUE(late.stream_until("}]}\n\n", whole, 5000));
    EXPECT_EQ(whole.rfind("event: board\n", 0), 0u);
    EXPECT_NE(whole.find("\"activity\":\"Downloading\""), std::string::npos);
}

TEST_F(WebServedBoard, EntityTagAndNotModified) {
    web_server server(dir.path);
    ASSERT_TRUE(server.listening()) << server.first_line;
    const auto first = api(server.port, "");
    ASSERT_EQ(first.result_int(), 200u);
    const std::string tag(first[http::field::etag]);
    ASSERT_EQ(tag.size(), 18u) << tag;  // 16 hex digits in quotes
    EXPECT_EQ(first[http::field::cache_control], "no-cache");
    // The body depends on Accept-Encoding, so a cache has to be told to keep the plain and the
    // gzip answer apart.
    EXPECT_EQ(first[http::field::vary], "Accept-Encoding");

    // The last case builds the gzip form's tag: the first 17 of the 18 characters leave off the
    // closing quote, and -gzip with a new quote follows. It must not count for the plain form,
    // whose bytes differ.
    const struct {
        const char* what;
        std::string fields;
        bool head;
        unsigned status;
    } cases[] = {
        {"its tag", "If-None-Match: " + tag + "\r\n", false, 304},
        {"its tag, weak", "If-None-Match: W/" + tag + "\r\n", false, 304},
        {"its tag in a list", "If-None-Match: \"x\", " + tag + "\r\n", false, 304},
        {"any tag", "If-None-Match: *\r\n", false, 304},
        {"its tag, HEAD", "If-None-Match: " + tag + "\r\n", true, 304},
        {"another tag", "If-None-Match: \"0000000000000000\"\r\n", false, 200},
        {"the gzip form's tag for the plain form", "If-None-Match: " + tag.substr(0, 17) + "-gzip\"\r\n", false, 200},
    };
    for (const auto& c : cases) {
        const auto r = api(server.port, c.fields, c.head);
        EXPECT_EQ(r.result_int(), c.status) << c.what;
        EXPECT_EQ(r[http::field::etag], tag) << c.what;
        if (c.status == 304) {
            EXPECT_EQ(r.body(), "") << c.what;
            // A field that is absent reads as empty, so this demands that a 304 carries no
            // Content-Length at all.
            EXPECT_EQ(r[http::field::content_length], "") << c.what;
            EXPECT_EQ(r[http::field::cache_control], "no-cache") << c.what;
        } else {
            EXPECT_EQ(r.body(), first.body()) << c.what;
        }
    }

    // One kept-alive connection: a large body, a 304, the gzip form and the
    // body again, each answer whole and the connection still there after.
    {
        client kept(server.port);
        const struct {
            const char* fields;
            unsigned status;
            std::size_t body;
        } in_turn[] = {
            {"", 200, first.body().size()},
            {"If-None-Match: *\r\n", 304, 0},
            {"Accept-Encoding: gzip\r\n", 200, 0},  // size not compared
            {"", 200, first.body().size()},
        };
        // The answers share one connection, so a stray byte after one of them, for instance a body
        // behind the 304, would spoil the reading of the next.
        for (const auto& r : in_turn) {
            kept.send(std::string("GET /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n") + r.fields + "\r\n");
            const auto answer = kept.receive();
            EXPECT_EQ(answer.result_int(), r.status) << r.fields;
            if (r.body != 0) {
                EXPECT_EQ(answer.body(), first.body()) << r.fields;
            }
        }
        // HTTP/1.0 without keep-alive: the body, then the end.
        client once(server.port);
        once.send("GET /api/nodes HTTP/1.0\r\n\r\n");
        const auto answer = once.receive();
        EXPECT_EQ(answer.result_int(), 200u);
        EXPECT_EQ(answer.body(), first.body());
        int took = 0;
        EXPECT_TRUE(once.closed_within(3000, took));
    }

    // The same board gives the same tag after a restart; a change, a new one.
    web_server again(dir.path);
    ASSERT_TRUE(again.listening());
    // Two processes on the same directory agree, so the tag follows from the board and not from
    // anything a single process made up. The first server is still running and is asked again
    // below.
    EXPECT_EQ(api(again.port, "")[http::field::etag], tag);
    dir.write("QUENDRIX.1", "Chatting");
    std::string changed_tag = tag;
    // The server notices the file in its own time, so this asks again every 50 ms and stops at the
    // first new tag, giving up after 40 rounds, about 2 seconds of waiting.
    for (int attempt = 0; attempt < 40 && changed_tag == tag; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        changed_tag = std::string(api(server.port, "")[http::field::etag]);
    }
    EXPECT_NE(changed_tag, tag);
    const auto after = api(server.port, "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(after.result_int(), 200u);
    EXPECT_NE(after.body().find("\"activity\":\"Chatting\""), std::string::npos);
}

TEST_F(WebServedBoard, GzipWhenAsked) {
    web_server server(dir.path);
    ASSERT_TRUE(server.listening()) << server.first_line;
    const auto plain = api(server.port, "");
    ASSERT_EQ(plain.result_int(), 200u);
    EXPECT_EQ(plain[http::field::content_encoding], "");
    // The API's body must equal the command's output byte for byte, not merely as parsed JSON.
    EXPECT_EQ(plain.body(), runtime_test::run(runtime_test::program("quendrix-who"), {"--json"},
                                              {{"QUENDRIX_SYSTEM_DIR", dir.path}})
                                .out);

    const auto packed = api(server.port, "Accept-Encoding: gzip, deflate, br\r\n");
    ASSERT_EQ(packed.result_int(), 200u);
    EXPECT_EQ(packed[http::field::content_encoding], "gzip");
    EXPECT_EQ(packed[http::field::vary], "Accept-Encoding");
    EXPECT_EQ(packed[http::field::content_length], std::to_string(packed.body().size()));
    EXPECT_LT(packed.body().size(), plain.body().size() / 4);
    EXPECT_EQ(inflated(packed.body()), plain.body());
    const std::string packed_tag(packed[http::field::etag]);
    // The two forms differ in their bytes and so need different tags; the next check shows that
    // the gzip form's own tag does get a 304.
    EXPECT_NE(packed_tag, std::string(plain[http::field::etag]));
    EXPECT_EQ(api(server.port, "Accept-Encoding: gzip\r\nIf-None-Match: " + packed_tag + "\r\n").result_int(), 304u);
    EXPECT_EQ(api(server.port, "Accept-Encoding: gzip;q=0\r\n")[http::field::content_encoding], "");

    // The board unavailable: its error, plain, untagged.
    ::unlink(dir.file("ONLINE.PRO").c_str());
    http::response<http::string_body> unavailable;
    // A response made without arguments has status 200, so at least one request is sent. The loop
    // then waits, up to about 2 seconds, for the server to notice that the file is gone.
    for (int attempt = 0; attempt < 40 && unavailable.result_int() != 503; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        unavailable = api(server.port, "Accept-Encoding: gzip\r\n");
    }
    EXPECT_EQ(unavailable.result_int(), 503u);
    // The request did accept gzip, and still the error comes uncompressed. Without a tag, a client
    // has nothing by which to revalidate it later.
    EXPECT_EQ(unavailable[http::field::content_encoding], "");
    EXPECT_EQ(unavailable[http::field::etag], "");
    EXPECT_NE(unavailable.body().find("ONLINE.PRO"), std::string::npos);
}

}  // namespace
