// SPDX-License-Identifier: MIT
#include "runtime/files/file_system_kind.h"

#include <linux/magic.h>
#include <sys/statfs.h>

namespace runtime {

namespace {

// Two common local file systems have no name in <linux/magic.h>.
constexpr unsigned long ZFS_SUPER_MAGIC = 0x2FC12FC1;
constexpr unsigned long JFS_SUPER_MAGIC = 0x3153464A;

constexpr auto local = file_system_kind::local;
constexpr auto network = file_system_kind::network;

struct file_system_type {
    unsigned long magic;  // statfs's f_type
    const char* name;
    file_system_kind kind;
};

// Every type known, local ones and network ones.
constexpr file_system_type known_file_system_types[] = {
    {EXT4_SUPER_MAGIC, "ext2/ext3/ext4", local},
    {TMPFS_MAGIC, "tmpfs", local},
    {RAMFS_MAGIC, "ramfs", local},
    {XFS_SUPER_MAGIC, "xfs", local},
    {BTRFS_SUPER_MAGIC, "btrfs", local},
    {F2FS_SUPER_MAGIC, "f2fs", local},
    {ZFS_SUPER_MAGIC, "zfs", local},
    {JFS_SUPER_MAGIC, "jfs", local},
    {REISERFS_SUPER_MAGIC, "reiserfs", local},
    {OVERLAYFS_SUPER_MAGIC, "overlayfs", local},
    {MSDOS_SUPER_MAGIC, "vfat", local},
    {EXFAT_SUPER_MAGIC, "exfat", local},
    {FUSE_SUPER_MAGIC, "fuse", network},
    {NFS_SUPER_MAGIC, "nfs", network},
    {SMB_SUPER_MAGIC, "smb", network},
    {CIFS_SUPER_MAGIC, "cifs", network},
    {SMB2_SUPER_MAGIC, "smb2", network},
    {V9FS_MAGIC, "9p", network},
    {CEPH_SUPER_MAGIC, "ceph", network},
    {AFS_SUPER_MAGIC, "afs", network},
    {AFS_FS_MAGIC, "afs", network},
    {CODA_SUPER_MAGIC, "coda", network},
};

}  // namespace

file_system_kind kind_of_file_system(unsigned long f_type) {
    // statfs's f_type is a signed word: a magic number with its top bit set
    // (CIFS, SMB2) may come sign-extended; only the low 32 bits name the type.
    const unsigned long type = f_type & 0xFFFFFFFFul;
    for (const file_system_type& t : known_file_system_types)
        if (t.magic == type) return t.kind;
    return network;
}

file_system_kind kind_of_file_system_at(const char* path) {
    struct statfs fs{};
    if (::statfs(path, &fs) != 0) return network;
    return kind_of_file_system(static_cast<unsigned long>(fs.f_type));
}

}  // namespace runtime
