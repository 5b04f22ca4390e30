// The reply forms every handler uses: JSON, plain-text errors, whole bodies, redirects.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "launcher/server/http/exchange.hpp"

namespace corvia::server {

// Content-Type application/json; the JSON text and one line feed.
void writeJSON(Exchange& exchange, int status, const JSON& value);
void writeJSON(Exchange& exchange, int status, const OrderedJSON& value);
// A body already written as JSON.
void writeJSONText(Exchange& exchange, int status, std::string_view json);
// {"error": message} as JSON.
void writeJSONError(Exchange& exchange, int status, std::string_view message);
// Plain-text error: the message and one line feed, never sniffed as another type.
void writeError(Exchange& exchange, int status, std::string_view message);
// The same with the status and extra headers of `head`.
void writeError(Exchange& exchange, ResponseHead head, std::string_view message);
// A complete reply with a known length.
void writeBody(Exchange& exchange, const ResponseHead& head, std::string_view body);
void writeRedirect(Exchange& exchange, int status, const std::string& location);
// A 200 head for bytes of the shared folder: they are shown, never run on the API's origin
// and never sniffed into another type.
ResponseHead fileReplyHead();

}  // namespace corvia::server
