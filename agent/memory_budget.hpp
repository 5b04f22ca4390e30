// Budgets for the memory a remote peer can make the agent hold: one per session inside one for
// the whole agent. What a peer's messages make the proxy keep (bodies, early frames, fragments,
// pipe contents, table entries) is reserved here first, so a hostile peer meets a refusal for its
// own request instead of growing the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace corvia::agent {

class MemoryBudget {
 public:
  // Reservations here also count in `parent`, when given, and fail when either is full.
  explicit MemoryBudget(std::size_t limit, std::shared_ptr<MemoryBudget> parent = nullptr);

  [[nodiscard]] bool tryTake(std::size_t bytes);
  void give(std::size_t bytes);
  [[nodiscard]] std::size_t used() const { return used_.load(); }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  const std::shared_ptr<MemoryBudget> parent_;
  std::atomic<std::size_t> used_ = 0;
};

// The agent's budget over every session.
std::shared_ptr<MemoryBudget> agentMemory();

// Bytes held from a budget, given back when the reservation goes.
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() { release(); }

  // False, and nothing taken, when the budget cannot spare `bytes` more.
  [[nodiscard]] bool grow(std::size_t bytes);
  void shrink(std::size_t bytes);
  void release() { shrink(bytes_); }
  // Takes over what `other` holds from the same budget.
  void absorb(Reservation&& other);
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace corvia::agent
