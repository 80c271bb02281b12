// SPDX-License-Identifier: MIT
// The documents hold what they promise: every `make` target the README and
// docs/ name exists in the Makefile (the README's two commands among them),
// every file they link to is there, the manual pages are lint-clean under
// mandoc, and each program's --help shows the synopsis of its manual page.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cctype>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime_process.h"

namespace {

using runtime_test::program;
using runtime_test::run;

const std::string source_dir = QUENDRIX_SOURCE_DIR;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> documents() {
    std::vector<std::string> names = {"README.md"};
    if (DIR* d = ::opendir((source_dir + "/docs").c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 3 && name.substr(name.size() - 3) == ".md") names.push_back("docs/" + name);
        }
        ::closedir(d);
    }
    return names;
}

// The Makefile's targets: every name before a ':' that starts a rule line
// (not an assignment), and every name listed as .PHONY.
std::set<std::string> makefile_targets() {
    std::set<std::string> targets;
    std::istringstream lines(read_text(source_dir + "/Makefile"));
    const std::regex rule(R"(^([A-Za-z0-9_.$()/ -]+):([^=]|$))");
    const std::regex phony(R"(^\.PHONY:(.*)$)");
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        std::string names;
        if (std::regex_search(line, m, phony)) names = m[1];
        else if (std::regex_search(line, m, rule)) names = m[1];
        std::istringstream words(names);
        std::string word;
        while (words >> word) targets.insert(word);
    }
    return targets;
}

TEST(InstallDocuments, EveryMakeTargetNamedExists) {
    const std::set<std::string> targets = makefile_targets();
    ASSERT_TRUE(targets.count("build")) << "the Makefile's rules were not found";
    // `make X` as a command: a code block's line that begins with it, or
    // inline code that does. X is a target; VAR=value words after it are
    // settings.
    const std::regex in_block(R"(^ *make +([A-Za-z0-9_.-]+))");
    const std::regex in_line(R"(`make +([A-Za-z0-9_.-]+))");
    for (const std::string& document : documents()) {
        SCOPED_TRACE(document);
        std::istringstream lines(read_text(source_dir + "/" + document));
        std::string line;
        bool block = false;
        while (std::getline(lines, line)) {
            if (line.find("```") != std::string::npos && line.find_first_not_of(' ') == line.find("```")) {
                block = !block;
                continue;
            }
            const std::regex& named = block ? in_block : in_line;
            for (auto it = std::sregex_iterator(line.begin(), line.end(), named); it != std::sregex_iterator(); ++it) {
                const std::string word = (*it)[1].str();
                if (word.find('=') != std::string::npos) continue;
                EXPECT_TRUE(targets.count(word)) << "make " << word;
            }
        }
    }
    // The two commands of the README.
    const std::string readme = read_text(source_dir + "/README.md");
    EXPECT_NE(readme.find("\nmake demo "), std::string::npos);
    EXPECT_NE(readme.find("\nmake test "), std::string::npos);
    EXPECT_TRUE(targets.count("demo"));
    EXPECT_TRUE(targets.count("test"));
}

// The paragraphs of figures the documents quote, by name: the text between
// "<!-- quoted: NAME -->" and "<!-- end of quoted: NAME -->".
std::map<std::string, std::string> quoted_paragraphs(const std::string& text) {
    std::map<std::string, std::string> found;
    const std::regex begin(R"(<!-- quoted: ([a-z0-9-]+) -->\n)");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), begin); m != std::sregex_iterator(); ++m) {
        const std::string name = (*m)[1];
        const std::size_t from = static_cast<std::size_t>(m->position(0) + m->length(0));
        const std::size_t to = text.find("<!-- end of quoted: " + name + " -->", from);
        found[name] = to == std::string::npos ? "(no end)" : text.substr(from, to - from);
    }
    return found;
}

// Every figure the documents quote is the one the benchmark wrote into
// bench/RESULTS.md (`make bench-quote` copies them), and the documents
// quote no figure outside such a paragraph in the README's place for them.
TEST(InstallDocuments, QuotedFiguresAreTheBenchmarks) {
    const auto measured = quoted_paragraphs(read_text(source_dir + "/bench/RESULTS.md"));
    std::size_t quoted = 0;
    for (const std::string& name : documents()) {
        for (const auto& [paragraph, text] : quoted_paragraphs(read_text(source_dir + "/" + name))) {
            ++quoted;
            const auto found = measured.find(paragraph);
            ASSERT_NE(found, measured.end()) << name << " quotes " << paragraph << ", which bench/RESULTS.md lacks";
            EXPECT_EQ(text, found->second) << name << "'s paragraph " << paragraph << " (make bench-quote)";
        }
    }
    EXPECT_GE(quoted, 2u) << "the README quotes the viewer's and the web server's figures";
}

// make bench-quote's copy: each named paragraph of the document takes the
// text of the results' paragraph of that name, the rest stays as it was,
// and a paragraph the results lack is left alone with a warning.
TEST(InstallDocuments, QuotingCopiesEachNamedParagraph) {
    runtime_test::temp_dir dir;
    dir.write("RESULTS.md", "# Results\n<!-- quoted: viewer -->\nNew figure 0.42\nand a second line\n"
                            "<!-- end of quoted: viewer -->\n");
    dir.write("README.md", "Intro\n<!-- quoted: viewer -->\nOld figure 0.58\n<!-- end of quoted: viewer -->\n"
                           "Middle\n<!-- quoted: other -->\nKept as is\n<!-- end of quoted: other -->\nEnd\n");
    const auto r = run("/bin/bash", {source_dir + "/tools/quote-figures.sh", dir.file("RESULTS.md"), dir.file("README.md")}, {});
    EXPECT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(dir.read("README.md"),
              "Intro\n<!-- quoted: viewer -->\nNew figure 0.42\nand a second line\n<!-- end of quoted: viewer -->\n"
              "Middle\n<!-- quoted: other -->\nKept as is\n<!-- end of quoted: other -->\nEnd\n");
    EXPECT_NE(r.err.find("has no paragraph other"), std::string::npos) << r.err;
}

TEST(InstallDocuments, EveryLinkedFileIsThere) {
    const std::regex link(R"(\]\(([^)#:]+)(#[^)]*)?\))");
    for (const std::string& document : documents()) {
        SCOPED_TRACE(document);
        const std::string text = read_text(source_dir + "/" + document);
        const std::string base = document.find('/') == std::string::npos ? "" : document.substr(0, document.rfind('/') + 1);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
            const std::string target = source_dir + "/" + base + (*it)[1].str();
            EXPECT_EQ(::access(target.c_str(), F_OK), 0) << (*it)[1].str();
        }
    }
}

std::vector<std::string> manual_pages() {
    return {"actset.1", "actrun.1", "actview.1", "quendrix-who.1", "quendrix-init.1", "quendrix-web.8", "quendrix.5"};
}

// mandoc's lint, every level. A page refers to its siblings, which mandoc
// looks for among the installed pages: a reference to a page of man/ is
// not a finding here.
TEST(InstallDocuments, ManualPagesAreLintClean) {
    // A reference to one of our own pages is no finding: mandoc looks it up
    // in the machine's manual pages, where it is missing before the install,
    // and where the installed package's copy may be missing from mandoc's
    // database (its findings then name the database, not the page).
    const std::regex sibling(R"(STYLE: referenced manual not found: Xr ([a-z-]+) ([0-9])|)"
                             R"(outdated mandoc\.db lacks ([a-z-]+)\(([0-9])\) entry)");
    for (const std::string& page : manual_pages()) {
        SCOPED_TRACE(page);
        auto lint = run("/usr/bin/mandoc", {"-Tlint", "-Wall", source_dir + "/man/" + page}, {});
        std::istringstream lines(lint.out + lint.err);
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (std::regex_search(line, m, sibling) &&
                ::access((source_dir + "/man/" + m[m[1].matched ? 1 : 3].str() + "." + m[m[1].matched ? 2 : 4].str())
                             .c_str(),
                         F_OK) == 0)
                continue;
            ADD_FAILURE() << line;
        }
    }
}

// The synopsis lines of an mdoc page, as its usage is written: a line per
// .Nm, .Ar words upper case, .Fl with its dashes, .Op in brackets.
std::vector<std::string> synopsis_of(const std::string& page, const std::string& name) {
    std::istringstream lines(read_text(source_dir + "/man/" + page));
    std::vector<std::string> out;
    std::string line;
    bool in_synopsis = false;
    auto put = [&out](const std::string& word, bool attach) {
        if (out.empty()) return;
        if (!attach && !out.back().empty() && out.back().back() != '[') out.back() += ' ';
        out.back() += word;
    };
    while (std::getline(lines, line)) {
        if (line.rfind(".Sh ", 0) == 0) {
            in_synopsis = line == ".Sh SYNOPSIS";
            continue;
        }
        if (!in_synopsis || line.empty() || line[0] != '.') continue;
        std::istringstream words(line.substr(1));
        std::string word;
        std::vector<std::string> closing;
        bool attach = false;
        std::string macro;
        while (words >> word) {
            if (word == "Nm") {
                out.push_back(name);
                continue;
            }
            if (word == "Ar" || word == "Fl" || word == "Op") {
                macro = word;
                if (word == "Op") {
                    put("[", attach);
                    attach = true;
                    closing.push_back("]");
                }
                continue;
            }
            if (word == "Ns") {
                attach = true;
                continue;
            }
            if (word == ":" || word == "," || word == "|") {
                put(word, word != "|");
                attach = word != "|";
                continue;
            }
            std::string shown = word;
            if (macro == "Ar") {
                for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            } else if (macro == "Fl") {
                std::string dashes = "-";
                for (std::size_t i = 0; i < shown.size(); ++i) {
                    if (shown.compare(i, 2, "\\-") == 0) {
                        dashes += '-';
                        ++i;
                    } else {
                        dashes += shown[i];
                    }
                }
                shown = dashes;
            }
            put(shown, attach);
            attach = false;
        }
        while (!closing.empty()) {
            put(closing.back(), true);
            closing.pop_back();
        }
    }
    return out;
}

struct help_case {
    const char* program;
    const char* page;
    const char* usage_start;  // what comes before the first synopsis line
    const char* usage_between;  // what stands between two lines, when there are more
};

const help_case help_cases[] = {
    {"actset", "actset.1", "Usage:\n  ", "\n  "},
    {"actrun", "actrun.1", "Usage:\n  ", "\n  "},
    {"actview", "actview.1", "Usage:\n  ", "\n  "},
    {"quendrix-who", "quendrix-who.1", "Usage: ", "\n       "},
    {"quendrix-web", "quendrix-web.8", "Usage: ", "\n       "},
    {"quendrix-init", "quendrix-init.1", "usage: ", "\n       "},
};

TEST(InstallDocuments, HelpShowsTheManualPagesSynopsis) {
    for (const help_case& c : help_cases) {
        SCOPED_TRACE(c.program);
        std::vector<std::string> synopsis = synopsis_of(c.page, c.program);
        ASSERT_FALSE(synopsis.empty());
        // A last line of --help | --version is one --help itself does not show.
        if (synopsis.back() == std::string(c.program) + " --help | --version") synopsis.pop_back();
        ASSERT_FALSE(synopsis.empty());
        std::string expected = c.usage_start;
        for (std::size_t i = 0; i < synopsis.size(); ++i) expected += (i ? c.usage_between : "") + synopsis[i];
        expected += "\n";
        auto help = run(program(c.program), {"--help"}, {});
        ASSERT_TRUE(help.exited_with(0)) << help.err;
        EXPECT_EQ(help.out.substr(0, expected.size()), expected) << help.out;
    }
}

// Facts --help states beside the synopsis, which once drifted from the pages.
TEST(InstallDocuments, HelpAgreesWithThePagesOnTheInterval) {
    auto help = run(program("actview"), {"--help"}, {});
    EXPECT_NE(help.out.find("every INTERVAL + 1 seconds"), std::string::npos) << help.out;
    EXPECT_NE(read_text(source_dir + "/man/actview.1").find(".Ar interval\n+ 1 seconds apart"), std::string::npos);
}

// The run log's look-ups in the sysop's guide, run as they are printed
// there on a log of every kind of line: "everything unusual" shows every
// line but a plain end, a failed write among them, and the failure look-up
// shows exactly the failed writes.
TEST(InstallDocuments, TheRunLogLookUpsFindWhatTheySay) {
    const std::string guide = read_text(source_dir + "/docs/sysop-guide.md");
    auto command_of = [&guide](const std::string& comment) {
        const std::size_t at = guide.find("# " + comment);
        if (at == std::string::npos) return std::string();
        const std::size_t begin = guide.rfind('\n', at) + 1;
        return guide.substr(begin, guide.find_last_not_of(' ', at - 1) + 1 - begin);
    };
    const std::string plain[] = {
        R"(2026-12-22T07:33:35Z actset node=2 end=done seconds=0.001 args="Reading")",
        R"(2026-12-22T07:33:31Z actview node=3 end=left:Enter seconds=42.108 args="5")",
    };
    const std::string failed =
        R"(2026-12-22T07:34:00Z actset node=2 end=done failure="cannot write QUENDRIX.2: Permission denied" seconds=0.002 args="Reading")";
    const std::string unusual[] = {
        failed,
        R"(2026-12-22T07:35:00Z actview node=4 end=carrier-lost seconds=3.500 args="5")",
        R"(2026-12-22T07:36:00Z actset node=5 end=start-up message="QUENDRIX_NODE: not a node number" seconds=0.000 args="end=done")",
    };
    runtime_test::temp_dir logs;
    std::string all;
    for (const auto& line : plain) all += line + "\n";
    for (const auto& line : unusual) all += line + "\n";
    logs.write("run.log", all);
    struct look_up {
        const char* comment;
        std::vector<std::string> found;
    } cases[] = {
        {"everything unusual", {std::begin(unusual), std::end(unusual)}},
        {"activities that were not recorded", {failed}},
    };
    for (const look_up& c : cases) {
        SCOPED_TRACE(c.comment);
        std::string command = command_of(c.comment);
        ASSERT_FALSE(command.empty()) << "the guide has the look-up";
        command = std::regex_replace(command, std::regex(R"(/var/log/quendrix/[a-z]+\.log)"), logs.file("run.log"));
        auto r = run("/bin/sh", {"-c", command}, {});
        std::string expected;
        for (const auto& line : c.found) expected += line + "\n";
        EXPECT_EQ(r.out, expected) << command;
    }
}

}  // namespace
