// libbenchalloc.so: counts the heap calls of a process (LD_PRELOAD).
//
// malloc, calloc, realloc, free, posix_memalign, aligned_alloc, memalign,
// valloc and pvalloc are counted and passed on to the C library's own
// functions (__libc_malloc and friends, so no dlsym is needed and the counter
// works before the dynamic linker is done). The first 4096 calls that
// allocate are also logged with the monotonic time in ns, the size and the
// caller's address, so a driver that knows when start-up ended can tell which
// came after. At exit the counts and the log go to the file named by
// BENCHALLOC_OUT:
//   counts malloc=M calloc=C realloc=R free=F memalign=A
//   alloc NS KIND SIZE OBJECT+OFFSET
// No signal handler is installed: a signal would end the server's select().
// It goes beside libfakedmx.so: LD_PRELOAD="libfakedmx.so libbenchalloc.so".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

enum Kind { k_malloc, k_calloc, k_realloc, k_free, k_memalign, k_kinds };
const char *const kind_name[k_kinds] = {"malloc", "calloc", "realloc", "free", "memalign"};

std::atomic<uint64_t> counts[k_kinds];

struct Event {
    uint64_t ns;
    size_t size;
    void *caller;
    int kind;
};
constexpr int kLog = 4096;
Event events[kLog];
std::atomic<int> logged{0};

// Counts a call of kind; logs its time, size and caller while the log has room.
void note(Kind kind, size_t size, void *caller)
{
    counts[kind].fetch_add(1, std::memory_order_relaxed);
    if (kind == k_free)
        return;
    int i = logged.fetch_add(1, std::memory_order_relaxed);
    if (i >= kLog)
        return;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    events[i] = {(uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec, size, caller, kind};
}

// Writes the line of the counts to fd.
void write_counts(int fd)
{
    char line[512];
    int n = snprintf(line, sizeof line, "counts malloc=%llu calloc=%llu realloc=%llu free=%llu memalign=%llu\n",
                     (unsigned long long)counts[k_malloc].load(), (unsigned long long)counts[k_calloc].load(),
                     (unsigned long long)counts[k_realloc].load(), (unsigned long long)counts[k_free].load(),
                     (unsigned long long)counts[k_memalign].load());
    ssize_t w = write(fd, line, n);
    (void)w;
}

// Writes the line of one logged call to fd: its time, kind and size, and
// the caller as an offset into the object that holds it.
void write_event(int fd, const Event &e)
{
    char line[512];
    Dl_info info;
    const char *obj = "?";
    uintptr_t off = (uintptr_t)e.caller;
    if (dladdr(e.caller, &info) && info.dli_fname) {
        obj = info.dli_fname;
        off -= (uintptr_t)info.dli_fbase;
    }
    int n = snprintf(line, sizeof line, "alloc %llu %s %zu %s+0x%lx\n", (unsigned long long)e.ns, kind_name[e.kind],
                     e.size, obj, (unsigned long)off);
    if (n > 0) {
        ssize_t w = write(fd, line, n < (int)sizeof line ? n : (int)sizeof line - 1);
        (void)w;
    }
}

// At exit: the counts and the log to the file BENCHALLOC_OUT names, if any.
__attribute__((destructor)) void dump()
{
    const char *path = getenv("BENCHALLOC_OUT");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    write_counts(fd);
    const int total = logged.load() < kLog ? logged.load() : kLog;
    for (int i = 0; i < total; i++)
        write_event(fd, events[i]);
    close(fd);
}

}  // namespace

// The C library's heap calls, each counted and passed on.
extern "C" {

void *malloc(size_t size)
{
    note(k_malloc, size, __builtin_return_address(0));
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    note(k_calloc, count * size, __builtin_return_address(0));
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size)
{
    note(k_realloc, size, __builtin_return_address(0));
    return __libc_realloc(p, size);
}

void free(void *p)
{
    if (p)
        note(k_free, 0, nullptr);
    __libc_free(p);
}

void *memalign(size_t align, size_t size)
{
    note(k_memalign, size, __builtin_return_address(0));
    return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size)
{
    note(k_memalign, size, __builtin_return_address(0));
    return __libc_memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size)
{
    note(k_memalign, size, __builtin_return_address(0));
    void *p = __libc_memalign(align, size);
    if (!p)
        return 12;  // ENOMEM
    *out = p;
    return 0;
}

void *valloc(size_t size)
{
    note(k_memalign, size, __builtin_return_address(0));
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void *pvalloc(size_t size)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    note(k_memalign, size, __builtin_return_address(0));
    return __libc_memalign(page, (size + page - 1) / page * page);
}
}
