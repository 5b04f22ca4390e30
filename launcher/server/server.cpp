// Listener, folder preparation, route table and the accept loop.
#include "launcher/server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

#include "common/files.hpp"
#include "launcher/server/http/connection_hub.hpp"
#include "launcher/server/context.hpp"
#include "launcher/server/http/embedded.hpp"
#include "launcher/server/http/gate.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/fs/paths.hpp"
#include "launcher/server/http/reply.hpp"
#include "launcher/server/http/router.hpp"
#include "launcher/server/uploads/sweep.hpp"

namespace corvia::server {
namespace {

// Opens a loopback listener and serves one shared folder on it. A caller first gets a socket from
// bindPreferring, can read its actual port with portOf, and then hands both to ServeOn. That
// prepares and resolves the folder, builds a read-only context shared by the handlers, tidies up,
// and enters the accept loop with the route table. Failures before the loop come back as an error,
// and the listener is closed when ServeOn returns.
constexpr std::string_view kWelcome =
    "Thanks for using Corvia Files.\n\nThis is your Corvia folder. Drop any file here and it shows up in the "
    "browser instantly, and you can reach it from any device, anywhere, while your Mac is on.\n\nThis is the "
    "free version of Corvia, and we're working to make it better all the time.\n";

Result<UniqueFd> listenOn(std::string_view port) {
  const std::string address = "127.0.0.1:" + std::string(port);
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be a number: "80a" stops before the end, "-1" does not parse as unsigned,
  // and 70000 parses but exceeds the port range. Zero passes and lets the kernel choose.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return fail("listen tcp: address " + address + ": invalid port");
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("listen tcp " + address + ": socket: " + errnoText(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(static_cast<std::uint16_t>(number));
  // Binding to the loopback address means that only programs on this machine can connect directly.
  socketAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0) {
    return fail("listen tcp " + address + ": bind: " + errnoText(errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen tcp " + address + ": listen: " + errnoText(errno));
  return fd;
}

// Follows links, so a dangling link counts as missing, and so does a path that cannot be examined.
bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Creates a missing shared folder below an existing parent; never a whole missing chain,
// and nothing on a volume that is not mounted.
Status prepareFolder(const std::string& folder) {
  if (exists(folder)) return {};
  // This comes before the parent check so that an absent volume gets its own message. An empty
  // volume root skips it.
  if (const auto volume = volumeRoot(folder); !volume.empty() && !exists(volume)) {
    return fail("the volume for " + folder + " is not mounted");
  }
  const std::string parent = parentOf(folder);
  if (parent != folder && !exists(parent)) return fail("cannot create " + folder + ": " + parent + " does not exist");
  return makeDirs(folder, 0755);
}

void dropWelcome(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  // An iterator that failed to open also equals the end, so the error is tested first; otherwise
  // an unreadable folder would pass for an empty one. Any entry at all, even a hidden one,
  // prevents the welcome file. Failing to write it does not stop the start.
  if (ec || entries != std::filesystem::directory_iterator()) return;
  (void)writeFile(std::filesystem::path(folder) / "welcome.txt", kWelcome, 0644);
}

Handler routes(const std::shared_ptr<const ServerContext>& context) {
  // Adapts a handler that needs the context to the plain Handler form. Each closure holds its own
  // share of the context, which therefore lives as long as any route does.
  auto api = [context](void (*handle)(Exchange&, const ServerContext&)) {
    return [context, handle](Exchange& exchange) { handle(exchange, *context); };
  };
  // The fallback gets whatever no route matches, so an unknown path under /api/ also receives the
  // index page.
  Router router([context](Exchange& exchange) { serveIndexPage(exchange, context->serviceOrigin); });
  router.exact("/static/corvia.png", [](Exchange& exchange) { serveEmbedded(exchange, "corvia.png"); });
  router.exact("/static/favicon.png", [](Exchange& exchange) { serveEmbedded(exchange, "favicon.png"); });
  router.prefix("/static/vendor/", serveVendor);
  router.exact("/api/list", api(handleList));
  router.exact("/api/events", api(handleEvents));
  router.exact("/api/download", api(handleDownload));
  router.exact("/api/download_zip", api(handleDownloadZip));
  router.exact("/api/upload", postOnly(api(handleUpload)));
  router.exact("/api/upload_init", postOnly(api(handleUploadInit)));
  router.exact("/api/upload_chunk", postOnly(api(handleUploadChunk)));
  router.exact("/api/upload_stream", postOnly(api(handleUploadStream)));
  router.exact("/api/upload_finish", postOnly(api(handleUploadFinish)));
  router.exact("/api/upload_cancel", postOnly(api(handleUploadCancel)));
  // The outer wrapper runs first, so localOnly decides before the method is looked at.
  router.exact("/api/link_code", localOnly(postOnly(api(handleLinkCode))));
  router.exact("/api/update-check", api(handleUpdateCheck));
  router.exact("/api/onboard", localOnly(api(handleOnboard)));
  router.exact("/api/onboard_dismiss", localOnly(postOnly(api(handleOnboardDismiss))));
  router.exact("/api/thumb", api(handleThumb));
  router.exact("/api/mkdir", postOnly(api(handleMkdir)));
  router.exact("/api/delete", postOnly(api(handleDelete)));
  router.exact("/api/delete_batch", postOnly(api(handleDeleteBatch)));
  router.exact("/api/rename", postOnly(api(handleRename)));
  router.exact("/api/move", postOnly(api(handleMove)));
  // The finished router moves into the closure and is only called through its const operator from
  // then on, so all routes must be registered above.
  return [router = std::move(router)](Exchange& exchange) { router(exchange); };
}

// Room for the descriptors that handlers open beside their connections.
constexpr rlim_t kReservedDescriptors = 128;

// As many connections as the descriptor limit allows, after raising its soft limit as far as
// it goes.
std::size_t connectionCap(std::size_t most) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return most;
  // An unlimited hard limit is refused as a soft one (macOS); a finite need is not.
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? most + kReservedDescriptors : limit.rlim_max;
  // If raising the limit fails, the old values stay in limit and the cap is worked out from those.
  if (limit.rlim_cur < wanted) {
    rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Large limits give up a fixed reserve, small ones half: 1024 leaves 896 and 256 leaves 128.
  // Subtracting the reserve from a limit below 128 would wrap around to a huge unsigned number.
  const rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors : limit.rlim_cur / 2;
  return std::min<std::size_t>(most, usable);
}

}  // namespace

Result<UniqueFd> bindPreferring(std::string_view preferred) {
  std::vector<std::string> candidates{std::string(preferred)};
  for (const std::string_view fallback : {"8778", "8779", "8780"}) {
    // The preferred port is not tried twice: for "8779" the order is 8779, 8778, 8780, then 0.
    if (fallback != preferred) candidates.emplace_back(fallback);
  }
  // Port 0 asks the kernel for any free port, which the caller can learn only through portOf.
  candidates.emplace_back("0");
  Error last;
  for (const auto& candidate : candidates) {
    // Any failure moves on to the next candidate, including a preferred port that is not a number.
    // The error returned in the end is that of the last attempt.
    auto listener = listenOn(candidate);
    if (listener) return listener;
    last = listener.error();
  }
  return std::unexpected(last);
}

std::string portOf(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  // The kernel stores the port in network byte order, so it is converted before printing. An empty
  // string means that the socket could not be queried.
  return std::to_string(ntohs(address.sin_port));
}

Status ServeOn(UniqueFd listener, const std::string& folder, const std::string& port, const ServeSettings& settings) {
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(folder, ec).lexically_normal().string();
  if (ec) return fail(ec.message());
  // Normalising keeps a trailing slash, so "/a/./b/" becomes "/a/b/" and is cut to "/a/b" here;
  // the parent check then sees the folder's real last component. A lone "/" is left as it is.
  const std::string cleaned = absolute.size() > 1 && absolute.ends_with('/') ? absolute.substr(0, absolute.size() - 1) : absolute;
  if (auto prepared = prepareFolder(cleaned); !prepared) return prepared;
  // Links are resolved only after the folder is known to exist, and everything below uses the
  // resolved path.
  const std::string root = resolveRealpath(cleaned);
  if (root.empty()) return fail("cannot resolve " + cleaned);

  ShareRoot share(root, volumeIsCaseInsensitive(root), settings.appDir.string());
  auto context = std::make_shared<const ServerContext>(std::move(share), port, settings.appDir, settings.serviceOrigin);
  dropWelcome(root);
  // Runs before the accept loop, while no request of this server can have an upload under way.
  removeUploadLeftovers(*context);
  startTempSweeper(context);
  ServerLimits limits;
  limits.maxConnections = connectionCap(limits.maxConnections);
  Handler handler = routes(context);
  // The gate wraps the whole route table, so static files and the index page pass through it as
  // well as the API.
  if (settings.localGate) handler = localGate(std::move(handler), port);
  // The socket has been listening since it was bound, so early connections wait in the backlog
  // until this loop takes them. The descriptor is only lent; this function keeps ownership until
  // it returns.
  return serveListener(listener.get(), std::move(handler), limits);
}

}  // namespace corvia::server
