// Server-sent change events for one folder, by polling its signature.
#include <chrono>
#include <optional>

#include "launcher/server/folder_watch.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/reply.hpp"

namespace corvia::server {
namespace {

// Keeps one reply open and sends an event about every 800 ms, saying whether the folder's
// signature differs from the last one reported. The signature comes from the folder watch, which
// is handed a callback that opens the folder beneath the root. A folder that cannot be opened
// yields kFolderGone, so vanishing and coming back both show up as changes. The loop ends when the
// client is gone.
FolderSignature currentSignature(const ServerContext& context, const std::string& folder) {
  return context.folderWatch.signature(folder, [&context](const std::string& path) {
    const auto fd = context.root.openFolder(path);
    return fd ? folderSignature(fd->get()) : kFolderGone;
  });
}

}  // namespace

void handleEvents(Exchange& exchange, const ServerContext& context) {
  const auto folder = context.root.confine(exchange.request().query.get("path"));
  if (!folder) return writeError(exchange, 403, "forbidden");
  const ResponseHead head{200,
                          {{"Content-Type", "text/event-stream"},
                           {"Cache-Control", "no-cache"},
                           {"X-Accel-Buffering", "no"}}};
  if (!exchange.start(head, std::nullopt)) return;
  constexpr auto kTick = std::chrono::milliseconds(800);
  // Nothing seen yet, so the first event is always "changed".
  std::optional<FolderSignature> last;
  auto nextTick = std::chrono::steady_clock::now();
  for (;;) {
    const FolderSignature signature = currentSignature(context, *folder);
    if (signature == last) {
      exchange.write("data: ping\n\n");
    } else {
      exchange.write("data: changed\n\n");
      last = signature;
    }
    nextTick += kTick;
    // Measured against a fixed schedule: if the signature took 50 ms, the wait is about 750 ms.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
    // An overdue tick gives a negative wait, which poll would take as no timeout at all, hence the
    // clamp to zero.
    if (exchange.waitClientGone(std::max(wait, std::chrono::milliseconds(0)))) break;
    // A stalled client must not make ticks pile up.
    nextTick = std::max(nextTick, std::chrono::steady_clock::now() - kTick);
  }
  exchange.abort();
}

}  // namespace corvia::server
