// Client paths mapped into the shared folder, and the naming rules for new entries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia::server {

// Go's path.Clean: lexical, "/"-separated; "" becomes ".".
std::string cleanPath(std::string_view path);

// The path with the links of its longest existing prefix resolved and the missing rest
// appended; empty on failure (a link loop, an unreadable component).
std::string resolveRealpath(std::string_view path);
// Probes the folder with a short-lived file; false when no file can be made there.
bool volumeIsCaseInsensitive(const std::string& folder);
bool validName(std::string_view name);
// The path when free, else the first free "stem (n)ext". Callers hold the naming lock.
std::string keepBoth(const std::string& path);
// The last component of a client file name, without a drive-letter prefix.
std::string clientBase(std::string_view name);

// The shared folder's root and every rule that depends on it. Immutable once made.
class ShareRoot {
 public:
  ShareRoot(std::string root, bool caseInsensitive);

  [[nodiscard]] const std::string& path() const { return root_; }
  [[nodiscard]] bool caseInsensitive() const { return caseInsensitive_; }

  // Absolute path inside the root, or the error "forbidden".
  [[nodiscard]] Result<std::string> confine(std::string_view clientPath) const;
  [[nodiscard]] bool underRoot(std::string_view path) const;
  [[nodiscard]] std::string canonPath(std::string_view path) const;
  [[nodiscard]] bool sameDir(const std::string& a, const std::string& b) const;
  [[nodiscard]] bool sameDirOrInside(const std::string& a, const std::string& b) const;

 private:
  std::string root_;
  bool caseInsensitive_;
};

// The one error confine returns.
const Error& forbiddenError();

}  // namespace corvia::server
