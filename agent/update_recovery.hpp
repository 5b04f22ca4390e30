// The start-up step of the updater: an update that was interrupted is rolled back before the
// agent does anything else.
#pragma once

namespace corvia::agent {

// Rolls back an interrupted update and restarts the local web application. This build
// installs no updates, so there is never one to roll back.
void checkUpdateLock();

}  // namespace corvia::agent
