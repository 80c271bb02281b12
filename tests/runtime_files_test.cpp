// SPDX-License-Identifier: MIT
// The real host's file services: regular files only, no links followed to
// write or remove, and names found without regard to case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "host/host.h"
#include "runtime/files/files.h"
#include "tests/posix_faults.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;

struct RuntimeFiles : ::testing::Test {
    temp_dir dir;
    std::string path(const std::string& name) const { return dir.file(name); }

    std::string read_through_open(const std::string& name) {
        std::int16_t h = runtime::file_open(path(name).c_str(), host::open_shared_read);
        if (h == -1) return "<no open>";
        char buffer[256];
        std::int16_t n = runtime::file_read(h, buffer, sizeof buffer);
        runtime::file_close(h);
        return n < 0 ? "<no read>" : std::string(buffer, static_cast<std::size_t>(n));
    }
    bool create_and_write(const std::string& name, const std::string& text) {
        std::int16_t h = runtime::file_create(path(name).c_str(), host::create_writable);
        if (h == -1) return false;
        runtime::file_write(h, text.data(), static_cast<std::uint16_t>(text.size()));
        runtime::file_close(h);
        return true;
    }
    // Directory changes are seen through coarse timestamps: let the clock
    // move past the last one before a change the test relies on.
    static void past_the_clock_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
    // A listing is looked at again no sooner than a second after the last look.
    static void past_the_recheck_interval() { std::this_thread::sleep_for(std::chrono::milliseconds(1050)); }
};

TEST_F(RuntimeFiles, CreateEmptiesAnExistingFileAndWritesTheWholeText) {
    dir.write("QUENDRIX.3", "Downloading");
    ASSERT_TRUE(create_and_write("QUENDRIX.3", "Chat"));
    EXPECT_EQ(dir.read("QUENDRIX.3"), "Chat");
    std::int16_t h = runtime::file_open(path("QUENDRIX.3").c_str(), host::open_shared_read);
    ASSERT_NE(h, -1);
    EXPECT_EQ(runtime::file_length(h), 4);
    runtime::file_close(h);
}

TEST_F(RuntimeFiles, MissingFilesFailEverywhere) {
    EXPECT_EQ(runtime::file_open(path("ONLINE.PRO").c_str(), host::open_shared_read), -1);
    EXPECT_EQ(runtime::file_access(path("ONLINE.PRO").c_str(), 0), -1);
    EXPECT_EQ(runtime::file_remove(path("ONLINE.PRO").c_str()), -1);
    EXPECT_EQ(runtime::file_read(-1, nullptr, 0), -1);
    EXPECT_EQ(runtime::file_length(-1), -1);
}

// ---- only regular files are files ------------------------------------------------

enum class kind { directory, fifo, socket, device_link };

struct not_a_file {
    const char* what;
    kind k;
};

void PrintTo(const not_a_file& c, std::ostream* os) { *os << c.what; }

class RuntimeNotAFile : public RuntimeFiles, public ::testing::WithParamInterface<not_a_file> {
protected:
    void make(const std::string& name) {
        std::string p = path(name);
        switch (GetParam().k) {
            case kind::directory: ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); break;
            case kind::fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); break;
            case kind::socket: {
                int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                struct sockaddr_un a{};
                a.sun_family = AF_UNIX;
                ASSERT_LT(p.size(), sizeof a.sun_path);
                std::strcpy(a.sun_path, p.c_str());
                ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
                ::close(s);
                break;
            }
            case kind::device_link: ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); break;
        }
    }
};

TEST_P(RuntimeNotAFile, NeitherOpensNorIsCreatedNorRemovedAndNothingBlocks) {
    make("kemblaro.3");
    auto start = runtime_test::steady::now();
    EXPECT_EQ(runtime::file_access(path("kemblaro.3").c_str(), 0), -1);
    EXPECT_EQ(runtime::file_open(path("kemblaro.3").c_str(), host::open_shared_read), -1);
    EXPECT_EQ(runtime::file_create(path("kemblaro.3").c_str(), host::create_writable), -1);
    EXPECT_EQ(runtime::file_remove(path("kemblaro.3").c_str()), -1);
    EXPECT_LT(runtime_test::milliseconds_since(start), 1000);
    EXPECT_TRUE(dir.exists("kemblaro.3"));
}

TEST_P(RuntimeNotAFile, IsNotFoundInAnotherCaseEither) {
    make("KEMBLARO.3");
    EXPECT_EQ(runtime::file_open(path("kemblaro.3").c_str(), host::open_shared_read), -1);
    EXPECT_EQ(runtime::file_create(path("kemblaro.3").c_str(), host::create_writable), -1);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"KEMBLARO.3"}) << "no second file beside it";
}

INSTANTIATE_TEST_SUITE_P(, RuntimeNotAFile,
                         ::testing::Values(not_a_file{"directory", kind::directory}, not_a_file{"fifo", kind::fifo},
                                           not_a_file{"socket", kind::socket},
                                           not_a_file{"device", kind::device_link}),
                         [](const auto& p) { return std::string(p.param.what); });

// ---- links in the shared directory ------------------------------------------------

// A link at a node's name is replaced by the node's own file; what it
// pointed to stays as it was.
TEST_F(RuntimeFiles, CreateDoesNotWriteThroughALink) {
    temp_dir elsewhere;
    elsewhere.write("precious", "keep me");
    ASSERT_EQ(::symlink(elsewhere.file("precious").c_str(), path("QUENDRIX.4").c_str()), 0);
    EXPECT_TRUE(create_and_write("QUENDRIX.4", "Reading"));
    EXPECT_EQ(elsewhere.read("precious"), "keep me");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path("QUENDRIX.4"))));
    EXPECT_EQ(dir.read("QUENDRIX.4"), "Reading");
}

TEST_F(RuntimeFiles, CreateDoesNotMakeTheTargetOfADanglingLink) {
    temp_dir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.file("planted").c_str(), path("QUENDRIX.4").c_str()), 0);
    EXPECT_TRUE(create_and_write("QUENDRIX.4", "Reading"));
    EXPECT_FALSE(elsewhere.exists("planted"));
    EXPECT_EQ(dir.read("QUENDRIX.4"), "Reading");
}

TEST_F(RuntimeFiles, CreateDoesNotWriteThroughAHardLink) {
    dir.write("victim", "keep me");
    ASSERT_EQ(::link(path("victim").c_str(), path("QUENDRIX.3").c_str()), 0);
    EXPECT_TRUE(create_and_write("QUENDRIX.3", "HACK"));
    EXPECT_EQ(dir.read("victim"), "keep me");
    EXPECT_EQ(dir.read("QUENDRIX.3"), "HACK");
    struct stat st{};
    ASSERT_EQ(::stat(path("victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the name no longer leads to the victim";
}

TEST_F(RuntimeFiles, RemoveTakesNeitherTheLinkNorItsTarget) {
    temp_dir elsewhere;
    elsewhere.write("precious", "keep me");
    ASSERT_EQ(::symlink(elsewhere.file("precious").c_str(), path("QUENDRIX.4").c_str()), 0);
    EXPECT_EQ(runtime::file_remove(path("QUENDRIX.4").c_str()), -1);
    EXPECT_TRUE(dir.exists("QUENDRIX.4"));
    EXPECT_EQ(elsewhere.read("precious"), "keep me");
}

TEST_F(RuntimeFiles, ALinkIsFollowedForReading) {
    temp_dir elsewhere;
    elsewhere.write("ONLINE.PRO", "records");
    ASSERT_EQ(::symlink(elsewhere.file("ONLINE.PRO").c_str(), path("ONLINE.PRO").c_str()), 0);
    EXPECT_EQ(read_through_open("ONLINE.PRO"), "records");
}

// ---- a writer replaces the file whole ------------------------------------------------

TEST_F(RuntimeFiles, TheOldTextStaysInPlaceUntilTheNewOneIsWhole) {
    dir.write("QUENDRIX.3", "Downloading");
    std::int16_t old_reader = runtime::file_open(path("QUENDRIX.3").c_str(), host::open_shared_read);
    ASSERT_NE(old_reader, -1);
    std::int16_t h = runtime::file_create(path("QUENDRIX.3").c_str(), host::create_writable);
    ASSERT_NE(h, -1);
    EXPECT_EQ(read_through_open("QUENDRIX.3"), "Downloading") << "created: not emptied";
    EXPECT_EQ(runtime::file_write(h, "Chat", 4), 4);
    EXPECT_EQ(read_through_open("QUENDRIX.3"), "Downloading") << "written: not yet in place";
    EXPECT_EQ(runtime::file_close(h), 0);
    EXPECT_EQ(read_through_open("QUENDRIX.3"), "Chat");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"QUENDRIX.3"}) << "nothing left beside it";
    char area[32];
    EXPECT_EQ(runtime::file_read(old_reader, area, sizeof area), 11) << "a reader of the old file reads it whole";
    runtime::file_close(old_reader);
}

TEST_F(RuntimeFiles, TheNewFileKeepsThePermissionsOfTheOld) {
    dir.write("QUENDRIX.3", "Downloading");
    ASSERT_EQ(::chmod(path("QUENDRIX.3").c_str(), 0664), 0);
    ASSERT_TRUE(create_and_write("QUENDRIX.3", "Chat"));
    struct stat st{};
    ASSERT_EQ(::stat(path("QUENDRIX.3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// A file the writing account may not write is not replaced, although the
// directory would let it rename a new file over it, as on DOS, where a
// read-only file stays as it is. Root may write anything, so the writer is a
// child that runs as the unprivileged account 65534 when the test runs as
// root; it answers through its exit status.
TEST_F(RuntimeFiles, AFileTheWriterMayNotWriteIsNotReplaced) {
    const bool as_root = ::geteuid() == 0;
    const uid_t writer = as_root ? 65534 : ::geteuid();
    const struct {
        const char* what;
        mode_t mode;
        bool replaced;
    } cases[] = {
        {"read-only", 0444, false},
        {"writable by its owner", 0644, true},
    };
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("QUENDRIX.3", "Downloading");
        ASSERT_EQ(::chown(path("QUENDRIX.3").c_str(), writer, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(path("QUENDRIX.3").c_str(), c.mode), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
            if (::geteuid() == 0) ::_exit(4);
            const std::int16_t h = runtime::file_create(path("QUENDRIX.3").c_str(), host::create_writable);
            if (h == -1) ::_exit(1);
            runtime::file_write(h, "Chat", 4);
            ::_exit(runtime::file_close(h) == 0 ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_LT(WEXITSTATUS(status), 3) << "the child could not become an unprivileged account";
        EXPECT_EQ(WEXITSTATUS(status), c.replaced ? 0 : 1);
        EXPECT_EQ(dir.read("QUENDRIX.3"), c.replaced ? "Chat" : "Downloading");
        struct stat st{};
        ASSERT_EQ(::stat(path("QUENDRIX.3").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "the permissions stay";
    }
}

// A write takes at most 32,767 bytes a call, the most its result can say;
// a longer text goes into the same new file in pieces and is put in place
// whole at the close.
TEST_F(RuntimeFiles, ALongTextWrittenInPiecesIsPutInPlaceWhole) {
    dir.write("QUENDRIX.1", "OLDTEXT");
    for (std::size_t length : {32767u, 32768u, 65536u, 65541u, 131071u}) {
        const std::string text(length, 'w');
        std::int16_t h = runtime::file_create(path("QUENDRIX.1").c_str(), host::create_writable);
        ASSERT_NE(h, -1);
        for (std::size_t done = 0; done < length;) {
            std::size_t left = length - done;
            auto asked = static_cast<std::uint16_t>(left < 65535 ? left : 65535);
            std::int16_t n = runtime::file_write(h, text.data() + done, asked);
            ASSERT_GT(n, 0);
            EXPECT_LE(n, 32767);
            done += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(runtime::file_close(h), 0);
        EXPECT_EQ(dir.read("QUENDRIX.1").size(), length);
    }
}

// ---- what a reader costs ----------------------------------------------------------

using call = posix_faults::call;

// A read costs as few calls as the file system allows. On a local file
// system a name the directory's listing knows as a regular file costs an
// open, a read and a close, nothing more: its length is what a short read
// found. A name that came after the listing was read costs one fstat at its
// first open, and the listing keeps what it told. On a network file system
// fstat may answer for a newer file renamed over the name (here: a shorter
// one), so there the length is asked of the descriptor itself and the text
// is not cut. A file system the runtime does not know to be local counts as
// a network one.
TEST_F(RuntimeFiles, AReadCostsOpenReadAndCloseAndANetworkFileSystemIsAskedForTheOpenFilesLength) {
    static long f_type;
    const struct {
        const char* what;
        bool network;
        long type;  // statfs's f_type; 0: the test directory's own
        bool came_later;
        int fstats;  // over both rounds (a network one's fstat is the test's own, not counted)
        int seeks;   // per round
    } cases[] = {
        {"local, listed", false, 0, false, 0, 0},
        {"local, came after the listing", false, 0, true, 1, 0},
        {"FUSE", true, FUSE_SUPER_MAGIC, false, 0, 2},
        {"9p", true, V9FS_MAGIC, false, 0, 2},
        {"Ceph", true, CEPH_SUPER_MAGIC, false, 0, 2},
        {"CIFS, sign-extended", true, static_cast<long>(static_cast<std::int32_t>(CIFS_SUPER_MAGIC)), false, 0, 2},
        {"a type nobody knows", true, 0x12345678, false, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir own;
        if (!c.came_later) own.write("QUENDRIX.3", "Reading");
        runtime::forget_file_system_kind();
        posix_faults calls;
        if (c.network) {
            f_type = c.type;
            runtime::posix.fstatfs = [](int, struct ::statfs* fs) {
                *fs = {};
                fs->f_type = f_type;
                return 0;
            };
            runtime::posix.fstat = [](int fd, struct ::stat* st) {
                int r = runtime::system_posix_calls.fstat(fd, st);
                st->st_size = 4;  // the length of "Chat", renamed over the name meanwhile
                return r;
            };
        }
        EXPECT_EQ(runtime::file_access(own.file("kemblaro.1").c_str(), 0), -1);  // the listing is read
        if (c.came_later) {
            own.write("QUENDRIX.3", "Reading");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the kernel's events are taken
        }
        int before[posix_faults_detail::call_count];
        for (int k = 0; k < posix_faults_detail::call_count; ++k) before[k] = calls.uses(call(k));
        const auto uses = [&](call k) { return calls.uses(k) - before[k]; };
        int all_before = calls.all_uses();
        for (int round = 0; round < 2; ++round) {
            std::int16_t h = runtime::file_open(own.file("QUENDRIX.3").c_str(), host::open_shared_read);
            ASSERT_NE(h, -1);
            EXPECT_EQ(runtime::file_length(h), 7);
            char area[100];
            EXPECT_EQ(runtime::file_read(h, area, 7), 7);
            EXPECT_EQ(std::string(area, 7), "Reading");
            EXPECT_EQ(runtime::file_read(h, area, 100), 0) << "the end, known without another read";
            EXPECT_EQ(runtime::file_close(h), 0);
        }
        EXPECT_EQ(uses(call::open), 2);
        EXPECT_EQ(uses(call::close), 2);
        EXPECT_EQ(uses(call::fstat), c.fstats);
        EXPECT_EQ(uses(call::lseek), 2 * c.seeks);
        if (!c.network) {
            EXPECT_EQ(uses(call::read), 2);
            // Met again, the file just written is not kept: it is read again
            // after a status (a name that came later is met again only now).
            EXPECT_EQ(uses(call::lstat), c.came_later ? 0 : 1);
            EXPECT_EQ(calls.all_uses() - all_before, 2 * 3 + (c.came_later ? 0 : 1) + c.fstats + (c.came_later ? 1 : 0))
                << "open, read, close; a new name's fstat and its device's kind once";
        } else {
            EXPECT_EQ(uses(call::lstat), 0) << "nothing is kept on a network file system";
        }
    }
    runtime::forget_file_system_kind();
}

// A small file read again unchanged is served from its kept text at the
// cost of one status call; every kind of change is read at the next open,
// and a file changed within the last second is read afresh each time.
TEST_F(RuntimeFiles, AnUnchangedSmallFileIsServedFromItsKeptTextUntilItChanges) {
    temp_dir own;
    own.write("QUENDRIX.3", "Reading");
    EXPECT_EQ(runtime::file_access(own.file("kemblaro.1").c_str(), 0), -1);  // the listing is read
    const auto read_once = [&] {
        std::int16_t h = runtime::file_open(own.file("QUENDRIX.3").c_str(), host::open_shared_read);
        if (h == -1) return std::string("(did not open)");
        char area[100];
        const std::int32_t length = runtime::file_length(h);
        const std::int16_t n = runtime::file_read(h, area, sizeof area);
        runtime::file_close(h);
        if (n < 0 || length != n) return std::string("(length ") + std::to_string(length) + ")";
        return std::string(area, static_cast<std::size_t>(n));
    };
    posix_faults calls;
    const auto opens_of = [&](auto&& step) {
        const int before = calls.uses(call::open);
        step();
        return calls.uses(call::open) - before;
    };
    EXPECT_EQ(read_once(), "Reading");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // settled: older than a second
    EXPECT_EQ(read_once(), "Reading");  // read and kept
    const int lstats = calls.uses(call::lstat);
    EXPECT_EQ(opens_of([&] { EXPECT_EQ(read_once(), "Reading"); }), 0) << "served from the kept text";
    EXPECT_EQ(calls.uses(call::lstat) - lstats, 1);

    const struct {
        const char* what;
        std::function<void()> change;
        std::string text;
    } changes[] = {
        {"written in place, the same length", [&] { own.write("QUENDRIX.3", "Posting"); }, "Posting"},
        {"renamed over, the same length",
         [&] {
             own.write(".QUENDRIX.3.new", "Voting!");
             std::filesystem::rename(own.file(".QUENDRIX.3.new"), own.file("QUENDRIX.3"));
         },
         "Voting!"},
        {"written longer", [&] { own.write("QUENDRIX.3", "Reading the news"); }, "Reading the news"},
        {"emptied", [&] { own.write("QUENDRIX.3", ""); }, ""},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_EQ(read_once(), c.text) << "at once";
        EXPECT_EQ(read_once(), c.text) << "again within the second";
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // A name the directory's events brought anew is first asked its
        // kind, then met again and kept.
        EXPECT_EQ(read_once(), c.text);
        EXPECT_EQ(read_once(), c.text) << "read and kept";
        EXPECT_EQ(opens_of([&] { EXPECT_EQ(read_once(), c.text); }), 0) << "served from the kept text";
    }
    // Removed: not served from what was kept.
    std::filesystem::remove(own.file("QUENDRIX.3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the kernel's events are taken
    EXPECT_EQ(runtime::file_open(own.file("QUENDRIX.3").c_str(), host::open_shared_read), -1);
}

// A viewer opens every caller's activity file each cycle. Once the
// directory's listing is kept by the kernel's events, a name it lacks is not
// opened at all; one that then comes is opened.
TEST_F(RuntimeFiles, AMissingFileCostsNoOpenOnceTheListingIsKept) {
    dir.write("ONLINE.PRO", "records");
    EXPECT_EQ(read_through_open("kemblaro.1"), "<no open>") << "the listing is read once";
    {
        posix_faults calls;
        for (int n = 1; n <= 300; ++n)
            EXPECT_EQ(runtime::file_open(path("kemblaro." + std::to_string(n)).c_str(), host::open_shared_read), -1);
        EXPECT_LE(calls.all_uses(), 1) << "no open, and at most one look at the directory";
    }
    dir.write("kemblaro.7", "Backup");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the kernel's events are taken
    EXPECT_EQ(read_through_open("kemblaro.7"), "Backup");
}

// A viewer asks for every node's sysop file each cycle, and most are not
// there. Once the directory's listing has settled, a name it lacks costs no
// call beyond one look at the directory a second; a file that then comes
// changes the directory and is found at the next look.
TEST_F(RuntimeFiles, AMissingSysopFileCostsNoCallOnceTheListingSettled) {
    dir.write("ONLINE.PRO", "records");
    EXPECT_EQ(runtime::file_access(path("kemblaro.1").c_str(), 0), -1);
    // A listing read within two seconds of the directory's last change is
    // read once more before it is trusted with a name it lacks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(runtime::file_access(path("kemblaro.1").c_str(), 0), -1);
    {
        posix_faults calls;
        for (int n = 1; n <= 300; ++n) EXPECT_EQ(runtime::file_access(path("kemblaro." + std::to_string(n)).c_str(), 0), -1);
        EXPECT_LE(calls.all_uses(), 1) << "at most one look at the directory";
    }
    dir.write("kemblaro.5", "Editing Menus");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the once-a-second look
    EXPECT_EQ(runtime::file_access(path("kemblaro.5").c_str(), 0), 0);
    EXPECT_EQ(runtime::file_access(path("KEMBLARO.5").c_str(), 0), 0);
    EXPECT_EQ(runtime::file_access(path("kemblaro.6").c_str(), 0), -1);
}

// A directory's times are coarse: a file made within the tick of the change
// before it leaves them as they were. So a name missing from a listing is
// trusted only when the listing is of a local file system, whose kernel
// tells of every name that comes; otherwise the name is looked for.
// Here the directory's times are held still while the file comes, as a
// coarse clock would show them.
TEST_F(RuntimeFiles, ANameMissingFromAnUntrustedListingIsStillLookedFor) {
    static std::string held_dir;
    static struct timespec held_time;
    static long f_type;
    const struct {
        const char* what;
        long type;                  // the directory's file system
        std::chrono::seconds age;   // how long before now the directory last changed
    } cases[] = {
        // A local listing follows the kernel's events, not the times: the
        // file is found once they are taken, at most a tenth of a second on.
        {"a local listing, its directory's times standing still", EXT4_SUPER_MAGIC, std::chrono::seconds(0)},
        {"a settled listing of 9p", V9FS_MAGIC, std::chrono::seconds(60)},
        {"a settled listing of Ceph", CEPH_SUPER_MAGIC, std::chrono::seconds(60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir d;
        d.write("ONLINE.PRO", "records");
        held_dir = d.path;
        ::clock_gettime(CLOCK_REALTIME, &held_time);
        held_time.tv_sec -= static_cast<time_t>(c.age.count());
        f_type = c.type;
        posix_faults calls;
        runtime::posix.stat = [](const char* p, struct ::stat* st) {
            int r = runtime::system_posix_calls.stat(p, st);
            if (r == 0 && held_dir == p) st->st_mtim = st->st_ctim = held_time;
            return r;
        };
        runtime::posix.fstatfs = [](int fd, struct ::statfs* fs) {
            int r = runtime::system_posix_calls.fstatfs(fd, fs);
            fs->f_type = f_type;
            return r;
        };
        const std::string sysop = d.file("kemblaro.1");
        EXPECT_EQ(runtime::file_access(sysop.c_str(), 0), -1);
        d.write("kemblaro.1", "Backups");
        if (c.type == EXT4_SUPER_MAGIC) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(runtime::file_access(sysop.c_str(), 0), 0) << "the file made after the listing is found";
    }
}

TEST_F(RuntimeFiles, RecordsAreServedFromLargeBlocks) {
    std::string records;
    for (int k = 1; k <= 999; ++k) records += std::string(63, static_cast<char>('A' + k % 26)) + '\n';
    dir.write("ONLINE.PRO", records);
    posix_faults calls;
    std::int16_t h = runtime::file_open(path("ONLINE.PRO").c_str(), host::open_shared_read);
    ASSERT_NE(h, -1);
    std::string got;
    char record[64];
    std::int16_t n;
    while ((n = runtime::file_read(h, record, sizeof record)) == 64) got.append(record, 64);
    EXPECT_EQ(n, 0);
    runtime::file_close(h);
    EXPECT_EQ(got, records);
    EXPECT_LE(calls.uses(call::read), 2) << "999 records and the end in two reads at most";
}

TEST_F(RuntimeFiles, EveryOpenReadsAfresh) {
    dir.write("ONLINE.PRO", "first");
    EXPECT_EQ(read_through_open("ONLINE.PRO"), "first");
    dir.write("ONLINE.PRO", "second");
    EXPECT_EQ(read_through_open("ONLINE.PRO"), "second");
}

// ---- names in another case ----------------------------------------------------------

TEST_F(RuntimeFiles, NamesAreFoundInAnotherCase) {
    dir.write("ONLINE.PRO", "records");
    dir.write("KEMBLARO.3", "Maintenance");
    EXPECT_EQ(read_through_open("online.pro"), "records");
    EXPECT_EQ(read_through_open("kemblaro.3"), "Maintenance");
    EXPECT_EQ(runtime::file_access(path("Kemblaro.3").c_str(), 0), 0);
    EXPECT_EQ(runtime::resolve_path(path("kemblaro.3")), path("KEMBLARO.3"));
}

TEST_F(RuntimeFiles, TheExactNameComesFirst) {
    dir.write("ABC", "upper");
    dir.write("abc", "lower");
    EXPECT_EQ(read_through_open("abc"), "lower");
    EXPECT_EQ(read_through_open("ABC"), "upper");
}

TEST_F(RuntimeFiles, CreateInAnotherCaseRewritesTheFileThatIsThere) {
    dir.write("QUENDRIX.3", "Downloading");
    ASSERT_TRUE(create_and_write("quendrix.3", "Chat"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"QUENDRIX.3"});
    EXPECT_EQ(dir.read("QUENDRIX.3"), "Chat");
}

TEST_F(RuntimeFiles, RemoveInAnotherCaseRemovesTheFileThatIsThere) {
    dir.write("KEMBLARO.3", "Maintenance");
    EXPECT_EQ(runtime::file_remove(path("kemblaro.3").c_str()), 0);
    EXPECT_TRUE(dir.names().empty());
}

// The listing is looked at again a second after it was last looked at; a
// change is seen from then on.
TEST_F(RuntimeFiles, TheListingIsRenewedWhenTheDirectoryChanges) {
    dir.write("ONLINE.PRO", "records");
    past_the_clock_tick();
    EXPECT_EQ(read_through_open("kemblaro.3"), "<no open>");
    dir.write("KEMBLARO.3", "Maintenance");
    past_the_recheck_interval();
    EXPECT_EQ(read_through_open("kemblaro.3"), "Maintenance") << "a file that came";
    past_the_clock_tick();
    std::filesystem::remove(dir.file("KEMBLARO.3"));
    past_the_recheck_interval();
    EXPECT_EQ(read_through_open("kemblaro.3"), "<no open>") << "a file that went";
    past_the_clock_tick();
    dir.write("Kemblaro.3", "Backup");
    past_the_recheck_interval();
    EXPECT_EQ(read_through_open("kemblaro.3"), "Backup") << "a file that came back in another case";
}

TEST_F(RuntimeFiles, ACycleOverManyMissingFilesReadsTheDirectoryOnce) {
    for (int n = 1; n <= 300; ++n) dir.write("QUENDRIX." + std::to_string(n), "x");
    std::size_t before = runtime::directory_listings_read();
    for (int n = 1; n <= 300; ++n)
        EXPECT_EQ(runtime::file_open(path("kemblaro." + std::to_string(n)).c_str(), host::open_shared_read), -1);
    EXPECT_EQ(runtime::directory_listings_read() - before, 1u);
    // Rewriting files replaces them, which changes the directory: the next
    // cycle reads the listing once more at most, and the one after not again.
    for (int n = 1; n <= 300; ++n) ASSERT_TRUE(create_and_write("QUENDRIX." + std::to_string(n), "y"));
    for (int round = 0; round < 2; ++round)
        for (int n = 1; n <= 300; ++n)
            EXPECT_EQ(runtime::file_open(path("kemblaro." + std::to_string(n)).c_str(), host::open_shared_read), -1);
    EXPECT_LE(runtime::directory_listings_read() - before, 2u);
}

TEST_F(RuntimeFiles, AListingTakenRightAfterAChangeIsReadOnceMoreLater) {
    // A change within the same timestamp tick as the one before leaves no
    // trace in the directory's times; the listing must catch up all the same.
    dir.write("ONLINE.PRO", "records");
    EXPECT_EQ(read_through_open("kemblaro.3"), "<no open>");
    dir.write("KEMBLARO.3", "Maintenance");
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(read_through_open("kemblaro.3"), "Maintenance");
}

// On a local file system the kept listing follows the kernel's events: a
// name that comes, goes, or is moved in or out is known at the next look
// (events are taken at most every tenth of a second) without the directory
// being read again; only a flood of events the kernel could not keep, or a
// directory that was removed and made anew, has it read again.
TEST_F(RuntimeFiles, TheListingFollowsTheKernelsEventsAndIsReadAgainOnlyWhenTheyAreLost) {
    temp_dir other;  // a directory beside, to move names in and out
    dir.write("ONLINE.PRO", "records");
    EXPECT_EQ(runtime::file_access(path("kemblaro.3").c_str(), 0), -1);
    const std::size_t read_once = runtime::directory_listings_read();
    const auto next_look = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
    const struct {
        const char* what;
        std::function<void()> change;
        int access;  // what file_access of kemblaro.3 says after it
    } steps[] = {
        {"created in another case", [&] { dir.write("KEMBLARO.3", "Backup"); }, 0},
        {"removed", [&] { std::filesystem::remove(dir.file("KEMBLARO.3")); }, -1},
        {"moved in", [&] { other.write("x", "Backup"); std::filesystem::rename(other.file("x"), dir.file("kemblaro.3")); }, 0},
        {"moved out", [&] { std::filesystem::rename(dir.file("kemblaro.3"), other.file("x")); }, -1},
        {"renamed over by a writer", [&] { dir.write(".kemblaro.3.new", "Restore"); std::filesystem::rename(dir.file(".kemblaro.3.new"), dir.file("kemblaro.3")); }, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        next_look();
        EXPECT_EQ(runtime::file_access(path("kemblaro.3").c_str(), 0), step.access);
    }
    EXPECT_EQ(read_through_open("KEMBLARO.3"), "Restore");
    EXPECT_EQ(runtime::directory_listings_read(), read_once) << "the events were enough";

    // More events than the kernel keeps: the listing is read once more.
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (limit_file >> limit && limit > 0 && limit <= 20000) {
        for (long n = 0; n <= limit; ++n) dir.write("f" + std::to_string(n), "");
        dir.write("kemblaro.4", "Maintenance");
        next_look();
        EXPECT_EQ(runtime::file_access(path("kemblaro.4").c_str(), 0), 0) << "found after the overflow";
        EXPECT_EQ(runtime::directory_listings_read(), read_once + 1);
    }
}

TEST_F(RuntimeFiles, ADirectoryRemovedAndMadeAgainIsListedAgain) {
    temp_dir board;
    board.write("ONLINE.PRO", "records");
    EXPECT_EQ(runtime::file_access(board.file("kemblaro.2").c_str(), 0), -1);
    std::filesystem::remove_all(board.path);
    std::filesystem::create_directory(board.path);
    board.write("KEMBLARO.2", "Backup");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(runtime::file_access(board.file("kemblaro.2").c_str(), 0), 0);
    std::int16_t h = runtime::file_open(board.file("kemblaro.2").c_str(), host::open_shared_read);
    ASSERT_NE(h, -1);
    char area[16];
    EXPECT_EQ(runtime::file_read(h, area, sizeof area), 6);
    runtime::file_close(h);
}

}  // namespace
