// SPDX-License-Identifier: MIT
// The host's files of the demo system (see system_files.h).
#include "tools/demo_simulator/system_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace demo {

namespace {

std::string failure(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Writes all of `data` to `fd`, going on after interrupted or short writes.
bool write_all(int fd, const char* data, std::size_t size, off_t at) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // After a short write the rest follows on: if 60 of 100 bytes were written at 0, the next
        // call writes 40 at 60.
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

}  // namespace

bool holds_a_system(const std::string& dir, std::string& which) {
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(listing)) {
        // Case is ignored because file names on this system are case-sensitive, and a "config.pro"
        // counts as a system too. `which` gets the name as the directory spells it.
        if (strcasecmp(entry->d_name, sysfiles::config_pro::file_name) == 0 ||
            strcasecmp(entry->d_name, sysfiles::online_pro::file_name) == 0) {
            which = entry->d_name;
            found = true;
            break;
        }
    }
    closedir(listing);
    return found;
}

bool write_config(const std::string& dir, int node_count, std::string& error) {
    std::array<char, sysfiles::config_pro::record_size> config{};
    // The count is stored low byte first in two bytes: 8 gives 08 00, and 300 gives 2C 01.
    config[node_count_offset] = static_cast<char>(node_count & 0xFF);
    config[node_count_offset + 1] = static_cast<char>((node_count >> 8) & 0xFF);
    const std::string path = dir + sysfiles::config_pro::file_name;
    // O_EXCL makes this fail if the file has appeared since holds_a_system() looked, so an
    // existing one is never overwritten.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = failure("cannot create", path);
        return false;
    }
    bool written = write_all(fd, config.data(), config.size(), 0);
    if (!written) error = failure("cannot write", path);
    // close() can report a write error that came late, so it counts as a failure, but it does not
    // replace an earlier message.
    if (close(fd) != 0 && written) {
        error = failure("cannot write", path);
        written = false;
    }
    return written;
}

online_record make_record(const char* name, const char* city) {
    online_record record{};
    std::size_t n = std::strlen(name);
    // At most name_field - 1 bytes are copied, so the last byte of the field stays 0 and ends the
    // text. A name of exactly name_field characters loses its last one.
    std::memcpy(record.data(), name, n < name_field ? n : name_field - 1);
    std::size_t c = std::strlen(city);
    std::memcpy(record.data() + city_offset, city, c < city_field ? c : city_field - 1);
    return record;
}

bool create_online(const std::string& dir, const std::vector<online_record>& records, std::string& error) {
    const std::string path = dir + sysfiles::online_pro::file_name;
    // The temporary file is in the same directory because rename() replaces a name in one step
    // only within a file system.
    std::string temporary = dir + "ONLINE.XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = failure("cannot create a file in", dir);
        return false;
    }
    // mkostemp() makes the file readable by its owner alone; this gives it the same mode as
    // CONFIG.PRO.
    bool written = fchmod(fd, 0644) == 0;
    for (std::size_t i = 0; written && i < records.size(); ++i)
        written = write_all(fd, records[i].data(), record_size, static_cast<off_t>(i * record_size));
    if (!written) error = failure("cannot write", temporary);
    if (close(fd) != 0 && written) {
        error = failure("cannot write", temporary);
        written = false;
    }
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        error = failure("cannot create", path);
        written = false;
    }
    // After a failure the temporary file is still there under its own name, also when only the
    // rename failed.
    if (!written) unlink(temporary.c_str());
    return written;
}

bool write_online_record(const std::string& dir, int node, const online_record& record, std::string& error) {
    const std::string path = dir + sysfiles::online_pro::file_name;
    // No O_CREAT: when the file has gone, the system directory is being
    // taken down and nothing is made anew in it.
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = failure("cannot open", path);
        return false;
    }
    // Nodes count from 1 and records from 0: node 1 is at offset 0 and node 3 at twice
    // record_size.
    bool written = write_all(fd, record.data(), record_size, static_cast<off_t>(node - 1) * static_cast<off_t>(record_size));
    if (!written) error = failure("cannot write", path);
    close(fd);
    return written;
}

std::string sysop_file_name(int node) { return sysfiles::node_file_name(sysfiles::sysop_file::base_name, node); }

sysop_file create_sysop_file(const std::string& dir, int node, const char* text, std::string& error) {
    const std::string path = dir + sysop_file_name(node);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Not treated as an error, so `error` stays unset and the caller makes its own message.
        if (errno == EEXIST) return sysop_file::taken;
        error = failure("cannot create", path);
        return sysop_file::failed;
    }
    bool written = write_all(fd, text, std::strlen(text), 0);
    if (!written) error = failure("cannot write", path);
    close(fd);
    // This call created the file, so it may remove it; left in place, it would make the next
    // attempt return `taken`.
    if (!written) {
        unlink(path.c_str());
        return sysop_file::failed;
    }
    return sysop_file::created;
}

bool remove_sysop_file(const std::string& dir, int node, std::string& error) {
    const std::string path = dir + sysop_file_name(node);
    // A file that has already gone counts as removed, since the result is the same.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = failure("cannot remove", path);
        return false;
    }
    return true;
}

}  // namespace demo
