/* Stands in for corvos_agent: records how it was started and how it ended, as JSON lines in
 * $STANDIN_RECORD, writes $STANDIN_FLOOD_LINES numbered lines of output when asked, then exits
 * with $STANDIN_EXIT (after $STANDIN_LIFETIME_MS) or runs until a signal ends it. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* JSON string of an environment value; the tests only pass plain text. */
static void field(FILE* out, const char* name, const char* value) {
  fprintf(out, ",\"%s\":", name);
  if (value == NULL) {
    fputs("null", out);
    return;
  }
  fputc('"', out);
  for (const char* c = value; *c; ++c) {
    if (*c == '"' || *c == '\\') fputc('\\', out);
    fputc(*c, out);
  }
  fputc('"', out);
}

static void record(const char* event) {
  const char* path = getenv("STANDIN_RECORD");
  if (path == NULL) return;
  FILE* out = fopen(path, "a");
  if (out == NULL) return;
  char cwd[4096] = "";
  if (getcwd(cwd, sizeof cwd) == NULL) cwd[0] = '\0';
  fprintf(out, "{\"event\":\"%s\",\"pid\":%d,\"pgid\":%d,\"time\":%.6f", event, (int)getpid(), (int)getpgrp(), now());
  field(out, "cwd", cwd);
  const char* names[] = {"DEVICE_ID", "CORVOS_CONFIG_DIR", "VPS_URL", "FLASK_URL", "CORVOS_AGENT_QUIET", "STANDIN_INHERITED"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) field(out, names[i], getenv(names[i]));
  fputs("}\n", out);
  fclose(out);
}

int main(int argc, char** argv) {
  (void)argv;
  /* SIGTERM is taken with sigwait rather than a handler, so recording it needs no signal-safe code. */
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, NULL);
  record(argc == 1 ? "start" : "start-with-arguments");
  puts("standin agent: stdout");
  fflush(stdout);
  fputs("standin agent: stderr\n", stderr);
  const char* flood = getenv("STANDIN_FLOOD_LINES");
  if (flood != NULL) {
    /* Lines of 101 bytes, numbered so that a reader can tell which were kept. */
    for (long i = 0, n = atol(flood); i < n; ++i) printf("standin flood %08ld %77s\n", i, "x");
    puts("standin flood done");
    fflush(stdout);
  }
  const char* status = getenv("STANDIN_EXIT");
  const char* lifetime = getenv("STANDIN_LIFETIME_MS");
  if (status != NULL) {
    if (lifetime != NULL) usleep((useconds_t)atoi(lifetime) * 1000);
    return atoi(status);
  }
  int received = 0;
  sigwait(&term, &received);
  record("term");
  return 0;
}
