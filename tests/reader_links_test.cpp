// SPDX-License-Identifier: MIT
// One rule for every reader of the system directory: a symbolic link that
// leads out of it is not read, by actview, by actrun's shown file, by
// quendrix-who or by quendrix-web; a link that stays inside it is read as
// the file it leads to. A link that is refused is named by
// quendrix-who --check and in the run log, never only a blank.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/online_pro.h"
#include "tests/runtime_process.h"
#include "tests/web_process.h"

namespace {

using online_pro::record;
using runtime_test::temp_dir;

enum class leads { outside, outside_relative, inside, inside_below };

struct link_case {
    const char* name;  // the link in the system directory
    leads to;
    const char* text;  // what the file it leads to holds
};

// Nodes 1 to 5 have callers, and the plug-ins run on node 6; QUENDRIX.ANS
// is the viewer's and actrun's title.
const link_case links[] = {
    {"QUENDRIX.1", leads::outside, "SECRET-ONE"},
    {"QUENDRIX.2", leads::outside_relative, "SECRET-TWO"},
    {"QUENDRIX.3", leads::inside, "Inside-three"},
    {"QUENDRIX.4", leads::inside_below, "Below-four"},
    {"kemblaro.5", leads::outside, "SECRET-FIVE"},
    {"QUENDRIX.ANS", leads::outside, "SECRET-ART"},
};

bool read(const link_case& c) { return c.to == leads::inside || c.to == leads::inside_below; }

struct ReaderLinks : ::testing::Test {
    temp_dir outside;
    temp_dir dir;
    temp_dir logs;

    void SetUp() override {
        dir.write("ONLINE.PRO", record("Alice") + record("Bob") + record("Carol") + record("Dave") + record("Eve") +
                                  record(""));
        std::string config(0x200, '\0');
        config[0x1BC] = 6;
        dir.write("CONFIG.PRO", config);
        ::mkdir(dir.file("sub").c_str(), 0755);
        const std::string outside_name = outside.path.substr(outside.path.rfind('/') + 1);
        for (const link_case& c : links) {
            std::string target;
            switch (c.to) {
                case leads::outside:
                    outside.write(c.name, c.text);
                    target = outside.file(c.name);
                    break;
                case leads::outside_relative:
                    outside.write(c.name, c.text);
                    target = "../" + outside_name + "/" + c.name;
                    break;
                case leads::inside:
                    dir.write(std::string("target.") + c.name, c.text);
                    target = std::string("target.") + c.name;
                    break;
                case leads::inside_below:
                    dir.write(std::string("sub/") + c.name, c.text);
                    target = std::string("sub/") + c.name;
                    break;
            }
            ASSERT_EQ(::symlink(target.c_str(), dir.file(c.name).c_str()), 0) << c.name;
        }
    }

    runtime_test::environment env() const {
        return {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "6"}, {"QUENDRIX_LOG", logs.file("run.log")},
                {"QUENDRIX_MULTITASKER", "none"}, {"QUENDRIX_OUTPUT", "full"}};
    }
    std::string log() const {
        std::ifstream in(logs.file("run.log"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(ReaderLinks, EveryReaderReadsOnlyLinksThatStayInside) {
    struct reader_output {
        const char* reader;
        std::string seen;
        bool shows_nodes;  // shows the activity files (the title alone otherwise)
    };
    std::vector<reader_output> outputs;

    {
        runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"}, env());
        EXPECT_TRUE(viewer.read_until("Below-four", 10000)) << viewer.output;
        viewer.drain();
        viewer.send("\r");
        EXPECT_TRUE(viewer.wait_end());
        outputs.push_back({"actview", viewer.output, true});
        EXPECT_NE(log().find(" refused=\""), std::string::npos) << log();
    }
    {
        auto r = runtime_test::run(runtime_test::program("actrun"), {"Reading", "5", "QUENDRIX"}, env(), "");
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        outputs.push_back({"actrun", r.out, false});
        EXPECT_NE(log().find(" refused=\"QUENDRIX.ANS leads outside the system directory: not read\""),
                  std::string::npos)
            << log();
    }
    {
        auto r = runtime_test::run(runtime_test::program("quendrix-who"), {}, env());
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        outputs.push_back({"quendrix-who", r.out, true});
    }
    {
        web_test::web_server server(dir.path);
        ASSERT_TRUE(server.listening()) << server.first_line;
        outputs.push_back({"quendrix-web", web_test::client(server.port).get("/").body(), true});
    }

    for (const reader_output& o : outputs)
        for (const link_case& c : links) {
            const bool activity = std::string(c.name) != "QUENDRIX.ANS";
            if (read(c) && (activity == o.shows_nodes)) {
                EXPECT_NE(o.seen.find(c.text), std::string::npos) << o.reader << " does not show " << c.name;
            }
            if (!read(c)) {
                EXPECT_EQ(o.seen.find(c.text), std::string::npos) << o.reader << " shows " << c.name;
            }
        }

    // The check names every link that is refused, and no other.
    auto check = runtime_test::run(runtime_test::program("quendrix-who"), {"--check"}, env());
    for (const link_case& c : links) {
        const std::string finding =
            std::string("warning: ") + c.name + " is a symbolic link that leads outside the system directory";
        EXPECT_EQ(check.out.find(finding) != std::string::npos, !read(c)) << c.name << "\n" << check.out;
    }
}

// ONLINE.PRO and CONFIG.PRO kept elsewhere: the sysop's own link (root's or
// the directory owner's) is followed wherever it leads; a node account's
// link out of the directory is refused, loudly: actview shows its error,
// the tools say why, and the plug-ins do not start on such a CONFIG.PRO.
TEST(ReaderLinksOfTheHost, TheSysopsLinkIsFollowedANodesIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another account than the directory's needs root to be made";
    for (bool sysops : {true, false}) {
        SCOPED_TRACE(sysops ? "the sysop's link" : "a node's link");
        temp_dir host;
        temp_dir dir;
        host.write("ONLINE.PRO", record("Alice") + record("Bob"));
        std::string config(0x200, '\0');
        config[0x1BC] = 2;
        host.write("CONFIG.PRO", config);
        for (const char* name : {"ONLINE.PRO", "CONFIG.PRO"}) {
            ASSERT_EQ(::symlink(host.file(name).c_str(), dir.file(name).c_str()), 0);
            if (!sysops) {
                ASSERT_EQ(::lchown(dir.file(name).c_str(), 65534, 65534), 0);
            }
        }
        const runtime_test::environment env = {{"QUENDRIX_SYSTEM_DIR", dir.path}, {"QUENDRIX_NODE", "1"}};
        auto who = runtime_test::run(runtime_test::program("quendrix-who"), {}, env);
        auto set = runtime_test::run(runtime_test::program("actset"), {"Reading"}, env);
        if (sysops) {
            EXPECT_TRUE(who.exited_with(0)) << who.err;
            EXPECT_NE(who.out.find("Bob"), std::string::npos) << who.out;
            EXPECT_TRUE(set.exited_with(0)) << set.err;
            EXPECT_EQ(dir.read("QUENDRIX.1"), "Reading");
            runtime_test::environment viewing = env;
            viewing.push_back({"QUENDRIX_MULTITASKER", "none"});
            runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"}, viewing);
            EXPECT_TRUE(viewer.read_until("Bob", 10000)) << viewer.output;
            viewer.send("\r");
            EXPECT_TRUE(viewer.wait_end());
        } else {
            EXPECT_FALSE(who.exited_with(0));
            EXPECT_NE(who.err.find("CONFIG.PRO is a symbolic link that leads outside the system directory"),
                      std::string::npos)
                << who.err;
            EXPECT_TRUE(set.exited_with(2)) << set.err;
            EXPECT_FALSE(dir.exists("QUENDRIX.1"));
            // With the count given, CONFIG.PRO is not read: ONLINE.PRO is
            // refused, and actview shows its error.
            runtime_test::environment counted = env;
            counted.push_back({"QUENDRIX_NODES", "2"});
            counted.push_back({"QUENDRIX_MULTITASKER", "none"});
            runtime_test::pty_session viewer(runtime_test::program("actview"), {"1"}, counted);
            EXPECT_TRUE(viewer.read_until("ERROR: opening file", 10000)) << viewer.output;
            viewer.send("\r");
            EXPECT_TRUE(viewer.wait_end());
            EXPECT_EQ(viewer.output.find("Bob"), std::string::npos);
            // The check names both.
            auto check = runtime_test::run(runtime_test::program("quendrix-who"), {"--check"}, counted);
            for (const char* name : {"CONFIG.PRO", "ONLINE.PRO"})
                EXPECT_NE(check.out.find(std::string("warning: ") + name +
                                         " is a symbolic link that leads outside the system directory"),
                          std::string::npos)
                    << name << "\n" << check.out;
        }
    }
}

}  // namespace
