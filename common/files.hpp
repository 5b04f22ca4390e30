// Small file helpers shared by both programs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia {

// The file's content with surrounding white space removed; empty on any error.
std::string readTrim(const std::filesystem::path& path);
Result<std::string> readFile(const std::filesystem::path& path);
// Creates or truncates the file and leaves it with exactly `mode`, even when it existed
// with a wider one (identity files must never stay world-readable).
Status writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode);
// Creates the file with `mode` (narrowed by the umask) or truncates it, keeping the mode an
// existing file has.
Status overwriteFile(const std::filesystem::path& path, std::string_view data, mode_t modeIfCreated);
// Appends data, creating the file with `mode` when missing.
Status appendFile(const std::filesystem::path& path, std::string_view data, mode_t mode);
// Creates the directory and its missing parents with `mode`.
Status makeDirs(const std::filesystem::path& path, mode_t mode);
// strerror text of an errno value, as a stable message.
std::string errnoText(int err);

}  // namespace corvia
