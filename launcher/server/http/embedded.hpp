// The web tree compiled into the launcher, and the handlers that serve it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/server/http/exchange.hpp"

namespace corvia::server {

struct WebFile {
  std::string_view name;  // path below web/, e.g. "vendor/fonts/inter.css"
  std::string_view data;
};

// Sorted by name; generated at build time.
const std::span<const WebFile> webTree();
std::optional<std::string_view> findWebFile(std::string_view name);

// Writes "web/" + name, or 404 "not found".
void serveEmbedded(Exchange& exchange, std::string_view name);
// index.html with `serviceOrigin` in its corvia-service meta tag, so that the page links to the
// service this launcher talks to.
std::string indexPage(std::string_view serviceOrigin);
// "/" only, with the page naming the service; every other unmatched path is 404
// "404 page not found".
void serveIndexPage(Exchange& exchange, std::string_view serviceOrigin);
// Paths under "/static/vendor/".
void serveVendor(Exchange& exchange);

}  // namespace corvia::server
