// libFuzzer target: no path that confine accepts may lead out of the root.
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/server/fs/paths.hpp"

namespace {

// The tree of links around the root is built by scripts/run-fuzz.
constexpr const char* rootVariable = "CORVIA_FUZZ_ROOT";

std::string rootPath;
std::optional<corvia::server::ShareRoot> shareRoot;

[[noreturn]] void finding(std::string_view what, std::string_view clientPath,
                          const std::string& result) {
  std::fprintf(stderr, "confine(%.*s) = %s: %.*s\n", static_cast<int>(clientPath.size()),
               clientPath.data(), result.c_str(), static_cast<int>(what.size()), what.data());
  std::abort();
}

bool insideRoot(std::string_view resolved) {
  return resolved == rootPath || resolved.starts_with(rootPath + "/");
}

// A later mkdir of a missing "." or ".." component would let the path climb again.
bool plainComponents(std::string_view path) {
  path.remove_prefix(1);
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return true;
}

// Judged the way the kernel will see the path when a handler uses it: the deepest prefix
// that realpath(3) resolves must be inside the root. A dangling link is judged by its own
// name, as confine judges it.
void checkConfined(std::string_view clientPath, const std::string& result) {
  if (result.find('\0') != std::string::npos) finding("contains NUL", clientPath, result);
  if (!result.starts_with('/')) finding("not absolute", clientPath, result);
  if (!plainComponents(result)) finding("not a plain path", clientPath, result);
  std::string prefix = result;
  char resolved[PATH_MAX];
  while (::realpath(prefix.c_str(), resolved) == nullptr) {
    if (errno != ENOENT) finding("does not resolve", clientPath, result);
    const auto slash = prefix.rfind('/');
    prefix.resize(slash == 0 ? 1 : slash);
  }
  if (!insideRoot(resolved)) finding(std::string("resolves to ") + resolved, clientPath, result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* root = std::getenv(rootVariable);
  char resolved[PATH_MAX];
  if (root == nullptr || ::realpath(root, resolved) == nullptr) {
    std::fprintf(stderr, "%s must name the fixture's root folder\n", rootVariable);
    std::exit(2);
  }
  rootPath = resolved;
  shareRoot.emplace(rootPath, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view clientPath(reinterpret_cast<const char*>(data), size);
  const auto confined = shareRoot->confine(clientPath);
  if (confined) checkConfined(clientPath, *confined);
  return 0;
}
