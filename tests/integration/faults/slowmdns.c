/* Test fault, loaded with LD_PRELOAD: getaddrinfo of a name ending in ".local" (an mDNS name, as
 * browsers hide their host addresses behind) is held until the file named by
 * CORVIA_MDNS_RELEASE exists, at most 30 s, and then does not resolve. Other names pass. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

enum { hold_limit_ms = 30000, poll_ms = 20 };

typedef int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *, struct addrinfo **);

static int is_mdns_name(const char *node) {
  static const char suffix[] = ".local";
  const size_t suffix_len = sizeof suffix - 1;
  const size_t len = node == NULL ? 0 : strlen(node);
  return len > suffix_len && strcasecmp(node + len - suffix_len, suffix) == 0;
}

static void hold_until_released(void) {
  const char *release = getenv("CORVIA_MDNS_RELEASE");
  const struct timespec pause = {0, poll_ms * 1000000L};
  for (int waited = 0; waited < hold_limit_ms; waited += poll_ms) {
    if (release != NULL && access(release, F_OK) == 0) return;
    nanosleep(&pause, NULL);
  }
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res) {
  if (is_mdns_name(node)) {
    hold_until_released();
    return EAI_NONAME;
  }
  static void *next;
  void *symbol = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (symbol == NULL) {
    symbol = dlsym(RTLD_NEXT, "getaddrinfo");
    __atomic_store_n(&next, symbol, __ATOMIC_RELEASE);
  }
  /* dlsym's object pointer becomes a function pointer the way ISO C allows. */
  getaddrinfo_fn fn;
  memcpy(&fn, &symbol, sizeof fn);
  return fn(node, service, hints, res);
}
