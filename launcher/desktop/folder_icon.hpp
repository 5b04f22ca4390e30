// The custom icon of the shared folder in Finder: a hidden "Icon\r" file whose resource fork
// holds the icon, and the Finder flags that point Finder at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia::launcher::desktop {

inline constexpr std::uint16_t kFlagInvisible = 0x4000;
inline constexpr std::uint16_t kFlagCustomIcon = 0x0400;
inline constexpr std::string_view kFinderInfo = "com.apple.FinderInfo";

// A classic resource file holding `icon` as the one 'icns' resource with the custom-icon id.
std::string resourceFork(std::string_view icon);

// The file-system features the folder icon needs beyond plain files.
class FolderIconHost {
 public:
  virtual ~FolderIconHost() = default;
  // The attribute's bytes; empty when missing or unreadable.
  virtual std::string readAttribute(const std::filesystem::path& path, std::string_view name) = 0;
  virtual bool writeAttribute(const std::filesystem::path& path, std::string_view name, std::string_view value) = 0;
  virtual Status writeResourceFork(const std::filesystem::path& file, std::string_view bytes) = 0;
};

// Sets `flag` in the Finder flags of `path`; writes nothing when every bit is already set.
Status setFinderFlag(FolderIconHost& host, const std::filesystem::path& path, std::uint16_t flag);
void applyFolderIcon(FolderIconHost& host, const std::filesystem::path& appDir, const std::string& folder,
                     std::string_view icon);

}  // namespace corvia::launcher::desktop
