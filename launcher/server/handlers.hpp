// The API handlers of the local server.
#pragma once

#include "launcher/server/context.hpp"
#include "launcher/server/exchange.hpp"

namespace corvia::server {

void handleList(Exchange& exchange, const ServerContext& context);
void handleEvents(Exchange& exchange, const ServerContext& context);
void handleDownload(Exchange& exchange, const ServerContext& context);
void handleDownloadZip(Exchange& exchange, const ServerContext& context);

}  // namespace corvia::server
