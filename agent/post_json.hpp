// The agent's one way to call the service's JSON endpoints. The Agent binds it to its client;
// tests bind it to a stand-in, so modules that talk to the service never own a transport.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace corvia::agent {

// POST of the service URL + path with Content-Type "application/json"; any status is a
// response, a transport failure is an error.
using PostJSON = std::function<Result<HttpResponse>(std::string_view path, std::string_view body)>;

}  // namespace corvia::agent
