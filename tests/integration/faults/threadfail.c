/* Test fault, loaded with LD_PRELOAD: the first pthread_create after the file named by
 * CORVIA_THREADFAIL_FLAG appears fails with EAGAIN, as under a task limit, and removes the file,
 * so a test can tell that the fault has struck and nothing else is hit by it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  static void *next;
  void *fn = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (fn == NULL) {
    fn = dlsym(RTLD_NEXT, "pthread_create");
    __atomic_store_n(&next, fn, __ATOMIC_RELEASE);
  }
  const char *flag = getenv("CORVIA_THREADFAIL_FLAG");
  /* Only the caller whose unlink succeeds fails. */
  if (flag != NULL && unlink(flag) == 0) {
    return EAGAIN;
  }
  create_fn real;
  *(void **)&real = fn;
  return real(thread, attr, start, arg);
}
