// Upload leftovers: removed at start, and swept while serving once they go stale.
#pragma once

#include <memory>
#include <string>

#include "launcher/server/context.hpp"

namespace corvia::server {

// Every non-folder below the root whose name starts with the reserved upload prefix.
void removeUploadLeftovers(const ServerContext& context);
// The same, for entries last modified more than two hours ago; their coverage records go too.
void sweepStaleTemps(const ServerContext& context);
// Runs sweepStaleTemps every 30 minutes for the life of the process.
void startTempSweeper(std::shared_ptr<const ServerContext> context);

}  // namespace corvia::server
