// Extraction of a release archive (zip) below one directory, which no entry can leave.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia::agent {

// The path below the destination that an entry name stands for: backslashes count as "/", a
// leading "/" does not escape, "." and ".." are resolved. None for a name that climbs above the
// destination at any point or names the destination itself: such entries are skipped.
std::optional<std::string> confineEntryName(std::string_view name);

// extractZip: directories and regular files only (no links, devices or set-id bits), written
// through descriptors opened below `destination` without following links. The first failure
// ends it; what was written stays.
Status extractZip(const std::filesystem::path& archivePath, const std::filesystem::path& destination);

}  // namespace corvia::agent
