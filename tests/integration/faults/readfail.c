/* Test faults, loaded with LD_PRELOAD: reads of a file whose name ends in ".readfail" fail with
 * EIO past its first 64 KiB; writes to a file whose name ends in ".writefail", or that lies in a
 * folder whose name does (for files named by the program itself), stop there with ENOSPC, as on
 * a disk that has just filled up. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { readable_bytes = 64 * 1024, writable_bytes = 64 * 1024 };

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef ssize_t (*pread64_fn)(int, void *, size_t, off64_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);

/* Looked up on first use; concurrent first calls store the same value. */
static void *next_symbol(void **slot, const char *name) {
  void *fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (fn == NULL) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

/* The path `fd` was opened by, NUL-terminated; its length, or -1. */
static ssize_t fd_path(int fd, char *target, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, size - 1);
  if (n >= 0) {
    target[n] = '\0';
  }
  return n;
}

static int names_file_ending(int fd, const char *suffix) {
  const size_t suffix_len = strlen(suffix);
  char target[4096];
  const ssize_t n = fd_path(fd, target, sizeof target);
  return n >= (ssize_t)suffix_len && memcmp(target + n - suffix_len, suffix, suffix_len) == 0;
}

static int names_readfail_file(int fd) { return names_file_ending(fd, ".readfail"); }

static int names_writefail_file(int fd) {
  char target[4096];
  return names_file_ending(fd, ".writefail") ||
         (fd_path(fd, target, sizeof target) > 0 && strstr(target, ".writefail/") != NULL);
}

/* Stateless: the fault depends only on the offset, so reopening the file or using it from
 * several threads gives the same result. Returns the count allowed at `offset` below `limit`,
 * or -1 when nothing is. */
static ssize_t allowed_below(off_t limit, off_t offset, size_t count) {
  if (offset < 0) {
    return (ssize_t)count;
  }
  if (offset >= limit) {
    return -1;
  }
  const size_t left = (size_t)(limit - offset);
  return (ssize_t)(count < left ? count : left);
}

static ssize_t allowed_count(off_t offset, size_t count) { return allowed_below(readable_bytes, offset, count); }

ssize_t read(int fd, void *buf, size_t count) {
  static void *next;
  read_fn real;
  *(void **)&real = next_symbol(&next, "read");
  if (!names_readfail_file(fd)) {
    return real(fd, buf, count);
  }
  const ssize_t allowed = allowed_count(lseek(fd, 0, SEEK_CUR), count);
  if (allowed < 0) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, (size_t)allowed);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  static void *next;
  pread_fn real;
  *(void **)&real = next_symbol(&next, "pread");
  if (!names_readfail_file(fd)) {
    return real(fd, buf, count, offset);
  }
  const ssize_t allowed = allowed_count(offset, count);
  if (allowed < 0) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, (size_t)allowed, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset) {
  static void *next;
  pread64_fn real;
  *(void **)&real = next_symbol(&next, "pread64");
  if (!names_readfail_file(fd)) {
    return real(fd, buf, count, offset);
  }
  const ssize_t allowed = allowed_count((off_t)offset, count);
  if (allowed < 0) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, (size_t)allowed, offset);
}

/* A write that reaches the limit is cut short there, and the next one fails, as write(2) does
 * when the disk fills. */
static ssize_t writable_count(off_t offset, size_t count) {
  if (count == 0) {
    return 0;
  }
  const ssize_t allowed = allowed_below(writable_bytes, offset, count);
  if (allowed < 0) {
    errno = ENOSPC;
  }
  return allowed;
}

ssize_t write(int fd, const void *buf, size_t count) {
  static void *next;
  write_fn real;
  *(void **)&real = next_symbol(&next, "write");
  if (!names_writefail_file(fd)) {
    return real(fd, buf, count);
  }
  const ssize_t allowed = writable_count(lseek(fd, 0, SEEK_CUR), count);
  return allowed < 0 ? -1 : real(fd, buf, (size_t)allowed);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  static void *next;
  pwrite_fn real;
  *(void **)&real = next_symbol(&next, "pwrite");
  if (!names_writefail_file(fd)) {
    return real(fd, buf, count, offset);
  }
  const ssize_t allowed = writable_count(offset, count);
  return allowed < 0 ? -1 : real(fd, buf, (size_t)allowed, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) {
  static void *next;
  pwrite64_fn real;
  *(void **)&real = next_symbol(&next, "pwrite64");
  if (!names_writefail_file(fd)) {
    return real(fd, buf, count, offset);
  }
  const ssize_t allowed = writable_count((off_t)offset, count);
  return allowed < 0 ? -1 : real(fd, buf, (size_t)allowed, offset);
}
