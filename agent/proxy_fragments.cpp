/*
 * Puts messages that arrive in pieces back together, keyed by message id. The first piece of an id
 * opens an assembly with one slot per expected piece; each later one fills its slot, and the piece
 * that completes the count returns the joined text and removes the assembly. Number, size and
 * memory are limited on the way, and sweep removes what was never completed. There is no lock
 * here, so calls on one assembler must not overlap.
 */
#include "agent/proxy_fragments.hpp"

namespace corvia::agent {
namespace {

// Messages in fragments at once, and the size of one put together.
constexpr std::size_t kMaxAssemblies = 64;
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Flat charge per assembly, on top of its id and its table of slots.
constexpr std::size_t kAssemblyCost = 256;

}  // namespace

// `refusal` must come in empty: any text left in it from an earlier call would drop the assembly
// below.
std::optional<std::string> FragmentAssembler::add(Fragment fragment, Clock::time_point now, std::string& refusal) {
  auto found = assemblies_.find(fragment.msgId);
  if (found == assemblies_.end()) {
    if (assemblies_.size() >= kMaxAssemblies) {
      refusal = "too many fragmented messages";
      return std::nullopt;
    }
    const auto total = static_cast<std::size_t>(fragment.total);
    Reservation memory(budget_);
    if (!memory.grow(kAssemblyCost + fragment.msgId.size() + total * sizeof(std::optional<std::string>))) {
      refusal = "the session's memory budget is spent";
      return std::nullopt;
    }
    found = assemblies_.emplace(fragment.msgId, Assembly{.parts = {}, .count = 0, .bytes = 0, .createdAt = now, .memory = std::move(memory)})
                .first;
    found->second.parts.resize(total);
  }
  Assembly& assembly = found->second;
  const auto slot = static_cast<std::size_t>(fragment.index);
  if (fragment.index < 0 || slot >= assembly.parts.size() || assembly.parts[slot]) return std::nullopt;
  if (assembly.bytes + fragment.data.size() > kMaxMessageBytes) {
    refusal = "larger than " + std::to_string(kMaxMessageBytes) + " bytes";
  } else if (!assembly.memory.grow(fragment.data.size())) {
    refusal = "the session's memory budget is spent";
  }
  if (!refusal.empty()) {
    // A later fragment with this id opens a new assembly.
    assemblies_.erase(found);
    return std::nullopt;
  }
  assembly.bytes += fragment.data.size();
  assembly.parts[slot] = std::move(fragment.data);
  ++assembly.count;
  // The first fragment's total made the slots; a later one may claim another.
  if (assembly.count != static_cast<std::size_t>(fragment.total)) return std::nullopt;
  std::string whole;
  whole.reserve(assembly.bytes);
  // Joined by slot, not by arrival: pieces 2, 0, 1 come out as 0, 1, 2.
  for (auto& part : assembly.parts) whole.append(part.value_or(""));
  assemblies_.erase(found);
  return whole;
}

std::vector<FragmentAssembler::Swept> FragmentAssembler::sweep(Clock::time_point now, Clock::duration staleAge) {
  std::vector<Swept> swept;
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    // Age runs from the first fragment; later ones do not renew it.
    const auto age = now - it->second.createdAt;
    if (age > staleAge) {
      swept.push_back({it->first, age});
      it = assemblies_.erase(it);
    } else {
      ++it;
    }
  }
  return swept;
}

}  // namespace corvia::agent
