// Fails chosen system calls on chosen paths, as a failing disk would: linked
// into a test program (which then exports these functions, so the libraries it
// loads call them), or preloaded into a real server with LD_PRELOAD.
//
// Preloaded, it reads its rule from the environment as it loads:
//   PW_FAIL_PATH    the paths whose calls fail: this prefix (a folder's path
//                   fails the files in it)
//   PW_FAIL_CALLS   which calls: a comma list of write, pwrite, fsync, close,
//                   rename, unlink, ftruncate (fsync takes fdatasync with it,
//                   pwrite pwrite64)
//   PW_FAIL_ERRNO   the error they fail with (a number; EIO when unset)
//   PW_FAIL_SWITCH  a file: the calls fail only while it exists, so that a
//                   test can turn the fault on and off from outside
// Linked in, the program sets the rule with failing_calls_set().
#define _GNU_SOURCE
#include "tests/support/failing_calls.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { k_write = 1, k_pwrite = 2, k_fsync = 4, k_close = 8, k_rename = 16, k_unlink = 32, k_ftruncate = 64 };

static pthread_mutex_t g_rule_lock = PTHREAD_MUTEX_INITIALIZER;
static atomic_int g_calls;  // the calls that may fail; 0: none
static char g_prefix[4096];
static char g_switch[4096];
static int g_errno = EIO;
static atomic_int g_failed;
static atomic_int g_left = -1;  // failures still to come; -1: no end

static int parse_calls(const char* list) {
    static const struct {
        const char* name;
        int bit;
    } names[] = {{"write", k_write}, {"pwrite", k_pwrite},   {"fsync", k_fsync},         {"close", k_close},
                 {"rename", k_rename}, {"unlink", k_unlink}, {"ftruncate", k_ftruncate}};
    int bits = 0;
    if (!list) return 0;
    for (const char* p = list; *p;) {
        size_t n = strcspn(p, ",");
        for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
            if (strlen(names[i].name) == n && strncmp(p, names[i].name, n) == 0) bits |= names[i].bit;
        p += n;
        if (*p == ',') ++p;
    }
    return bits;
}

static void set_rule(const char* prefix, int calls, int err, const char* switch_file) {
    pthread_mutex_lock(&g_rule_lock);
    atomic_store(&g_calls, 0);
    snprintf(g_prefix, sizeof g_prefix, "%s", prefix ? prefix : "");
    snprintf(g_switch, sizeof g_switch, "%s", switch_file ? switch_file : "");
    g_errno = err ? err : EIO;
    atomic_store(&g_left, -1);
    atomic_store(&g_failed, 0);
    atomic_store(&g_calls, g_prefix[0] ? calls : 0);
    pthread_mutex_unlock(&g_rule_lock);
}

__attribute__((constructor)) static void read_environment(void) {
    const char* err = getenv("PW_FAIL_ERRNO");
    set_rule(getenv("PW_FAIL_PATH"), parse_calls(getenv("PW_FAIL_CALLS")), err ? atoi(err) : EIO,
             getenv("PW_FAIL_SWITCH"));
}

void failing_calls_set(const char* prefix, const char* calls, int err) { set_rule(prefix, parse_calls(calls), err, NULL); }

void failing_calls_off(void) { set_rule(NULL, 0, 0, NULL); }

void failing_calls_limit(int times) { atomic_store(&g_left, times); }

int failing_calls_failed(void) { return atomic_load(&g_failed); }

// Whether a call of that kind on path fails now; sets errno when it does.
static int fails(int call, const char* path) {
    if (!(atomic_load(&g_calls) & call) || !path) return 0;
    pthread_mutex_lock(&g_rule_lock);
    int hit = (atomic_load(&g_calls) & call) && strncmp(path, g_prefix, strlen(g_prefix)) == 0 &&
              (!g_switch[0] || access(g_switch, F_OK) == 0);
    int err = g_errno;
    if (hit && atomic_load(&g_left) == 0) hit = 0;
    if (hit && atomic_load(&g_left) > 0) atomic_fetch_sub(&g_left, 1);
    pthread_mutex_unlock(&g_rule_lock);
    if (!hit) return 0;
    atomic_fetch_add(&g_failed, 1);
    errno = err;
    return 1;
}

static int fd_fails(int call, int fd) {
    if (!(atomic_load(&g_calls) & call)) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    int saved = errno;
    ssize_t n = readlink(link, path, sizeof path - 1);
    errno = saved;
    if (n <= 0) return 0;
    path[n] = '\0';
    return fails(call, path);
}

// The system's own function of that name, looked up once.
#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* data, size_t n) {
    REAL(write);
    return fd_fails(k_write, fd) ? -1 : real_write(fd, data, n);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t off) {
    REAL(pwrite);
    return fd_fails(k_pwrite, fd) ? -1 : real_pwrite(fd, data, n, off);
}

ssize_t pwrite64(int fd, const void* data, size_t n, off64_t off) {
    REAL(pwrite64);
    return fd_fails(k_pwrite, fd) ? -1 : real_pwrite64(fd, data, n, off);
}

int fsync(int fd) {
    REAL(fsync);
    return fd_fails(k_fsync, fd) ? -1 : real_fsync(fd);
}

int fdatasync(int fd) {
    REAL(fdatasync);
    return fd_fails(k_fsync, fd) ? -1 : real_fdatasync(fd);
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    return fd_fails(k_ftruncate, fd) ? -1 : real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    REAL(ftruncate64);
    return fd_fails(k_ftruncate, fd) ? -1 : real_ftruncate64(fd, length);
}

// The descriptor is closed all the same, as the system does after an error.
int close(int fd) {
    REAL(close);
    int fail = fd_fails(k_close, fd);
    int err = errno;
    int rc = real_close(fd);
    if (!fail) return rc;
    errno = err;
    return -1;
}

int rename(const char* from, const char* to) {
    REAL(rename);
    return fails(k_rename, to) || fails(k_rename, from) ? -1 : real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    REAL(renameat);
    return fails(k_rename, to) || fails(k_rename, from) ? -1 : real_renameat(from_dir, from, to_dir, to);
}

int unlink(const char* path) {
    REAL(unlink);
    return fails(k_unlink, path) ? -1 : real_unlink(path);
}

int unlinkat(int dir, const char* path, int flags) {
    REAL(unlinkat);
    return fails(k_unlink, path) ? -1 : real_unlinkat(dir, path, flags);
}
