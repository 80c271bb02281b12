// SPDX-License-Identifier: MIT
// A preloaded library that counts a program's heap allocations, for the
// test that a steady refresh cycle makes none. Every malloc, calloc,
// realloc and aligned allocation (operator new among them) adds one; at
// every poll (the viewer's wait polls its line) the count so far is written
// over the start of the file QUENDRIX_TEST_ALLOCATIONS names, as a decimal
// number in a fixed-width field.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

unsigned long long allocations = 0;
int count_fd = -2;  // -2: not opened yet; -1: no file named

void write_count() {
    if (count_fd == -2) {
        const char* name = std::getenv("QUENDRIX_TEST_ALLOCATIONS");
        count_fd = name == nullptr ? -1 : ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (count_fd < 0) return;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%20llu\n", allocations);
    if (n > 0) {
        ssize_t ignored = ::pwrite(count_fd, text, static_cast<std::size_t>(n), 0);
        (void)ignored;
    }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    ++allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    ++allocations;
    return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
void* memalign(std::size_t alignment, std::size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    ++allocations;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
    ++allocations;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *block = p;
    return 0;
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    using poll_call = int (*)(struct pollfd*, nfds_t, int);
    static poll_call real = reinterpret_cast<poll_call>(::dlsym(RTLD_NEXT, "poll"));
    write_count();
    return real(fds, count, timeout);
}

}  // extern "C"
