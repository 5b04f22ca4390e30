// Thumbnails (being written).
#include "launcher/server/handlers.hpp"
#include "launcher/server/reply.hpp"

namespace corvia::server {

void handleThumb(Exchange& exchange, const ServerContext&) { writeError(exchange, 501, "not implemented"); }

}  // namespace corvia::server
