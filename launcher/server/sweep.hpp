// Upload leftovers: removed at start, and swept while serving once they go stale.
#pragma once

#include <string>

namespace corvia::server {

// Every non-folder below the root whose name starts with the reserved upload prefix.
void removeUploadLeftovers(const std::string& root);
// The same, for entries last modified more than two hours ago.
void sweepStaleTemps(const std::string& root);
// Runs sweepStaleTemps every 30 minutes for the life of the process.
void startTempSweeper(const std::string& root);

}  // namespace corvia::server
