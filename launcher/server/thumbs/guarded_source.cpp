// The read and seek handlers of the guarded source.
#include "launcher/server/thumbs/guarded_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/files.hpp"

namespace corvia::server {
namespace {

struct Reader {
  int fd;  // a duplicate, owned: the image may be read after the caller closed its descriptor
  BuildGuard* guard;
};

// A failed read: libjpeg then stops with "premature end", the other loaders with an error.
gint64 readGuarded(VipsSourceCustom* /*source*/, void* buffer, gint64 length, gpointer data) noexcept {
  auto* reader = static_cast<Reader*>(data);
  try {
    if (reader->guard->stopNow()) return -1;
  } catch (...) {
    return -1;  // the client check failed: nobody can be told the result anyway
  }
  for (;;) {
    const ssize_t got = ::read(reader->fd, buffer, static_cast<size_t>(length));
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

gint64 seekGuarded(VipsSourceCustom* /*source*/, gint64 offset, int whence, gpointer data) noexcept {
  return ::lseek(static_cast<Reader*>(data)->fd, static_cast<off_t>(offset), whence);
}

void freeReader(gpointer data) noexcept {
  auto* reader = static_cast<Reader*>(data);
  ::close(reader->fd);
  delete reader;
}

}  // namespace

vips::VSource guardedSource(int fd, BuildGuard& guard) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw vips::VError("dup: " + errnoText(errno));
  VipsSourceCustom* custom = vips_source_custom_new();
  auto* reader = new Reader{own, &guard};
  // Freed with the source, whichever image lets go of it last.
  g_object_set_data_full(G_OBJECT(custom), "corvia-reader", reader, freeReader);
  g_signal_connect(custom, "read", G_CALLBACK(readGuarded), reader);
  g_signal_connect(custom, "seek", G_CALLBACK(seekGuarded), reader);
  return vips::VSource(VIPS_SOURCE(custom), vips::STEAL);
}

}  // namespace corvia::server
