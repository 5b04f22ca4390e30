// Start-up recovery of interrupted updates.
#include "agent/update_recovery.hpp"

namespace corvia::agent {

void checkUpdateLock() {}

}  // namespace corvia::agent
