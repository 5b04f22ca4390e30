// The API handlers of the local server.
#pragma once

#include "launcher/server/context.hpp"
#include "launcher/server/http/exchange.hpp"

namespace corvia::server {

// Listing and change events.
void handleList(Exchange& exchange, const ServerContext& context);
// Runs on its connection's request thread, so the connection counts as busy until this returns;
// when the hub stops, it shuts the socket down and waits for that return.
void handleEvents(Exchange& exchange, const ServerContext& context);
// Downloads.
void handleDownload(Exchange& exchange, const ServerContext& context);
// An exception thrown before the reply starts becomes a 500; once the head is out, the connection
// is cut instead.
void handleDownloadZip(Exchange& exchange, const ServerContext& context);
// Uploads.
void handleUpload(Exchange& exchange, const ServerContext& context);
void handleUploadInit(Exchange& exchange, const ServerContext& context);
// Requests on different connections run on separate threads, so calls to the upload handlers can
// overlap.
void handleUploadChunk(Exchange& exchange, const ServerContext& context);
// Starting a reply before the body is read to its end adds Connection: close, because the leftover
// bytes would be parsed as the next request.
void handleUploadStream(Exchange& exchange, const ServerContext& context);
void handleUploadFinish(Exchange& exchange, const ServerContext& context);
void handleUploadCancel(Exchange& exchange, const ServerContext& context);
// File operations.
void handleMkdir(Exchange& exchange, const ServerContext& context);
void handleDelete(Exchange& exchange, const ServerContext& context);
void handleDeleteBatch(Exchange& exchange, const ServerContext& context);
void handleRename(Exchange& exchange, const ServerContext& context);
void handleMove(Exchange& exchange, const ServerContext& context);
// Account linking, onboarding and update check.
void handleLinkCode(Exchange& exchange, const ServerContext& context);
void handleUpdateCheck(Exchange& exchange, const ServerContext& context);
void handleOnboard(Exchange& exchange, const ServerContext& context);
void handleOnboardDismiss(Exchange& exchange, const ServerContext& context);
// Thumbnails.
void handleThumb(Exchange& exchange, const ServerContext& context);

}  // namespace corvia::server
