// Which of many descriptors have input: epoll on Linux, poll(2) where there is none.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "common/error.hpp"

namespace corvia::server {

class Readiness {
 public:
  virtual ~Readiness() = default;

  // Watches `fd` for input or hang-up until it is removed.
  virtual bool add(int fd) = 0;
  virtual void remove(int fd) = 0;
  // The watched descriptors ready within `timeout` (none: no limit); valid until the next call.
  virtual std::span<const int> wait(std::optional<std::chrono::milliseconds> timeout) = 0;
};

Result<std::unique_ptr<Readiness>> makeReadiness();

}  // namespace corvia::server
