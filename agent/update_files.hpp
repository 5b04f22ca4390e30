// The update's file work: the archive's hash, recursive copies for backup, install and rollback,
// and the names of backups.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia::agent {

// All of `data` to the descriptor; errors name `path`.
Status writeAll(int fd, const std::filesystem::path& path, std::string_view data);

// Lower-case hexadecimal SHA-256 of the file's bytes.
Result<std::string> fileSHA256(const std::filesystem::path& file);

// The bytes of a regular file (links followed) into `destination`, which is created with 0666
// less the umask, or truncated keeping its mode; missing parent directories are created.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Every file below `source`, in lexical order, copied to the same place below `destination`.
// Files only the destination has stay; the first failure ends the copy.
Status copyDir(const std::filesystem::path& source, const std::filesystem::path& destination);

// The application directory replaced by the backup's copy.
Status rollbackFromBackup(const std::filesystem::path& backup, const std::filesystem::path& flaskDir);

// "backup_" and the local time as in backup_20240131_235959.
std::string backupName(const std::tm& localTime);

}  // namespace corvia::agent
