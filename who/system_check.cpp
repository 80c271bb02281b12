// SPDX-License-Identifier: MIT
// quendrix-who --check (see system_check.h).
#include "who/system_check.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board/beneath.h"
#include "runtime/settings.h"
#include "runtime/terminal/escape_reader.h"
#include "sysfiles/system_files.h"

namespace who {

namespace {

// Changes ASCII letters alone and ignores the locale, so bytes of 0x80 and above come back as they
// were. Names are compared without regard to case by passing both sides through here.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits:
// 0100644 gives "0644". The result is at most four digits, so it fits the buffer with its
// terminator.
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A name as a message shows it: whole, so that two long names never read
// the same, and with nothing in it that can act on a terminal (a byte
// outside printable ASCII as \xHH, a backslash doubled).
std::string shown(const std::string& name) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (char c : name) {
        // A plain char may be signed. Without this cast a byte such as 0xE9 could be negative,
        // which would spoil the range tests and the index into `hex`.
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps the output unambiguous: a name that really holds the
        // characters \x1B reads differently from one that holds the byte 0x1B, which comes out as
        // \x1B (high half 1, low half 11, so 'B').
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
    }
    return text;
}

// The directory's names. A directory that may be entered but not listed
// (mode 0711 to an account that is not its owner) still gives its files by
// their exact names, as the plug-ins open them: `listed` is false then, and
// a name is looked up in the directory itself.
struct listing {
    // File names are appended to it as it stands, so it has to end with '/'.
    std::string dir;
    bool listed = true;
    int error = 0;                   // why it could not be listed
    std::vector<std::string> names;  // sorted

    // The entry for `name`: exactly, else without regard to case, as the
    // plug-ins look it up; empty when there is none.
    std::string find(const std::string& name) const {
        // Without a list there is nothing to compare in another case, so only the exact spelling
        // is tried. lstat does not follow links, so a symbolic link counts as present even when
        // its target is gone.
        if (!listed) {
            struct stat st{};
            return ::lstat((dir + name).c_str(), &st) == 0 ? name : "";
        }
        // The exact name has to be tried over the whole list first. Otherwise a variant in another
        // case that sorts earlier would be taken although the exact one exists.
        if (std::find(names.begin(), names.end(), name) != names.end()) return name;
        // The names are in byte order and capitals sort before small letters, so with both
        // Online.pro and online.pro present, and no ONLINE.PRO, the answer is Online.pro.
        for (const auto& n : names)
            if (upper(n) == upper(name)) return n;
        return "";
    }
};

listing list_directory(const std::string& dir) {
    listing l;
    l.dir = dir;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") l.names.push_back(name);
        }
        ::closedir(d);
    } else {
        l.listed = false;
        // Taken straight after the failed opendir, before another library call can change errno.
        // check_system turns it into text for its note.
        l.error = errno;
    }
    // readdir gives names in no set order. Sorting makes the findings come out the same from run
    // to run, and fixes which variant find() picks.
    std::sort(l.names.begin(), l.names.end());
    return l;
}

// "QUENDRIX.12" -> 12 for `base` "QUENDRIX", in any case; 0 when the name
// is not a per-node file of that base (leading zeros included: no node's
// file is named so).
int node_of(const std::string& name, const char* base) {
    const std::string prefix = upper(std::string(base) + ".");
    // The size test refuses a bare "QUENDRIX." and so guarantees at least one character after the
    // prefix, which the look at digits[0] below relies on.
    if (name.size() <= prefix.size() || upper(name.substr(0, prefix.size())) != prefix) return 0;
    const std::string digits = name.substr(prefix.size());
    // Five digits at most means the value cannot pass 99999, so atoi cannot overflow. Refusing a
    // leading zero also keeps "QUENDRIX.0" and "QUENDRIX.012" from counting as node files, and
    // leaves 0 free to mean "no node".
    if (digits.size() > 5 || digits[0] == '0') return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    return std::atoi(digits.c_str());
}

// Both ends are included: 4 and 4 give "node 4", 4 and 8 give "nodes 4 to 8".
std::string nodes_text(int first, int last) {
    return first == last ? "node " + std::to_string(first) : "nodes " + std::to_string(first) + " to " + std::to_string(last);
}

// Goes from the outside in: can the directory be entered, is the file there, does it open, is its
// size whole, and does its record count match the node count. The first three end the check when
// they fail, since nothing after them could be measured. The two size findings can both appear for
// one file.
void check_online(const std::string& dir, const listing& l, int node_count, std::vector<std::string>& out) {
    const std::string name = l.find(sysfiles::online_pro::file_name);
    // In a directory that cannot be entered the lookup by exact name fails as well, so an empty
    // name alone does not prove the file is missing. This test has to come before the "there is no
    // ONLINE.PRO" finding. access() judges by the real user id, which is why the message gives
    // getuid().
    if (name.empty() && ::access(dir.c_str(), X_OK) != 0) {
        // Saved first, because building the message makes calls that may change errno before
        // strerror is reached.
        const int error = errno;
        out.push_back("warning: the system directory " + shown(dir) + " cannot be entered by this account (uid " +
                      std::to_string(::getuid()) + "): " + std::strerror(error) +
                      ": actview run as it shows an error instead of the board; give the nodes' accounts search "
                      "permission on it and the directories above it (chmod g+x, or o+x)");
        return;
    }
    if (name.empty()) {
        out.push_back("warning: there is no ONLINE.PRO: actview shows an error instead of the board");
        return;
    }
    board::directory beneath(dir);
    board::opened file = beneath.open(name);
    // Tested ahead of the descriptor, so that a link leading outside is not also reported below as
    // something other than a regular file.
    if (file.outside) return;  // named by check_links
    if (file.fd < 0) {
        struct stat st{};
        // Tells the two causes of a failed open apart: a regular file this account may not read
        // gets advice on permissions, and whatever else remains falls through to the finding after
        // this block.
        if (::stat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access((dir + name).c_str(), R_OK) != 0) {
            const int error = errno;
            out.push_back("warning: " + shown(name) + " cannot be read by this account (uid " +
                          std::to_string(::getuid()) + ", mode " + octal_mode(st.st_mode) + "): " +
                          std::strerror(error) +
                          ": actview run as it shows an error instead of the board; give the accounts that read "
                          "the board read permission (chmod g+r, or o+r)");
            return;
        }
        out.push_back("warning: " + shown(name) + " is not a regular file: it does not open, and actview shows an error");
        return;
    }
    // The status that came with the opened file, not a new stat by name, so the size belongs to
    // the same file the records are read from below.
    const struct stat& st = file.status;
    const long long size = st.st_size;
    const long long record = static_cast<long long>(sysfiles::online_pro::record_size);
    // With 64-byte records a file of 200 bytes holds 3 whole ones, and 200 % 64 = 8 bytes are left
    // over.
    if (size % record != 0)
        out.push_back("warning: " + shown(name) + " is " + std::to_string(size) +
                      " bytes, not a whole number of 64-byte records: its last " + std::to_string(size % record) +
                      " bytes are never read");
    const long long records = size / record;
    // Nodes above max_node_count are not drawn whatever the settings say, so the file is measured
    // against the smaller of the two numbers.
    const int drawn = node_count < sysfiles::max_node_count ? node_count : sysfiles::max_node_count;
    // Records are numbered from 1 like the nodes. With 3 records and 5 nodes the finding names
    // nodes 4 to 5; an empty file gives nodes 1 to 5.
    if (records < drawn)
        out.push_back("warning: " + shown(name) + " holds " + std::to_string(records) + " record" +
                      (records == 1 ? "" : "s") + " for " + std::to_string(node_count) + " nodes: " +
                      nodes_text(static_cast<int>(records) + 1, drawn) + " will not be drawn");
    if (records > drawn) {
        // A host that serves more nodes than the count: its callers there
        // are on no board.
        // Read from the file that opened beneath the directory, not again
        // through its name.
        std::string callers;
        // Sized to one record before the loop, since pread writes into the string's existing bytes
        // and does not make it grow.
        std::string bytes(sysfiles::online_pro::record_size, '\0');
        // Record r starts at byte (r - 1) * record: with 2 nodes and 4 records, records 3 and 4
        // are read from bytes 128 and 192. The upper bound keeps a huge file from being read to
        // its end.
        for (long long r = drawn + 1; r <= records && r <= sysfiles::max_node_count + 1; ++r) {
            // The size was taken at the open and the file may have shrunk since. A short or failed
            // read ends the search, and the callers found so far are still reported.
            if (::pread(file.fd, bytes.data(), bytes.size(), static_cast<off_t>((r - 1) * record)) != record) break;
            // A record whose first byte is zero is taken as having no caller.
            if (bytes[0] != '\0') callers += (callers.empty() ? "" : ", ") + std::to_string(r);
        }
        out.push_back("warning: " + shown(name) + " holds " + std::to_string(records) + " records for " +
                      std::to_string(node_count) + " nodes: records " + std::to_string(drawn + 1) + " to " +
                      std::to_string(records) + " are past the node count and never drawn" +
                      (callers.empty() ? "" : " (a caller on node " + callers + ")"));
    }
    ::close(file.fd);
}

// Works from the listed names, so it finds nothing when the directory could not be listed;
// check_system says so in a note.
void check_node_files(const listing& l, int node_count, std::vector<std::string>& out) {
    for (const auto& name : l.names) {
        int node = node_of(name, sysfiles::activity_file::base_name);
        const char* what = "activity file";
        // The second base is tried only after the first fails. A name that fits neither leaves
        // node at 0, which is not past a node count of 1 or more, so unrelated files drop out at
        // the comparison below.
        if (node == 0) {
            node = node_of(name, sysfiles::sysop_file::base_name);
            what = "sysop file";
        }
        if (node > node_count)
            out.push_back("warning: " + shown(name) + " is the " + what + " of node " + std::to_string(node) +
                          ", past the node count " + std::to_string(node_count) + ": no board shows it");
    }
}

void check_cases(const listing& l, std::vector<std::string>& out) {
    std::map<std::string, std::vector<std::string>> by_upper;
    // Groups the names by their upper-case form. Online.pro and ONLINE.PRO land under one key, and
    // a group of two or more is a clash.
    for (const auto& name : l.names) by_upper[upper(name)].push_back(name);
    for (const auto& [key, names] : by_upper) {
        if (names.size() < 2) continue;
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + shown(names[i]);
        out.push_back("warning: " + list + " differ only in case: which one is read depends on how it is asked for");
    }
}

// The system directory must be writable by every account a node runs as,
// which a group shared by those accounts gives: only what any account at
// all may write is a finding.
void check_writable(const std::string& dir, const listing& l, std::vector<std::string>& out) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH))
        out.push_back("warning: the system directory " + shown(dir) + " can be written by any account (mode " +
                      octal_mode(st.st_mode) + ")");
    for (const auto& name : l.names) {
        // A file may vanish between the listing and this call, as nodes work in the directory
        // meanwhile; it is then passed over.
        if (::lstat((dir + name).c_str(), &st) != 0) continue;
        // lstat describes a symbolic link itself, and on Linux a link's mode reads 0777 whatever
        // it points to. Without this test each link would be reported as writable.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        if (st.st_mode & S_IWOTH)
            out.push_back("warning: " + shown(name) + " can be written by any account (mode " +
                          octal_mode(st.st_mode) + ")");
    }
}

// The escape sequences of ANSI art that are not sent, found by the same
// reader the shown-file filter uses.
struct dropped_sequences {
    long long count = 0;
    // Offset from the start of the file, counting from 0; it stays -1 while nothing has been
    // dropped.
    long long first_at = -1;
    std::string first;
};

dropped_sequences find_dropped(const std::string& bytes) {
    dropped_sequences d;
    // Adds one step of the reader to the totals. A step can report more than one dropped sequence,
    // so its number is added, while the position and text are kept from the first step that drops
    // something.
    auto note = [&](const runtime::escape_step& step) {
        if (step.dropped == 0) return;
        if (d.count == 0) {
            d.first_at = static_cast<long long>(step.dropped_from);
            std::string text = "ESC";
            // Shows at most 15 bytes after the ESC, with a dot for each unprintable one, so the
            // excerpt cannot act on the sysop's terminal. A drop from byte 10 up to 14 shows "ESC"
            // and bytes 11 to 13.
            for (std::size_t i = step.dropped_from + 1; i < step.dropped_end && i < step.dropped_from + 16; ++i) {
                auto c = static_cast<unsigned char>(bytes[i]);
                text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            }
            d.first = text;
        }
        d.count += step.dropped;
    };
    runtime::escape_reader reader;
    for (char byte : bytes) {
        const runtime::escape_step step = reader.read(static_cast<std::uint8_t>(byte));
        note(step);
        // The 0x1A byte ends the file only where the reader takes it as text; inside an escape
        // sequence it does not stop the scan.
        if (step.text && byte == '\x1a') return d;  // the end of what is shown
    }
    // The reader's closing step can carry drops too, so it goes through the same count. It is not
    // asked for after a 0x1A, where the scan has already returned.
    note(reader.finish());
    return d;
}

void check_titles(const std::string& dir, const listing& l, std::vector<std::string>& out) {
    board::directory beneath(dir);
    for (const char* title : {"QUENDRIX.ANS", "QUENDRIX.ASC"}) {
        const std::string name = l.find(title);
        if (name.empty()) continue;
        board::opened file = beneath.open(name);
        // A title that does not open is passed over here without a finding.
        if (file.fd < 0) continue;
        const struct stat& st = file.status;
        if (st.st_size > longest_shown_file)
            out.push_back("warning: " + shown(name) + " is " + std::to_string(st.st_size) + " bytes: only its first " +
                          std::to_string(longest_shown_file) + " bytes are shown");
        std::string bytes;
        // Takes over the descriptor and closes it, so there is no close in this function. The
        // limit matches what is sent: escapes past the first 262144 bytes do not count, as callers
        // do not get them.
        board::directory::read_and_close(file.fd, bytes, static_cast<std::size_t>(longest_shown_file));
        // Compares the title asked for and not the name found, which may be spelled in another
        // case.
        if (std::string(title) == "QUENDRIX.ANS") {
            dropped_sequences d = find_dropped(bytes);
            if (d.count > 0)
                out.push_back("warning: " + shown(name) + " holds " + std::to_string(d.count) + " escape sequence" +
                              (d.count == 1 ? "" : "s") + " that will be dropped when it is shown (the first at byte " +
                              std::to_string(d.first_at) + ": " + d.first + ")");
        } else {
            // Without a 0x1A, find gives npos and substr keeps the whole text.
            const std::string shown_part = bytes.substr(0, bytes.find('\x1a'));
            const auto escapes = std::count(shown_part.begin(), shown_part.end(), '\x1b');
            if (escapes > 0)
                out.push_back("warning: " + shown(name) + " holds " + std::to_string(escapes) +
                              " escape byte" + (escapes == 1 ? "" : "s") +
                              ": plain text shows them as characters; ANSI art belongs in QUENDRIX.ANS");
        }
    }
}

// CONFIG.PRO's node count, read beneath the directory as every reader
// reads it; -1 when it cannot be read.
int config_count(const std::string& dir, const std::string& name) {
    board::directory beneath(dir);
    board::opened file = beneath.open(name);
    if (file.fd < 0) return -1;
    std::string bytes;
    const std::size_t end = sysfiles::config_pro::node_count_offset + sysfiles::config_pro::node_count_size;
    board::directory::read_and_close(file.fd, bytes, end);
    // A file that ends before the count is complete is treated like one that does not open, so no
    // number is made up from half a field.
    if (bytes.size() < end) return -1;
    const auto* two = reinterpret_cast<const unsigned char*>(bytes.data() + sysfiles::config_pro::node_count_offset);
    // Low byte first: the bytes 0x2C 0x01 give 44 + 256 = 300. Reading them as unsigned keeps a
    // byte of 0x80 or more from turning negative.
    return two[0] | (two[1] << 8);
}

// Symbolic links among the files the board reads that lead out of the
// directory: no reader reads them, neither the plug-ins nor the tools.
void check_links(const std::string& dir, const listing& l, std::vector<std::string>& out) {
    board::directory beneath(dir);
    for (const auto& name : l.names) {
        const bool read = upper(name) == sysfiles::online_pro::file_name ||
                          upper(name) == sysfiles::config_pro::file_name ||
                          node_of(name, sysfiles::activity_file::base_name) != 0 ||
                          node_of(name, sysfiles::sysop_file::base_name) != 0 || upper(name) == "QUENDRIX.ANS" ||
                          upper(name) == "QUENDRIX.ASC";
        struct stat st{};
        // lstat is what makes a link visible as a link; stat would describe its target. Ordinary
        // files leave here without being opened.
        if (!read || ::lstat((dir + name).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        // Opened just to learn where the link leads, so a descriptor that comes back is closed at
        // once. A link whose target lies within the directory gives no finding.
        board::opened file = beneath.open(name);
        if (file.fd >= 0) ::close(file.fd);
        if (file.outside)
            out.push_back("warning: " + shown(name) +
                          " is a symbolic link that leads outside the system directory: it is not read");
    }
}

// Run as root the check reads everything, where quendrix-web's systemd unit
// (an account of its own, neither owner nor group) reads only what others
// may: the system directory and every directory above it must let others
// through, and ONLINE.PRO must be readable by them.
void check_others_read(const std::string& dir, const listing& l, std::vector<std::string>& out) {
    if (::geteuid() != 0) return;
    const char* unit = ": quendrix-web's systemd unit, under an account of its own, cannot read the board; ";
    // Resolves links and ".." and drops the closing '/', so that cutting the path at its last
    // slash below climbs through the real directories. The buffer comes from malloc, hence the
    // free once it is copied.
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) return;
    const std::string path = resolved;
    std::free(resolved);
    std::vector<std::string> above;  // the directory, then each one above it up to /
    for (std::string d = path;;) {
        above.push_back(d);
        if (d == "/") break;
        const std::size_t slash = d.rfind('/');
        // From /srv/bbs the walk goes to /srv and then to "/". A slash at position 0 has to give
        // "/" itself, as an empty string would not end the loop.
        d = slash == 0 || slash == std::string::npos ? "/" : d.substr(0, slash);
    }
    for (const std::string& d : above) {
        struct stat st{};
        if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH)) continue;
        out.push_back("warning: " + (d == path ? "the system directory " + shown(dir) : shown(d) + ", above the system directory,") +
                      " cannot be entered by other accounts (mode " + octal_mode(st.st_mode) + ")" + unit +
                      "chmod o+x " + shown(d) + " (or give the unit a User= that can)");
        // One finding is enough: the one closest to the system directory is named, and a closed
        // directory further up is not mentioned until this one is opened.
        break;
    }
    const std::string name = l.find(sysfiles::online_pro::file_name);
    struct stat st{};
    // stat follows a link here, because the permission that counts is that of the file the records
    // come from.
    if (!name.empty() && ::stat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IROTH))
        out.push_back("warning: " + shown(name) + " cannot be read by other accounts (mode " + octal_mode(st.st_mode) +
                      ")" + unit + "chmod o+r " + shown(dir + name) + " (or give the unit a User= that can)");
}

}  // namespace

// Lists the directory once and hands that same listing to the checks, so they agree on which names
// exist. It first settles where the count came from, in the order environment, unusable
// CONFIG.PRO, CONFIG.PRO, default, and then runs the checks one after another. They are
// independent and just append, so their order here is the order of the findings.
check_result check_system(const std::string& dir, int node_count, const std::string& config_error) {
    check_result r;
    const listing l = list_directory(dir);
    const char* given = std::getenv("QUENDRIX_NODES");
    const std::string config = l.find(sysfiles::config_pro::file_name);
    const std::string init = "quendrix-init " + shown(dir) + " --nodes " + std::to_string(node_count);
    // A QUENDRIX_NODES that is set but empty counts as not set, and the count is then explained by
    // CONFIG.PRO or the default.
    if (given != nullptr && given[0] != '\0') {
        r.node_count_line = "node count " + std::to_string(node_count) + ", from QUENDRIX_NODES";
        // Both a missing and an unreadable CONFIG.PRO give -1, which skips the comparison. A real
        // count of 0 is still compared and reported as a difference.
        const int configured = config.empty() ? -1 : config_count(dir, config);
        if (configured >= 0 && configured != node_count)
            r.findings.push_back("warning: QUENDRIX_NODES gives " + std::to_string(node_count) + " nodes, " +
                                 shown(config) + " " + std::to_string(configured) +
                                 ": whatever reads the count from " + shown(config) + " sees other nodes");
        // Asks for a listing as well, because without one a CONFIG.PRO spelled in another case
        // would go unseen and "there is no CONFIG.PRO" would not be proven.
        if (config.empty() && l.listed)
            r.findings.push_back("warning: QUENDRIX_NODES gives " + std::to_string(node_count) +
                                 " nodes and there is no CONFIG.PRO in " + shown(dir) +
                                 ": whatever does not get QUENDRIX_NODES (quendrix-web's unit, a node started "
                                 "without it) sees 1 node; write it with " + init +
                                 " (with --force where ONLINE.PRO is there, between calls)");
    } else if (!config_error.empty()) {
        r.node_count_line = "node count " + std::to_string(node_count) + ", the default: CONFIG.PRO cannot be used";
        r.findings.push_back("warning: " + config_error +
                             ": every plug-in stops at start-up (exit status 2) and callers see nothing; write it "
                             "anew with quendrix-init " + shown(dir) + " --nodes N --force (between calls), or set "
                             "QUENDRIX_NODES on every node and reader");
    } else if (!config.empty()) {
        r.node_count_line = "node count " + std::to_string(node_count) + ", from " + shown(config);
    } else {
        r.node_count_line = "node count " + std::to_string(node_count) + ", the default";
        r.findings.push_back("warning: the node count falls back to 1: QUENDRIX_NODES is not set and there is no "
                             "CONFIG.PRO in " + shown(dir));
    }
    // Goes to the notes and not the findings, since it limits what the check can see and is not
    // itself a fault of the board.
    if (!l.listed)
        r.notes.push_back("note: the system directory " + shown(dir) + " cannot be listed (" +
                          std::strerror(l.error) +
                          "): its files are looked up by their exact names, as the plug-ins open them; names in "
                          "another case and files past the node count are not looked for");
    check_online(dir, l, node_count, r.findings);
    check_node_files(l, node_count, r.findings);
    check_cases(l, r.findings);
    check_writable(dir, l, r.findings);
    check_titles(dir, l, r.findings);
    check_links(dir, l, r.findings);
    check_others_read(dir, l, r.findings);
    return r;
}

}  // namespace who
