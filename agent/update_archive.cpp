// extractZip over libarchive, writing through openat below the destination.
#include "agent/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "agent/update_files.hpp"
#include "common/files.hpp"
#include "common/handles.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace corvia::agent {
namespace {

// Unpacks a zip below one destination directory, entry by entry, through libarchive. extractZip
// opens the archive and one descriptor on the destination, then hands each header to an
// Extraction, which borrows both and must not outlive them. The entry's name is first reduced by
// confineEntryName to a relative path; its directories are then opened one level at a time from
// the root descriptor, and the data is streamed into the last component. Entry data has to be read
// before the next header is asked for, since the reader holds a single position.
constexpr mode_t kDirMode = 0755;
constexpr std::size_t kReadBlock = 64 * 1024;

struct ArchiveReadFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;

std::string archiveError(archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "unknown error";
}

// Opens each directory of `parts` below `root`, creating missing ones (failures to create show
// up as failures to open). A link in the way is never followed. Errors are errno values.
std::expected<UniqueFd, int> openDirsBelow(int root, std::span<const std::string> parts) {
  // Works on a duplicate, so that closing each level as the next one opens leaves the caller's
  // root open. With no parts the duplicate itself is the answer, which is how a file directly
  // below the destination gets its parent.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (const auto& part : parts) {
    (void)::mkdirat(current.get(), part.c_str(), kDirMode);
    const int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno);
    current.reset(next);
  }
  return current;
}

Status copyEntryData(archive* reader, int fd, const std::filesystem::path& target) {
  std::vector<char> buffer(kReadBlock);
  for (;;) {
    // Zero marks the end of this entry, not of the archive; a negative value ends the extraction
    // with the reader's message.
    const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
    if (got < 0) return fail(archiveError(reader));
    if (got == 0) return {};
    if (auto written = writeAll(fd, target, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
  }
}

class Extraction {
 public:
  Extraction(archive* reader, int root, std::filesystem::path destination)
      : reader_(reader), root_(root), destination_(std::move(destination)) {}

  Status entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    // A name that could not be read at all becomes "" and is skipped here too, because an empty
    // name leaves no parts.
    const auto relative = confineEntryName(name);
    if (!relative) return {};
    const auto type = archive_entry_filetype(entry);
    // The result is dropped because a file entry below this directory opens the same path again
    // and reports the failure then.
    if (type == AE_IFDIR) {
      (void)openDirsBelow(root_, split(*relative, '/'));
      return {};
    }
    // A hard link can carry the type of a regular file, so the type alone would let it through.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      agentLog("Update", "Skipping " + goQuote(name) + " in the archive: not a file or directory");
      return {};
    }
    // The mask keeps the nine permission bits and drops set-user-id, set-group-id and sticky. The
    // mode counts only when the file is created, and the umask still applies.
    return file(name, *relative, archive_entry_perm(entry) & 0777);
  }

 private:
  Status file(const std::string& name, const std::string& relative, mode_t mode) {
    const std::string target = (destination_ / relative).string();
    auto parts = split(relative, '/');
    const std::string leaf = parts.back();
    parts.pop_back();
    auto parent = openDirsBelow(root_, parts);
    if (!parent) return fail("create " + target + ": " + errnoText(parent.error()));
    // Non-blocking: a FIFO someone left in the way fails at once instead of waiting for a reader.
    const UniqueFd out(::openat(parent->get(), leaf.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!out) return fail("create " + target + ": " + errnoText(errno));
    if (auto copied = copyEntryData(reader_, out.get(), target); !copied) {
      return std::unexpected(copied.error().wrap("extract " + name));
    }
    return {};
  }

  archive* reader_;
  int root_;
  std::filesystem::path destination_;
};

}  // namespace

std::optional<std::string> confineEntryName(std::string_view name) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // Both separators end a part, and ".." removes the part kept before it. "a/../b\c" keeps a,
  // drops it, then keeps b and c, giving "b/c"; "a/../../b" finds nothing left to drop at the
  // second ".." and is refused, although it later descends again.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      kept.push_back(part);
      continue;
    }
    if (kept.empty()) return std::nullopt;
    kept.pop_back();
  }
  if (kept.empty()) return std::nullopt;
  std::string relative;
  for (const auto part : kept) {
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return relative;
}

Status extractZip(const std::filesystem::path& archivePath, const std::filesystem::path& destination) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("open zip: out of memory");
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), kReadBlock) != ARCHIVE_OK) {
    return fail("open zip: " + archiveError(reader.get()));
  }
  (void)makeDirs(destination, kDirMode);
  // Opened once and used for every entry, so renaming or replacing the destination path during the
  // run does not redirect later files.
  const UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail("create " + destination.string() + ": " + errnoText(errno));
  Extraction extraction(reader.get(), root.get(), destination);
  for (;;) {
    archive_entry* entry = nullptr;
    const int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) return {};
    // A warning still delivers a usable header, so the entry is extracted; other results end the
    // run.
    if (read != ARCHIVE_OK && read != ARCHIVE_WARN) return fail("open zip: " + archiveError(reader.get()));
    if (auto done = extraction.entry(entry); !done) return done;
  }
}

}  // namespace corvia::agent
