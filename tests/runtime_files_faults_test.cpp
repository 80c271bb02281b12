// SPDX-License-Identifier: MIT
// The real host's file services when the system calls beneath them fail:
// every call of a service made to fail at its Nth use, interrupted, or (a
// write) cut short, in-process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host/host.h"
#include "runtime/files/files.h"
#include "tests/posix_faults.h"
#include "tests/runtime_process.h"

namespace {

using runtime_test::temp_dir;
using call = posix_faults::call;

using runtime_test::open_descriptors;

// What a writer's three calls reported, and whether all went well.
struct write_outcome {
    std::int16_t handle = -1;
    std::int16_t written = -1;
    std::int16_t closed = -1;
    bool all_well(std::size_t length) const {
        return handle != -1 && written == static_cast<std::int16_t>(length) && closed == 0;
    }
};

write_outcome create_write_close(const std::string& path, const std::string& text) {
    write_outcome o;
    o.handle = runtime::file_create(path.c_str(), host::create_writable);
    if (o.handle == -1) return o;
    o.written = runtime::file_write(o.handle, text.data(), static_cast<std::uint16_t>(text.size()));
    o.closed = runtime::file_close(o.handle);
    return o;
}

// What a reader's calls gave: the text, or "" with `well` false when a
// service reported a failure.
struct read_outcome {
    bool well = false;
    std::string text;
};

read_outcome open_read_close(const std::string& path) {
    read_outcome o;
    std::int16_t h = runtime::file_open(path.c_str(), host::open_shared_read);
    if (h == -1) return o;
    std::int32_t length = runtime::file_length(h);
    char area[512];
    std::int16_t n = runtime::file_read(h, area, sizeof area);
    std::int16_t closed = runtime::file_close(h);
    o.well = length >= 0 && n >= 0 && closed == 0;
    if (n > 0) o.text.assign(area, static_cast<std::size_t>(n));
    return o;
}

struct RuntimeFileFaults : ::testing::Test {
    temp_dir dir;
    std::string path(const std::string& name) const { return dir.file(name); }
};

// ---- interrupted calls and short writes are carried on --------------------------

TEST_F(RuntimeFileFaults, InterruptedCallsAreMadeAgain) {
    const std::string text(300, 'a');
    for (call c : {call::open, call::write, call::read}) {
        SCOPED_TRACE(posix_faults::name(c));
        posix_faults faults;
        faults.fail(c, 1, EINTR);
        EXPECT_TRUE(create_write_close(path("QUENDRIX.1"), text).all_well(text.size()));
        read_outcome r = open_read_close(path("QUENDRIX.1"));
        EXPECT_TRUE(r.well);
        EXPECT_EQ(r.text, text);
    }
}

TEST_F(RuntimeFileFaults, ShortWritesAreCarriedOnToTheWholeText) {
    const std::string text = "Downloading the big archive file";
    posix_faults faults;
    faults.short_write(1, 5);
    faults.short_write(2, 1);
    EXPECT_TRUE(create_write_close(path("QUENDRIX.1"), text).all_well(text.size()));
    EXPECT_EQ(dir.read("QUENDRIX.1"), text);
    EXPECT_GE(faults.uses(call::write), 3);
}

// ---- every call failing at every use -------------------------------------------------

// Each call a reader makes, failing at each of its uses in a clean run: the
// reader is told of the failure or gets the whole text, and no descriptor
// is left open.
TEST_F(RuntimeFileFaults, AReaderIsToldOfEveryFailureAndLeaksNothing) {
    dir.write("ONLINE.PRO", "records of the callers");
    for (bool other_case : {false, true}) {
        const std::string name = other_case ? "online.pro" : "ONLINE.PRO";
        int clean_uses[posix_faults_detail::call_count] = {};
        {
            posix_faults counting;
            ASSERT_EQ(open_read_close(path(name)).text, "records of the callers");
            for (int c = 0; c < posix_faults_detail::call_count; ++c) clean_uses[c] = counting.uses(call(c));
        }
        for (int c = 0; c < posix_faults_detail::call_count; ++c) {
            for (int nth = 1; nth <= clean_uses[c]; ++nth) {
                SCOPED_TRACE(name + ": " + posix_faults::name(call(c)) + " fails at use " + std::to_string(nth));
                int before = open_descriptors();
                read_outcome r;
                {
                    posix_faults faults;
                    faults.fail(call(c), nth, EIO);
                    r = open_read_close(path(name));
                }
                if (r.well) {
                    EXPECT_EQ(r.text, "records of the callers");
                }
                EXPECT_EQ(open_descriptors(), before);
            }
        }
    }
}

// A directory listing that could not be read whole is not kept: the next
// lookup reads it again and finds the file.
TEST_F(RuntimeFileFaults, AListingThatFailedIsReadAgain) {
    for (call c : {call::opendir, call::readdir}) {
        SCOPED_TRACE(posix_faults::name(c));
        temp_dir fresh;  // a directory never listed before
        fresh.write("ONLINE.PRO", "records");
        {
            // Every reading of the listing fails while the file is asked for.
            posix_faults faults;
            for (int nth = 1; nth <= 8; ++nth) faults.fail(c, nth, EIO);
            EXPECT_FALSE(open_read_close(fresh.file("online.pro")).well);
        }
        read_outcome r = open_read_close(fresh.file("online.pro"));
        EXPECT_TRUE(r.well);
        EXPECT_EQ(r.text, "records");
    }
}

// Each call a writer makes, failing at each of its uses in a clean run (a
// full disk for the writes, an I/O error for the rest): the writer is told
// of the failure and the old text stays whole (or no file appears), or all
// went well and the new text is there whole. Nothing is left beside it.
TEST_F(RuntimeFileFaults, AFailingWriterSaysSoAndLeavesTheOldTextWhole) {
    const std::string text(3000, 'n');
    for (bool existing : {true, false}) {
        auto start_over = [&] {
            std::filesystem::remove(path("QUENDRIX.1"));
            if (existing) dir.write("QUENDRIX.1", "OLDTEXT");
        };
        int clean_uses[posix_faults_detail::call_count] = {};
        {
            start_over();
            posix_faults counting;
            ASSERT_TRUE(create_write_close(path("QUENDRIX.1"), text).all_well(text.size()));
            for (int c = 0; c < posix_faults_detail::call_count; ++c) clean_uses[c] = counting.uses(call(c));
        }
        for (int c = 0; c < posix_faults_detail::call_count; ++c) {
            for (int nth = 1; nth <= clean_uses[c]; ++nth) {
                SCOPED_TRACE(std::string(existing ? "over a file: " : "a new file: ") + posix_faults::name(call(c)) +
                             " fails at use " + std::to_string(nth));
                start_over();
                int before = open_descriptors();
                write_outcome o;
                {
                    posix_faults faults;
                    faults.fail(call(c), nth, call(c) == call::write ? ENOSPC : EIO);
                    o = create_write_close(path("QUENDRIX.1"), text);
                }
                if (o.all_well(text.size())) {
                    EXPECT_EQ(dir.read("QUENDRIX.1"), text);
                } else if (existing) {
                    EXPECT_EQ(dir.read("QUENDRIX.1"), "OLDTEXT");
                } else {
                    EXPECT_FALSE(dir.exists("QUENDRIX.1"));
                }
                EXPECT_LE(dir.names().size(), 1u) << "nothing left beside the node's file";
                EXPECT_EQ(open_descriptors(), before);
            }
        }
    }
}

TEST_F(RuntimeFileFaults, AFullDiskIsReportedByTheWriteAndTheClose) {
    dir.write("QUENDRIX.1", "OLDTEXT");
    posix_faults faults;
    faults.fail(call::write, 1, ENOSPC);
    std::int16_t h = runtime::file_create(path("QUENDRIX.1").c_str(), host::create_writable);
    ASSERT_NE(h, -1);
    EXPECT_EQ(runtime::file_write(h, "NEWTEXT", 7), -1);
    EXPECT_EQ(runtime::file_close(h), -1);
    EXPECT_EQ(dir.read("QUENDRIX.1"), "OLDTEXT");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"QUENDRIX.1"});
}

TEST_F(RuntimeFileFaults, ADiskThatFillsHalfWayIsReportedAsAShortWrite) {
    dir.write("QUENDRIX.1", "OLDTEXT");
    posix_faults faults;
    faults.short_write(1, 3);
    faults.fail(call::write, 2, ENOSPC);
    std::int16_t h = runtime::file_create(path("QUENDRIX.1").c_str(), host::create_writable);
    ASSERT_NE(h, -1);
    EXPECT_EQ(runtime::file_write(h, "NEWTEXT", 7), 3);
    EXPECT_EQ(runtime::file_close(h), -1);
    EXPECT_EQ(dir.read("QUENDRIX.1"), "OLDTEXT");
}

TEST_F(RuntimeFileFaults, AFailingRenameIsReportedByTheClose) {
    dir.write("QUENDRIX.1", "OLDTEXT");
    posix_faults faults;
    faults.fail(call::rename, 1, EIO);
    std::int16_t h = runtime::file_create(path("QUENDRIX.1").c_str(), host::create_writable);
    ASSERT_NE(h, -1);
    EXPECT_EQ(runtime::file_write(h, "NEWTEXT", 7), 7);
    EXPECT_EQ(runtime::file_close(h), -1);
    EXPECT_EQ(dir.read("QUENDRIX.1"), "OLDTEXT");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"QUENDRIX.1"});
}

// A directory in which no new file can be made beside the name: for the
// errors of a directory that refuses new files the node's own file is
// written in place, keeping its inode; any other error leaves the old text.
TEST_F(RuntimeFileFaults, NoNewFileBesideTheNameWritesTheFileInPlace) {
    struct refusal {
        int error;
        bool in_place;
    };
    for (refusal c : {refusal{EROFS, true}, refusal{EACCES, true}, refusal{EPERM, true}, refusal{EIO, false}}) {
        SCOPED_TRACE(std::strerror(c.error));
        dir.write("QUENDRIX.1", "OLDTEXT, LONGER THAN THE NEW");
        struct stat before{};
        ASSERT_EQ(::stat(path("QUENDRIX.1").c_str(), &before), 0);
        write_outcome o;
        {
            posix_faults faults;
            faults.fail(call::open, 1, c.error);  // the new file beside it
            o = create_write_close(path("QUENDRIX.1"), "NEWTEXT");
        }
        struct stat after{};
        ASSERT_EQ(::stat(path("QUENDRIX.1").c_str(), &after), 0);
        if (c.in_place) {
            EXPECT_TRUE(o.all_well(7));
            EXPECT_EQ(dir.read("QUENDRIX.1"), "NEWTEXT");
            EXPECT_EQ(after.st_ino, before.st_ino);
        } else {
            EXPECT_EQ(o.handle, -1);
            EXPECT_EQ(dir.read("QUENDRIX.1"), "OLDTEXT, LONGER THAN THE NEW");
        }
        EXPECT_EQ(dir.names(), std::vector<std::string>{"QUENDRIX.1"});
    }
}

// Written in place, a write that fails is reported, as a replacement's is.
TEST_F(RuntimeFileFaults, AFailingWriteInPlaceIsReported) {
    dir.write("QUENDRIX.1", "OLDTEXT");
    posix_faults faults;
    faults.fail(call::open, 1, EROFS);
    faults.fail(call::write, 1, ENOSPC);
    std::int16_t h = runtime::file_create(path("QUENDRIX.1").c_str(), host::create_writable);
    ASSERT_NE(h, -1);
    EXPECT_EQ(runtime::file_write(h, "NEWTEXT", 7), -1);
    EXPECT_EQ(runtime::file_close(h), -1);
}

// The calls that make a new text durable, in their order: the text is
// synced before the rename puts it in place (and before the close), so a
// crash never leaves the name on a file whose text was not yet on the disk.
// Written in place, the file is cut to the new length and then synced.
TEST_F(RuntimeFileFaults, ANewTextIsSyncedBeforeItIsPutInPlace) {
    const std::vector<call> durable = {call::open, call::write, call::ftruncate, call::fsync, call::close,
                                       call::rename};
    const struct {
        const char* what;
        bool existing;
        int beside_error;  // the new file beside the name fails so; 0: it is made
        std::vector<std::string> calls;
    } cases[] = {
        {"a new file", false, 0, {"open", "write", "fsync", "close", "rename"}},
        {"over a file", true, 0, {"open", "write", "fsync", "close", "rename"}},
        {"in place", true, EACCES, {"open", "open", "write", "ftruncate", "fsync", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path("QUENDRIX.1"));
        if (c.existing) dir.write("QUENDRIX.1", "OLDTEXT");
        posix_faults faults;
        if (c.beside_error != 0) faults.fail(call::open, 1, c.beside_error);
        ASSERT_TRUE(create_write_close(path("QUENDRIX.1"), "NEWTEXT").all_well(7));
        EXPECT_EQ(faults.sequence_of(durable), c.calls);
        EXPECT_EQ(dir.read("QUENDRIX.1"), "NEWTEXT");
    }
}

// A symbolic link planted at the name between the writer's look at it and
// its open in place is not written through: the open does not follow it.
std::string planted_link_target;
std::string planted_link_name;
TEST_F(RuntimeFileFaults, ALinkPlantedBeforeTheOpenInPlaceIsNotWrittenThrough) {
    temp_dir elsewhere;
    elsewhere.write("target", "NOT YOURS");
    dir.write("QUENDRIX.1", "OLDTEXT");
    planted_link_target = elsewhere.file("target");
    planted_link_name = path("QUENDRIX.1");
    write_outcome o;
    {
        posix_faults faults;
        faults.fail(call::open, 1, EACCES);  // no new file beside it: written in place
        runtime::posix.open = [](const char* p, int flags, mode_t mode) {
            if (planted_link_name == p && (flags & O_CREAT) == 0) {
                ::unlink(p);
                if (::symlink(planted_link_target.c_str(), p) != 0) return -1;
            }
            return posix_faults_detail::counting.open(p, flags, mode);
        };
        o = create_write_close(path("QUENDRIX.1"), "NEWTEXT");
    }
    EXPECT_EQ(o.handle, -1);
    EXPECT_EQ(elsewhere.read("target"), "NOT YOURS");
    struct stat st{};
    EXPECT_TRUE(::lstat(path("QUENDRIX.1").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
}

// Written in place where the file system cannot set room aside: a text no
// longer than the old one still goes over it; a longer one is refused
// before a byte of the old text is touched.
TEST_F(RuntimeFileFaults, WrittenInPlaceWithoutRoomSetAsideOnlyWhatFitsGoesIn) {
    const struct {
        const char* text;
        const char* after;
        bool written;
    } cases[] = {{"NEW", "NEW", true}, {"SAMELEN", "SAMELEN", true}, {"A LONGER TEXT", "OLDTEXT", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dir.write("QUENDRIX.1", "OLDTEXT");
        write_outcome o;
        {
            posix_faults faults;
            faults.fail(call::open, 1, EROFS);  // no new file beside it
            faults.fail(call::fallocate, 1, EOPNOTSUPP);
            o = create_write_close(path("QUENDRIX.1"), c.text);
        }
        EXPECT_EQ(o.all_well(std::strlen(c.text)), c.written);
        EXPECT_EQ(dir.read("QUENDRIX.1"), c.after);
    }
}

}  // namespace
