// Path router: exact routes, one kind of prefix route, and redirects to clean paths.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "launcher/server/http/exchange.hpp"

namespace corvia::server {

class Router {
 public:
  explicit Router(Handler fallback) : fallback_(std::move(fallback)) {}

  void exact(std::string path, Handler handler);
  // `prefix` ends with "/"; the same path without its slash is redirected to it.
  void prefix(std::string prefix, Handler handler);

  void operator()(Exchange& exchange) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  Handler fallback_;
};

// Answers 405 "method" to anything but POST, so pages of other sites cannot reach state
// changes through plain links or images.
Handler postOnly(Handler handler);

// Go-style URL path cleaning: "." and ".." resolved, repeated slashes merged, a trailing
// slash kept.
std::string cleanURLPath(std::string_view path);

}  // namespace corvia::server
