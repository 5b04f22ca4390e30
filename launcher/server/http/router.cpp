// Routing and path cleaning.
#include "launcher/server/http/router.hpp"

#include "common/text.hpp"
#include "launcher/server/http/reply.hpp"

namespace corvia::server {
namespace {

// Sends a request to the handler registered for its path, after making sure that the path is in
// its one clean spelling. Unclean paths and prefixes lacking their slash are answered with a
// permanent redirect that carries the raw query along unchanged. Routes are registered first;
// dispatch itself changes nothing in the router.
void redirectTo(Exchange& exchange, std::string_view path) {
  std::string location = escapePath(path);
  if (!exchange.request().rawQuery.empty()) location += "?" + exchange.request().rawQuery;
  writeRedirect(exchange, 301, location);
}

}  // namespace

std::string cleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  std::string clean = cleanPath(rooted);
  // cleanPath drops the trailing slash, so it is put back: "/a/../b/" is cleaned to "/b" and
  // returned as "/b/". The root already is a slash and would become "//".
  if (rooted.ends_with('/') && clean != "/") clean += "/";
  return clean;
}

// A second registration of the same path is ignored, because emplace keeps the entry already
// there.
void Router::exact(std::string path, Handler handler) { exact_.emplace(std::move(path), std::move(handler)); }

void Router::prefix(std::string prefix, Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

void Router::operator()(Exchange& exchange) const {
  const std::string& path = exchange.request().path;
  if (const auto clean = cleanURLPath(path); clean != path) return redirectTo(exchange, clean);
  if (const auto found = exact_.find(path); found != exact_.end()) return found->second(exchange);
  // Prefixes are tried in registration order and the first match wins, so a longer prefix must be
  // registered before a shorter one that covers it. Exact routes have already had their turn.
  for (const auto& [prefix, handler] : prefixes_) {
    if (path.starts_with(prefix)) return handler(exchange);
    if (path + "/" == prefix) return redirectTo(exchange, prefix);
  }
  fallback_(exchange);
}

Handler postOnly(Handler handler) {
  return [handler = std::move(handler)](Exchange& exchange) {
    // The method is checked before the wrapped handler sees the request, so GET and HEAD are
    // refused too.
    if (exchange.request().method == "POST") return handler(exchange);
    ResponseHead head{405,
                      {{"Allow", "POST"},
                       {"Content-Type", "text/plain; charset=utf-8"},
                       {"X-Content-Type-Options", "nosniff"}}};
    writeBody(exchange, head, "method\n");
  };
}

}  // namespace corvia::server
