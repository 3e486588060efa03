// Fails chosen file calls on chosen paths with a chosen errno, or stalls them
// until the process is killed, so that tests reach what a failing disk does
// (EIO on a write, on a close, ENOSPC on a sync) and kill -9 at an exact
// moment. Linked into a test program (which exports these calls, so that the
// libraries it loads call them too), or preloaded into the real server.
//
// A rule matches a call by name and a path that contains its part; it lets
// skip matching calls pass, then fails count of them (-1: all). A stall writes
// its marker file and waits for ever. Linked in, a test sets its rules through
// the functions of failing_calls.h; preloaded, the library reads them as it
// loads from
//   PW_FAILING_CALLS         rules, ';' between them: "call,path part,errno,skip,count"
//                            or "call,path part,stall,skip,marker file" (errno a
//                            number or EIO, ENOSPC, EACCES, EROFS)
//   PW_FAILING_CALLS_SWITCH  a file: the rules fail calls only while it exists,
//                            so that a test turns the fault on and off from outside
//
// Calls: open (open, open64, openat, creat, mkostemps, fopen), write (write,
// writev, pwrite), pwrite (pwrite alone), fsync (fsync, fdatasync), close,
// rename, unlink, ftruncate. The path of a descriptor is read from /proc/self/fd.
#include "tests/support/failing_calls.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

struct rule {
    char call[16];
    char path[512];
    char marker[512];
    int error;  // 0: stall
    int skip;
    int count;
    int hits;
};

constexpr int k_rules = 16;
rule g_rules[k_rules];
int g_rule_count = 0;
char g_switch[512];
std::atomic<int> g_active{0};
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using write_fn = ssize_t (*)(int, const void*, size_t);
using writev_fn = ssize_t (*)(int, const struct iovec*, int);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
using fd_fn = int (*)(int);
using rename_fn = int (*)(const char*, const char*);
using renameat_fn = int (*)(int, const char*, int, const char*);
using unlink_fn = int (*)(const char*);
using unlinkat_fn = int (*)(int, const char*, int);
using ftruncate_fn = int (*)(int, off_t);
using mkostemps_fn = int (*)(char*, int, int);
using fopen_fn = FILE* (*)(const char*, const char*);

void stall(const char* marker) {
    static const open_fn real_open = real<open_fn>("open");
    static const fd_fn real_close = real<fd_fn>("close");
    int fd = real_open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) real_close(fd);
    for (;;) ::pause();
}

// A "write" rule takes the positioned writes with it.
bool rule_takes(const rule& r, const char* call) {
    return strcmp(r.call, call) == 0 || (strcmp(call, "pwrite") == 0 && strcmp(r.call, "write") == 0);
}

// 0: let the call go; else the errno it fails with. Stalls do not return.
int check(const char* call, const char* path) {
    if (g_active.load(std::memory_order_relaxed) == 0 || !path) return 0;
    int error = 0;
    const char* marker = nullptr;
    const int saved = errno;
    pthread_mutex_lock(&g_lock);
    if (!g_switch[0] || access(g_switch, F_OK) == 0) {
        for (int i = 0; i < g_rule_count; ++i) {
            rule& r = g_rules[i];
            if (!rule_takes(r, call) || !strstr(path, r.path)) continue;
            if (r.skip > 0) {
                --r.skip;
                continue;
            }
            if (r.count == 0) continue;
            if (r.count > 0) --r.count;
            ++r.hits;
            if (r.error == 0)
                marker = r.marker;
            else
                error = r.error;
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);
    errno = saved;
    if (marker) stall(marker);
    return error;
}

int check_fd(const char* call, int fd) {
    if (g_active.load(std::memory_order_relaxed) == 0 || fd < 0) return 0;
    char link[64], path[1024];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int saved = errno;
    ssize_t n = readlink(link, path, sizeof path - 1);
    errno = saved;
    if (n <= 0) return 0;
    path[n] = '\0';
    return check(call, path);
}

bool add_rule(const char* call, const char* path, int error, int skip, int count, const char* marker) {
    pthread_mutex_lock(&g_lock);
    bool ok = g_rule_count < k_rules;
    if (ok) {
        rule& r = g_rules[g_rule_count++];
        memset(&r, 0, sizeof r);
        snprintf(r.call, sizeof r.call, "%s", call);
        snprintf(r.path, sizeof r.path, "%s", path);
        snprintf(r.marker, sizeof r.marker, "%s", marker ? marker : "");
        r.error = error;
        r.skip = skip;
        r.count = count;
        g_active.store(g_rule_count);
    }
    pthread_mutex_unlock(&g_lock);
    return ok;
}

int errno_named(const char* s) {
    if (strcmp(s, "EIO") == 0) return EIO;
    if (strcmp(s, "ENOSPC") == 0) return ENOSPC;
    if (strcmp(s, "EACCES") == 0) return EACCES;
    if (strcmp(s, "EROFS") == 0) return EROFS;
    if (strcmp(s, "stall") == 0) return 0;
    return atoi(s);
}

__attribute__((constructor)) void read_environment() {
    if (const char* sw = getenv("PW_FAILING_CALLS_SWITCH")) snprintf(g_switch, sizeof g_switch, "%s", sw);
    const char* env = getenv("PW_FAILING_CALLS");
    if (!env || !*env) return;
    char* text = strdup(env);
    char* save = nullptr;
    for (char* r = strtok_r(text, ";", &save); r; r = strtok_r(nullptr, ";", &save)) {
        char* fields[5] = {};
        char* fsave = nullptr;
        int n = 0;
        for (char* f = strtok_r(r, ",", &fsave); f && n < 5; f = strtok_r(nullptr, ",", &fsave)) fields[n++] = f;
        if (n < 5) continue;
        int error = errno_named(fields[2]);
        if (error == 0)
            add_rule(fields[0], fields[1], 0, atoi(fields[3]), -1, fields[4]);
        else
            add_rule(fields[0], fields[1], error, atoi(fields[3]), atoi(fields[4]), nullptr);
    }
    free(text);
}

int mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

}  // namespace

namespace failing_calls {

bool fail(const char* call, const char* path_part, int error, int count, int skip) {
    return add_rule(call, path_part, error, skip, count, nullptr);
}

void clear() {
    pthread_mutex_lock(&g_lock);
    g_rule_count = 0;
    g_active.store(0);
    pthread_mutex_unlock(&g_lock);
}

int failed(const char* call) {
    int n = 0;
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < g_rule_count; ++i)
        if (!call || strcmp(g_rules[i].call, call) == 0) n += g_rules[i].hits;
    pthread_mutex_unlock(&g_lock);
    return n;
}

}  // namespace failing_calls

extern "C" {

// The call goes on to the next definition of its name, unless a rule fails it.
#define PASS_ON(error, failed, name, type, ...)     \
    do {                                            \
        static const type next = real<type>(name); \
        if (int e = (error)) {                      \
            errno = e;                              \
            return failed;                          \
        }                                           \
        return next(__VA_ARGS__);                   \
    } while (0)

// The opens' mode, which is there only when the flags ask for one.
#define MODE_AFTER(flags)          \
    va_list ap;                    \
    va_start(ap, flags);           \
    int mode = mode_of(flags, ap); \
    va_end(ap)

int open(const char* path, int flags, ...) {
    MODE_AFTER(flags);
    PASS_ON(check("open", path), -1, "open", open_fn, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_AFTER(flags);
    PASS_ON(check("open", path), -1, "open64", open_fn, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    MODE_AFTER(flags);
    PASS_ON(check("open", path), -1, "openat", openat_fn, dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    MODE_AFTER(flags);
    PASS_ON(check("open", path), -1, "openat64", openat_fn, dir, path, flags, mode);
}

// The C library opens a stream's file inside itself, past the open above.
FILE* fopen(const char* path, const char* mode) {
    PASS_ON(check("open", path), nullptr, "fopen", fopen_fn, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    PASS_ON(check("open", path), nullptr, "fopen64", fopen_fn, path, mode);
}

int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

int mkostemps(char* templ, int suffix_len, int flags) {
    PASS_ON(check("open", templ), -1, "mkostemps", mkostemps_fn, templ, suffix_len, flags);
}

ssize_t write(int fd, const void* data, size_t n) { PASS_ON(check_fd("write", fd), -1, "write", write_fn, fd, data, n); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
    PASS_ON(check_fd("write", fd), -1, "writev", writev_fn, fd, iov, count);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t off) {
    PASS_ON(check_fd("pwrite", fd), -1, "pwrite", pwrite_fn, fd, data, n, off);
}

ssize_t pwrite64(int fd, const void* data, size_t n, off_t off) {
    PASS_ON(check_fd("pwrite", fd), -1, "pwrite64", pwrite_fn, fd, data, n, off);
}

int fsync(int fd) { PASS_ON(check_fd("fsync", fd), -1, "fsync", fd_fn, fd); }

int fdatasync(int fd) { PASS_ON(check_fd("fsync", fd), -1, "fdatasync", fd_fn, fd); }

// As a failing disk does it: the descriptor is closed, and the close says EIO.
int close(int fd) {
    static const fd_fn next = real<fd_fn>("close");
    int e = check_fd("close", fd);
    int r = next(fd);
    if (e) {
        errno = e;
        return -1;
    }
    return r;
}

int ftruncate(int fd, off_t length) { PASS_ON(check_fd("ftruncate", fd), -1, "ftruncate", ftruncate_fn, fd, length); }

int ftruncate64(int fd, off_t length) {
    PASS_ON(check_fd("ftruncate", fd), -1, "ftruncate64", ftruncate_fn, fd, length);
}

// Either name may be the one a rule holds.
int rename(const char* from, const char* to) {
    PASS_ON(check("rename", from) ?: check("rename", to), -1, "rename", rename_fn, from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    PASS_ON(check("rename", from) ?: check("rename", to), -1, "renameat", renameat_fn, from_dir, from, to_dir, to);
}

int unlink(const char* path) { PASS_ON(check("unlink", path), -1, "unlink", unlink_fn, path); }

int unlinkat(int dir, const char* path, int flags) {
    PASS_ON(check("unlink", path), -1, "unlinkat", unlinkat_fn, dir, path, flags);
}

}  // extern "C"
