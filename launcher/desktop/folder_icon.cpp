// Resource fork layout, Finder flag update and the steps that give the folder its icon.
#include "launcher/desktop/folder_icon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/handles.hpp"
#include "common/log.hpp"

namespace corvia::launcher::desktop {
namespace {

namespace fs = std::filesystem;

// Gives a folder a custom icon by storing the image in the resource fork of a hidden "Icon\r" file
// inside it, then setting a Finder flag on the folder. The fork is laid out in memory as
// big-endian fields, and the host object does the attribute and fork writes. The order matters:
// the file must exist and hold its fork before the folder is flagged.
void put16(std::string& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<char>(value >> 8);
  out[at + 1] = static_cast<char>(value & 0xff);
}

void put32(std::string& out, std::size_t at, std::uint32_t value) {
  put16(out, at, static_cast<std::uint16_t>(value >> 16));
  put16(out, at + 2, static_cast<std::uint16_t>(value & 0xffff));
}

constexpr std::uint16_t kCustomIconId = 0xBFB9;  // -16455
constexpr std::size_t kDataOffset = 256;
constexpr std::uint32_t kMapLength = 50;

}  // namespace

std::string resourceFork(std::string_view icon) {
  const auto n = static_cast<std::uint32_t>(icon.size());
  // The data is a 4-byte length and then the icon, so 1000 icon bytes put the map at 256 + 4 +
  // 1000 = 1260 and make the fork 1310 bytes long.
  const std::size_t map = kDataOffset + 4 + n;
  std::string out(map + kMapLength, '\0');
  put32(out, 0, kDataOffset);
  put32(out, 4, static_cast<std::uint32_t>(map));
  put32(out, 8, 4 + n);
  put32(out, 12, kMapLength);
  put32(out, kDataOffset, n);
  out.replace(kDataOffset + 4, n, icon);
  put16(out, map + 24, 28);  // type list, from the map start
  put16(out, map + 26, 50);  // name list: empty, at the map's end
  // Counts are stored less one, so 0 means one.
  put16(out, map + 28, 0);   // one type
  out.replace(map + 30, 4, "icns");
  put16(out, map + 34, 0);   // one resource of it
  // 28 + 10 = 38, where the id goes; the 12-byte entry then ends at 50, the map's length.
  put16(out, map + 36, 10);  // its reference list, from the type list
  put16(out, map + 38, kCustomIconId);
  put16(out, map + 40, 0xFFFF);  // no name
  return out;                    // attributes, data offset 0 and handle stay zero
}

Status setFinderFlag(FolderIconHost& host, const fs::path& path, std::uint16_t flag) {
  std::string info = host.readAttribute(path, kFinderInfo);
  // A missing or short value is replaced by zeros, a longer one cut to 32 bytes; otherwise the
  // other Finder fields are kept.
  if (info.size() < 32) info.assign(32, '\0');
  info.resize(32);
  // The flags are big-endian in bytes 8 and 9: 0x04 0x00 reads as 0x0400. The unsigned casts stop
  // a byte of 0x80 or more from being sign-extended.
  const auto flags = static_cast<std::uint16_t>((static_cast<unsigned char>(info[8]) << 8) |
                                                static_cast<unsigned char>(info[9]));
  // Nothing is written when every requested bit is already set.
  if ((flags & flag) == flag) return {};
  put16(info, 8, static_cast<std::uint16_t>(flags | flag));
  if (!host.writeAttribute(path, kFinderInfo, info)) {
    return fail("setxattr " + std::string(kFinderInfo) + " on " + path.string() + " failed");
  }
  return {};
}

void applyFolderIcon(FolderIconHost& host, const fs::path& appDir, const std::string& folder, std::string_view icon) {
  std::error_code ec;
  if (folder.empty() || icon.empty() || !fs::is_directory(folder, ec)) return;
  const fs::path iconFile = fs::path(folder) / "Icon\r";
  // O_EXCL below refuses an existing file, so the old icon has to go first.
  fs::remove(iconFile, ec);
  {
    // The inner block closes the descriptor before the host writes to the file by path.
    const UniqueFd created(::open(iconFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!created) return;
  }
  if (!host.writeResourceFork(iconFile, resourceFork(icon))) {
    // Without its fork the file would be a visible, empty leftover in the user's folder.
    fs::remove(iconFile, ec);
    return;
  }
  // A failure to hide the file is only logged; the folder still gets its icon flag.
  if (auto hidden = setFinderFlag(host, iconFile, kFlagInvisible); !hidden) {
    logLine(appDir, "folder icon: could not hide Icon file: " + hidden.error().message);
  }
  if (auto flagged = setFinderFlag(host, folder, kFlagCustomIcon); !flagged) {
    logLine(appDir, "folder icon: could not flag folder: " + flagged.error().message);
  }
}

}  // namespace corvia::launcher::desktop
