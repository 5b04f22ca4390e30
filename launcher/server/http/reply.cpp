// Reply helpers shared by all handlers.
#include "launcher/server/http/reply.hpp"

namespace corvia::server {
namespace {

// Builds the complete replies that handlers send, each form reducing to a head and a body that end
// in writeBody. JSON values are serialised here and pass through writeJSONText, while errors and
// redirects fill in their own headers first.
template <class Value>
void writeJSONValue(Exchange& exchange, int status, const Value& value) {
  writeJSONText(exchange, status, dumpJSON(value) + "\n");
}

}  // namespace

void writeJSON(Exchange& exchange, int status, const JSON& value) { writeJSONValue(exchange, status, value); }

void writeJSON(Exchange& exchange, int status, const OrderedJSON& value) {
  writeJSONValue(exchange, status, value);
}

void writeJSONText(Exchange& exchange, int status, std::string_view json) {
  writeBody(exchange, ResponseHead{status, {{"Content-Type", "application/json"}}}, json);
}

void writeJSONError(Exchange& exchange, int status, std::string_view message) {
  // The message goes in as a JSON value and not as pasted text, so quotes and line breaks in it
  // are escaped on output.
  writeJSON(exchange, status, JSON{{"error", message}});
}

void writeError(Exchange& exchange, int status, std::string_view message) {
  writeError(exchange, ResponseHead{status, {}}, message);
}

void writeError(Exchange& exchange, ResponseHead head, std::string_view message) {
  // These are set after the caller has filled the head, since the body is plain text whatever the
  // reply was going to be.
  head.set("Content-Type", "text/plain; charset=utf-8");
  head.set("X-Content-Type-Options", "nosniff");
  writeBody(exchange, head, std::string(message) + "\n");
}

void writeBody(Exchange& exchange, const ResponseHead& head, std::string_view body) {
  // The head announces the exact body size, so the body must follow in full and unchanged. When
  // start returns false, nothing more is written.
  if (exchange.start(head, body.size())) exchange.write(body);
}

void writeRedirect(Exchange& exchange, int status, const std::string& location) {
  ResponseHead head{status, {{"Location", location}, {"Content-Type", "text/plain; charset=utf-8"}}};
  writeBody(exchange, head, "");
}

ResponseHead fileReplyHead() {
  return ResponseHead{200, {{"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}}};
}

}  // namespace corvia::server
