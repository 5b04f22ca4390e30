// Child processes: start with a chosen environment, directory and output, wait, describe the end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace corvia {

struct SpawnOptions {
  std::vector<std::string> args;              // after the program itself
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; this process's when empty
  std::filesystem::path workDir;               // inherited when empty
  int outputFd = -1;                           // standard output; /dev/null when negative
  int errorFd = -1;                            // standard error; /dev/null when negative
  bool ownProcessGroup = false;                // not stopped together with this process's group
  bool searchPath = false;                     // look the program up on PATH
};

// Starts `program`; standard input is /dev/null and no other descriptor of this process leaks in.
Result<pid_t> spawnProcess(const std::string& program, const SpawnOptions& options);

// Starts `program` and collects its exit on a background thread.
Status spawnCollected(const std::string& program, const SpawnOptions& options);

// Waits for the child; an error for anything but exit status 0 ("exit status 3",
// "signal: killed").
Status waitProcess(pid_t pid);

// This process's environment with `overrides` ("NAME=value") replacing entries of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// Runs a program to its end and returns its standard output (its errors are discarded); an
// error when it failed.
Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args);

// The first executable `program` on PATH; empty when there is none.
std::filesystem::path findOnPath(std::string_view program);

// The running executable's absolute path, or "." when the system cannot tell.
std::filesystem::path exePath();
// exePath with symbolic links resolved when possible; empty when the system cannot tell.
std::filesystem::path resolvedExePath();

}  // namespace corvia
