/* Test fault, loaded with LD_PRELOAD: reads of a file whose name ends in ".readfail" fail with EIO past its first 64 KiB. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { readable_bytes = 64 * 1024 };

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef ssize_t (*pread64_fn)(int, void *, size_t, off64_t);

/* Looked up on first use; concurrent first calls store the same value. */
static void *next_symbol(void **slot, const char *name) {
  void *fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (fn == NULL) {
    fn = dlsym(RTLD_NEXT, name);
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

static int names_readfail_file(int fd) {
  static const char suffix[] = ".readfail";
  const size_t suffix_len = sizeof suffix - 1;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target);
  return n >= (ssize_t)suffix_len && memcmp(target + n - suffix_len, suffix, suffix_len) == 0;
}

/* Stateless: the fault depends only on the offset, so reopening the file or reading it from
 * several threads gives the same result. Returns the count allowed at `offset`, or -1 for EIO. */
static ssize_t allowed_count(off_t offset, size_t count) {
  if (offset < 0) {
    return (ssize_t)count;
  }
  if (offset >= readable_bytes) {
    return -1;
  }
  const size_t left = (size_t)(readable_bytes - offset);
  return (ssize_t)(count < left ? count : left);
}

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
