// Uploads: resumable ranges and simple multipart posts (being written).
#include "launcher/server/handlers.hpp"
#include "launcher/server/reply.hpp"

namespace corvia::server {

// Answers each upload request, from init to cancel, with 501 and the same text. The context stays
// unnamed because no handler uses it: no folder is opened and no coverage record changes, so calls
// may come in any order.
void handleUpload(Exchange& exchange, const ServerContext&) { writeError(exchange, 501, "not implemented"); }
void handleUploadInit(Exchange& exchange, const ServerContext&) { writeError(exchange, 501, "not implemented"); }
void handleUploadChunk(Exchange& exchange, const ServerContext&) { writeError(exchange, 501, "not implemented"); }
void handleUploadStream(Exchange& exchange, const ServerContext&) { writeError(exchange, 501, "not implemented"); }
void handleUploadFinish(Exchange& exchange, const ServerContext&) { writeError(exchange, 501, "not implemented"); }
void handleUploadCancel(Exchange& exchange, const ServerContext&) { writeError(exchange, 501, "not implemented"); }

}  // namespace corvia::server
