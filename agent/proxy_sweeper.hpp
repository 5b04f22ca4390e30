// One thread for the whole agent that sweeps every live proxy's stale state on its period, so
// that a session costs no thread of its own.
#pragma once

#include <chrono>
#include <memory>

namespace corvia::agent {

class HttpProxy;

// Sweeps `proxy` every `period` for as long as it lives. Never throws: without a sweeper
// thread (the process at its thread limit) stale state is bounded by the memory budgets alone.
void scheduleSweeps(const std::weak_ptr<HttpProxy>& proxy, std::chrono::milliseconds period);

}  // namespace corvia::agent
