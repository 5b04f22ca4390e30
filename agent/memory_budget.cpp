/*
 * Counts bytes against a limit without a lock, and ties each count to an owner that gives it back.
 * A Reservation takes from its MemoryBudget, which takes from its parent in turn, so a grant
 * stands only when the whole chain has room. Bytes must be given back to the budget they came
 * from.
 */
#include "agent/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace corvia::agent {
namespace {

// Five sessions of 64 MiB could not all be full at once without starving the rest of the agent.
constexpr std::size_t kAgentLimit = 192 * 1024 * 1024;

}  // namespace

MemoryBudget::MemoryBudget(std::size_t limit, std::shared_ptr<MemoryBudget> parent)
    : limit_(limit), parent_(std::move(parent)) {}

bool MemoryBudget::tryTake(std::size_t bytes) {
  std::size_t current = used_.load();
  do {
    // Testing `bytes` first keeps the subtraction from wrapping. With limit 100 and 60 used, 50 is
    // refused because 60 > 50.
    if (bytes > limit_ || current > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(current, current + bytes));
  if (parent_ && !parent_->tryTake(bytes)) {
    // Undoes the local share when the parent refuses.
    used_.fetch_sub(bytes);
    return false;
  }
  return true;
}

void MemoryBudget::give(std::size_t bytes) {
  used_.fetch_sub(bytes);
  if (parent_) parent_->give(bytes);
}

std::shared_ptr<MemoryBudget> agentMemory() {
  // Never destroyed: sessions may give bytes back while the process exits.
  static auto* budget = new std::shared_ptr<MemoryBudget>(std::make_shared<MemoryBudget>(kAgentLimit));
  return *budget;
}

Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool Reservation::grow(std::size_t bytes) {
  if (bytes == 0) return true;
  if (!budget_ || !budget_->tryTake(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void Reservation::absorb(Reservation&& other) {
  if (!budget_) budget_ = other.budget_;
  bytes_ += std::exchange(other.bytes_, 0);
}

void Reservation::shrink(std::size_t bytes) {
  // Clamped, so nothing is given back twice.
  bytes = std::min(bytes, bytes_);
  if (bytes == 0 || !budget_) return;
  budget_->give(bytes);
  bytes_ -= bytes;
}

}  // namespace corvia::agent
