// Serving the compiled-in web tree.
#include "launcher/server/http/embedded.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "launcher/server/http/mime.hpp"
#include "launcher/server/http/reply.hpp"

namespace corvia::server {

// Binary search, so it relies on webTree() being sorted in string_view's own order; the result
// points into the table's data and copies nothing.
std::optional<std::string_view> findWebFile(std::string_view name) {
  const auto files = webTree();
  const auto found = std::lower_bound(files.begin(), files.end(), name,
                                      [](const WebFile& file, std::string_view key) { return file.name < key; });
  // lower_bound stops at the first name not below the key, so a missing name can land on its
  // neighbour.
  if (found == files.end() || found->name != name) return std::nullopt;
  return found->data;
}

void serveEmbedded(Exchange& exchange, std::string_view name) {
  const auto data = findWebFile(name);
  if (!data) return writeError(exchange, 404, "not found");
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  std::string type;
  // A dot in a directory is no extension: "vendor/v1.2/LICENSE" has its last dot before its last
  // slash and goes out as application/octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    type = typeByExtension(name.substr(dot));
  }
  writeBody(exchange, ResponseHead{200, {{"Content-Type", type.empty() ? "application/octet-stream" : type}}}, *data);
}

namespace {

// Has to match the tag in index.html byte for byte; otherwise indexPage returns the page unchanged
// and reports nothing.
constexpr std::string_view kServicePlaceholder = R"(<meta name="corvia-service" content="">)";

}  // namespace

std::string indexPage(std::string_view serviceOrigin) {
  std::string page(findWebFile("index.html").value_or(std::string_view()));
  if (const auto at = page.find(kServicePlaceholder); at != std::string::npos) {
    page.replace(at, kServicePlaceholder.size(),
                 R"(<meta name="corvia-service" content=")" + xmlEscape(serviceOrigin) + R"(">)");
  }
  return page;
}

void serveIndexPage(Exchange& exchange, std::string_view serviceOrigin) {
  // The path is already decoded and split from its query, so "/?a=1" passes too.
  if (exchange.request().path != "/") return writeError(exchange, 404, "404 page not found");
  writeBody(exchange, ResponseHead{200, {{"Content-Type", typeByExtension(".html")}}}, indexPage(serviceOrigin));
}

void serveVendor(Exchange& exchange) {
  // The caller must have matched the prefix: substr cuts 15 characters unchecked and throws on a
  // shorter path.
  const std::string_view rest = std::string_view(exchange.request().path).substr(std::string_view("/static/vendor/").size());
  if (rest.find("..") != std::string_view::npos) return writeError(exchange, 403, "no");
  serveEmbedded(exchange, "vendor/" + std::string(rest));
}

}  // namespace corvia::server
