// HTTP client over libcurl's easy interface. Redirects are followed here rather than by libcurl
// so that the policy is the one of Go's net/http client, which the other side expects, kept to
// the request's own origin unless a client asks for any.
#include "common/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>

#include "common/c_handle.hpp"
#include "common/text.hpp"

namespace corvia {
namespace {

using CurlSlist = CHandle<curl_slist, curl_slist_free_all>;

// Counts redirects followed, not requests sent: exchange() gives up when an eleventh redirect
// would be needed, so one call may send 11 requests. The error text there spells the number out
// and must change with it.
constexpr int kMaxRedirects = 10;
// An idle connection older than this is not reused.
constexpr long kMaxConnectionAgeSeconds = 120;

// The HttpClient constructor comes through here before it can create a handle; call_once makes
// clients built at the same time on several threads wait for the one initialisation.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // Unequal lengths settle the answer without building two lowered copies.
  return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return true;
  }
  return false;
}

// Go's url.Error names the operation "Get", "Post", ...
std::string goOperation(std::string_view method) {
  // An empty method stands for GET, as it does in perform(). Otherwise "DELETE" becomes "Delete".
  if (method.empty()) return "Get";
  return toUpperASCII(method.substr(0, 1)) + toLowerASCII(method.substr(1));
}

// "Post \"http://host/path\": cause", Go's url.Error text.
std::unexpected<Error> requestError(std::string_view method, std::string_view url,
                                    std::string_view cause) {
  return fail(goOperation(method) + " " + goQuote(url) + ": " + std::string(cause));
}

// Host and port in a form that can be compared field by field. Both stay empty for a URL without
// "://".
struct Authority {
  std::string host;  // lower case, without IPv6 brackets
  std::string port;
};

Authority authorityOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const bool https = equalsNoCase(url.substr(0, scheme), "https");
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for after the closing bracket and
  // not at the last colon. Without a closing bracket the rest is taken as the host and the port
  // falls to the default.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    host = rest.substr(1, close == std::string_view::npos ? close : close - 1);
    if (close != std::string_view::npos && rest.substr(close + 1).starts_with(':')) {
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port.empty()) port = https ? "443" : "80";
  return {toLowerASCII(host), std::string(port)};
}

std::string schemeOf(std::string_view url) {
  const auto colon = url.find("://");
  return colon == std::string_view::npos ? std::string() : toLowerASCII(url.substr(0, colon));
}

bool sameOrigin(std::string_view a, std::string_view b) {
  const auto first = authorityOf(a);
  const auto second = authorityOf(b);
  return schemeOf(a) == schemeOf(b) && first.host == second.host && first.port == second.port;
}

bool isSchemeName(std::string_view text) {
  // The cast matters: the <cctype> functions are undefined for negative values, which a plain char
  // may hold.
  const auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  return !text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) && std::ranges::all_of(text, schemeChar);
}

// Whether a Location stays on the origin of `base`. A reference without a scheme or "//" keeps
// the base's origin (RFC 3986, 5.2.2); anything a parser might read another way (a backslash,
// a blank or control character, a scheme without "//") counts as leaving it.
bool staysOnOrigin(std::string_view base, std::string_view location) {
  const bool odd = std::ranges::any_of(location, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7F || c == '\\';
  });
  if (odd) return false;
  // A "//host/path" reference names a host but inherits the scheme, so the base's scheme is put in
  // front before the two are compared.
  if (location.starts_with("//")) return sameOrigin(base, schemeOf(base) + ":" + std::string(location));
  const auto end = location.find_first_of(":/?#");
  if (end == std::string_view::npos || location[end] != ':') return true;
  if (!isSchemeName(location.substr(0, end))) return false;
  return location.substr(end + 1).starts_with("//") && sameOrigin(base, location);
}

// Go never sends requests for localhost or a loopback address through a proxy.
bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Go's shouldCopyHeaderOnRedirect: credentials only go to the first host or its subdomains.
bool mayCarryCredentials(const Authority& target, const Authority& initial) {
  if (target.port != initial.port) return false;
  // The character before the matching tail must be a dot. For the initial host "example.com",
  // "api.example.com" has '.' at index 15 - 11 - 1 = 3 and passes; "badexample.com" has 'd' at
  // index 2 and does not.
  return target.host == initial.host ||
         (target.host.size() > initial.host.size() && target.host.ends_with(initial.host) &&
          target.host[target.host.size() - initial.host.size() - 1] == '.');
}

bool isCredentialHeader(std::string_view name) {
  return equalsNoCase(name, "Authorization") || equalsNoCase(name, "Www-Authenticate") ||
         equalsNoCase(name, "Cookie") || equalsNoCase(name, "Cookie2");
}

bool isRedirectStatus(long status) {
  // Other 3xx answers, such as 304, reach the caller as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Line ends are trimmed too, which lets onHeaderLine() recognise the blank line that closes the
// headers.
std::string_view trimHeaderValue(std::string_view value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

// One request of a redirect chain.
struct Hop {
  std::string method;
  std::string url;
  // Once a 301, 302 or 303 clears this it stays cleared, because nextHop() copies each hop from
  // the one before.
  bool withBody = false;
  // Worked out afresh for each redirect against the first URL, so a chain that comes back to the
  // first host and port carries credentials again.
  bool withCredentials = true;
};

// The state the curl callbacks share with perform().
struct Transfer {
  Transfer(const HttpRequest& req, CURL* easy, Hop first, RedirectScope scope)
      : request(req), handle(easy), hop(std::move(first)), redirects(scope) {}

  // Held by reference: the caller's request must stay alive and unchanged until perform() returns.
  const HttpRequest& request;
  CURL* handle;
  Hop hop;
  RedirectScope redirects;
  HttpResponse response;
  // Set by the blank line that ends a final response's headers, and cleared by the next status
  // line.
  bool headersDone = false;
  bool following = false;  // this hop's response is a redirect to follow: its body is dropped
  // A callback can tell libcurl no more than that it failed. The reason waits here, and runHop()
  // prefers it to libcurl's own text.
  std::optional<Error> abortCause;
  std::array<char, CURL_ERROR_SIZE> errorText{};

  bool stopped() const { return request.stop.stop_requested(); }

  std::unexpected<Error> failure(std::string_view cause) const {
    // Pairs the original method with the current hop's URL, so after a redirect the error names
    // the address that failed.
    return requestError(request.method, hop.url, cause);
  }

  void abortWith(std::string_view cause) noexcept {
    // Copying the text may itself throw when memory is short; the cause is then given up and
    // runHop() falls back to libcurl's message.
    try {
      abortCause = Error(std::string(cause));
    } catch (...) {
      abortCause.reset();
    }
  }

  // Runs a callback's work; an exception becomes the transfer's abort cause.
  template <class Work>
  std::size_t guarded(std::size_t failed, Work&& work) noexcept {
    // The callers are C callbacks, and an exception must not unwind through libcurl's frames.
    // `failed` is the value that makes libcurl stop: 0 for header and body data,
    // CURL_READFUNC_ABORT for reads.
    try {
      return work();
    } catch (const std::exception& e) {
      abortWith(e.what());
    } catch (...) {
      abortWith("unknown exception");
    }
    return failed;
  }

  // Go follows 301/302/303 always and 307/308 only when the body can be sent again.
  bool shouldFollow(long status) const {
    if (!request.followRedirects || !isRedirectStatus(status)) return false;
    const std::string location = response.header("Location");
    if (location.empty()) return false;
    // A redirect that is refused here is no error: the 3xx response itself, with its body, becomes
    // the result.
    if (redirects == RedirectScope::sameOrigin && !staysOnOrigin(request.url, location)) return false;
    // A body held as a string can be sent twice, but what bodySource has handed out is gone. 307
    // and 308 repeat the body, whereas nextHop() drops it for the other three.
    const bool streamedBody = hop.withBody && request.bodySource;
    return !(streamedBody && (status == 307 || status == 308));
  }

  bool endOfHeaders() {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // headersDone stays false here, so after a 100 the status line and headers of the real
    // response are still collected.
    if (status < 200) return true;  // an interim response; the real one follows
    headersDone = true;
    response.status = status;
    following = shouldFollow(status);
    // onHeaders is not called for a redirect about to be followed, so a handler sees just the
    // response that ends the chain.
    if (following || !request.onHeaders || request.onHeaders(response)) return true;
    abortWith("aborted by the response handler");
    return false;
  }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  return transfer.guarded(0, [&]() -> std::size_t {
    const std::string_view line(data, length);
    // A status line starts a new response on the same transfer, for instance a 200 after a 100;
    // headers gathered so far belong to the earlier one.
    if (line.starts_with("HTTP/")) {
      transfer.response.headers.clear();
      transfer.headersDone = false;
      transfer.following = false;
      return length;
    }
    if (transfer.headersDone) return length;  // trailers are not headers
    if (trimHeaderValue(line).empty()) return transfer.endOfHeaders() ? length : 0;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      transfer.response.headers.emplace_back(line.substr(0, colon),
                                             trimHeaderValue(line.substr(colon + 1)));
    }
    return length;
  });
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // The full length must be reported even though the data is dropped, since libcurl takes a
  // smaller count as a write error and ends the transfer.
  if (transfer.following) return length;
  if (transfer.stopped()) return 0;
  return transfer.guarded(0, [&]() -> std::size_t {
    const std::string_view piece(data, length);
    if (!transfer.request.onBody) {
      const std::size_t limit = transfer.request.maxBody;
      // Checked before appending, so the stored body never exceeds the limit: with a limit of 100
      // and 90 bytes held, a piece of 10 fits and one of 11 aborts. Zero means no limit, and an
      // onBody handler gets its data without this check.
      if (limit != 0 && transfer.response.body.size() + piece.size() > limit) {
        transfer.abortWith("response body larger than " + std::to_string(limit) + " bytes");
        return 0;
      }
      transfer.response.body.append(piece);
    } else if (!transfer.request.onBody(piece)) {
      transfer.abortWith("aborted by the response handler");
      return 0;
    }
    return length;
  });
}

std::size_t onBodyRead(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.stopped()) return CURL_READFUNC_ABORT;
  return transfer.guarded(CURL_READFUNC_ABORT, [&]() -> std::size_t {
    const std::size_t room = size * count;
    const auto filled = transfer.request.bodySource(std::span<char>(buffer, room));
    if (!filled) {
      transfer.abortCause = filled.error();
      return CURL_READFUNC_ABORT;
    }
    // Returning 0 tells libcurl that the body is complete. The cap keeps a source that reports too
    // much from making libcurl read past its buffer.
    return std::min(*filled, room);
  });
}

// libcurl calls this often while a transfer runs and about once a second while it waits.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  // A non-zero value aborts the transfer. This is how a stop request takes effect while no data is
  // moving.
  return static_cast<Transfer*>(user)->stopped() ? 1 : 0;
}

// The caller's headers, less those libcurl must write itself, and with libcurl's own defaults
// that Go's client does not send switched off.
CurlSlist requestHeaders(const Transfer& transfer, bool posting) {
  const auto& headers = transfer.request.headers;
  curl_slist* list = nullptr;
  const auto add = [&](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the old head is
    // kept and can still be freed.
    if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& [name, value] : headers) {
    // These describe how the body is framed, which libcurl derives from the options set in
    // setMethodAndBody(); a caller's value could contradict it.
    if (equalsNoCase(name, "Content-Length") || equalsNoCase(name, "Transfer-Encoding")) continue;
    if (!transfer.hop.withCredentials && isCredentialHeader(name)) continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // A name with a colon and no value removes libcurl's own header, unlike the "Name;" form above,
  // which sends an empty one.
  if (!hasHeader(headers, "Accept")) add("Accept:");
  if (!hasHeader(headers, "Expect")) add("Expect:");
  if (posting && !hasHeader(headers, "Content-Type")) add("Content-Type:");
  return CurlSlist(list);
}

bool methodExpectsBody(std::string_view method) {
  // These methods are sent as posts even without a body, with a declared length of zero.
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Returns true when the request carries a body.
bool setMethodAndBody(Transfer& transfer) {
  CURL* handle = transfer.handle;
  const auto& hop = transfer.hop;
  if (hop.method == "HEAD") {
    // Tells libcurl not to wait for a body, since a HEAD response may declare a length without
    // sending one.
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    return false;
  }
  const bool posting = hop.withBody || methodExpectsBody(hop.method);
  if (!posting) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (hop.withBody && transfer.request.bodySource) {
    // Without a declared size libcurl sends the body chunked.
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, onBodyRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
  } else {
    // The literal "" gives a non-null pointer. With null POSTFIELDS libcurl would turn to the read
    // callback for the body.
    const std::string_view body = hop.withBody ? transfer.request.body : std::string_view("");
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS data,
    // so the request's body must outlive the transfer.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  }
  // CUSTOMREQUEST replaces just the word sent; the behaviour comes from the options above. A PUT
  // is thus a post with another name, and a DELETE without a body is a renamed GET.
  const bool customMethod = posting ? hop.method != "POST" : hop.method != "GET";
  if (customMethod) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  return posting;
}


// time_point::max() stands for no deadline.
using Deadline = std::chrono::steady_clock::time_point;

void setTransport(CURL* handle, const HttpClientOptions& options, const Hop& hop,
                  const Deadline& deadline) {
  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // One connection per handle, so the limit on pooled handles also limits idle connections.
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, kMaxConnectionAgeSeconds);
  if (deadline != Deadline::max()) {
    // The time left is taken from a deadline shared by the whole chain, so redirects do not extend
    // the timeout. Rounding up turns 0.4 ms into 1, and a deadline already past also yields 1.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Zero would mean no limit at all.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
  }
  if (options.connectTimeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
  }
  if (!options.keepAlive) {
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (options.http11Only) curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // An empty proxy string makes libcurl ignore its proxy environment variables. Each hop decides
  // anew, since a redirect may lead to or from a loopback host.
  if (!options.proxyFromEnvironment || isLoopback(authorityOf(hop.url).host)) {
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
  }
}

void setCallbacks(Transfer& transfer) {
  CURL* handle = transfer.handle;
  // Emptied so that runHop() can tell whether libcurl wrote a message for this hop.
  transfer.errorText[0] = '\0';
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.errorText.data());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  // Without this libcurl never calls onProgress().
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

// A line break in a value would let a caller's text forge headers or a second request.
bool isFieldValue(std::string_view text) {
  return std::ranges::none_of(text, [](char c) {
    // The unsigned cast lets bytes from 0x80 up, such as UTF-8 text, pass instead of comparing as
    // negative.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < ' ' && byte != '\t') || byte == 0x7F;
  });
}

// Go's transport refuses the same requests with the same texts.
std::optional<std::string> invalidRequest(const HttpRequest& request) {
  if (!request.method.empty() && !isHttpToken(request.method)) {
    return "net/http: invalid method " + goQuote(request.method);
  }
  for (const auto& [name, value] : request.headers) {
    if (!isHttpToken(name)) return "net/http: invalid header field name " + goQuote(name);
    if (!isFieldValue(value)) return "net/http: invalid header field value for " + goQuote(name);
  }
  return std::nullopt;
}

Status runHop(Transfer& transfer, const HttpClientOptions& options, const Deadline& deadline) {
  if (transfer.stopped()) return transfer.failure("context canceled");
  CURL* handle = transfer.handle;
  // Clears options left by an earlier hop or request, such as NOBODY or CUSTOMREQUEST, but keeps
  // the handle's open connection.
  curl_easy_reset(handle);
  setTransport(handle, options, transfer.hop, deadline);
  if (transfer.request.readSize > 0) {
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(transfer.request.readSize));
  }
  setCallbacks(transfer);
  const bool posting = setMethodAndBody(transfer);
  // libcurl keeps a pointer to this list without copying it, so the owner must live until
  // curl_easy_perform returns.
  const auto headers = requestHeaders(transfer, posting);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  transfer.abortCause.reset();
  transfer.response = HttpResponse{};
  const CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) return {};
  // Tested before abortCause and libcurl's text, because a callback that saw the stop request
  // leaves no cause and libcurl would report a mere abort. A transfer that finished despite a late
  // stop still counts as a success.
  if (transfer.stopped()) return transfer.failure("context canceled");
  if (transfer.abortCause) return transfer.failure(transfer.abortCause->message);
  const std::string_view detail = transfer.errorText[0] != '\0'
                                      ? std::string_view(transfer.errorText.data())
                                      : std::string_view(curl_easy_strerror(code));
  return transfer.failure(detail);
}

// The next request of the chain after a redirect that is to be followed.
Result<Hop> nextHop(const Transfer& transfer, const Authority& initial) {
  const auto status = transfer.response.status;
  char* target = nullptr;
  // libcurl does not follow redirects itself here, but offers the Location resolved to an absolute
  // URL. The string belongs to the handle, so it is copied into the hop before the next reset.
  curl_easy_getinfo(transfer.handle, CURLINFO_REDIRECT_URL, &target);
  if (target == nullptr) {
    const auto location = transfer.response.header("Location");
    return transfer.failure("failed to parse Location header " + goQuote(location));
  }
  Hop next = transfer.hop;
  next.url = target;
  // A POST answered with 302 continues as a GET without a body; after 307 or 308 the method and
  // body stay as they were.
  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "HEAD") next.method = "GET";
    next.withBody = false;
  }
  next.withCredentials = mayCarryCredentials(authorityOf(next.url), initial);
  // libcurl's reading of the Location must agree with the one that chose to follow it.
  if (transfer.redirects == RedirectScope::sameOrigin && !sameOrigin(next.url, transfer.request.url)) {
    return transfer.failure("redirect to another origin " + goQuote(next.url));
  }
  return next;
}

// Runs the request and the redirects it leads to on one handle.
Result<HttpResponse> exchange(Transfer& transfer, const HttpClientOptions& options) {
  const auto timeout = transfer.request.timeout;
  // Fixed once, before the first hop, so that the timeout covers the chain as a whole.
  const Deadline deadline =
      timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout : Deadline::max();
  const auto initial = authorityOf(transfer.request.url);
  for (int redirects = 0;; ++redirects) {
    if (auto ran = runHop(transfer, options, deadline); !ran) return std::unexpected(ran.error());
    // Also the way out for a redirect that shouldFollow() declined.
    if (!transfer.following) return std::move(transfer.response);
    if (redirects == kMaxRedirects) {
      return requestError(transfer.request.method, transfer.response.header("Location"),
                          "stopped after 10 redirects");
    }
    auto next = nextHop(transfer, initial);
    if (!next) return std::unexpected(next.error());
    transfer.hop = std::move(*next);
  }
}

}  // namespace

bool isHttpToken(std::string_view text) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  // Spaces, colons, control characters and non-ASCII bytes are all refused, as is empty text, so a
  // name that passes cannot break up the request's lines.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins when a header is repeated. An empty result means either a missing
    // header or an empty value.
    if (equalsNoCase(key, name)) return value;
  }
  return {};
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) { initCurlOnce(); }

HttpClient::~HttpClient() = default;

void HttpClient::CurlEasyDeleter::operator()(void* handle) const noexcept { curl_easy_cleanup(handle); }

HttpClient::CurlEasy HttpClient::takeHandle() {
  {
    std::lock_guard lock(idleMutex_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connection has been idle for the shortest time.
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  // Created outside the lock so that other threads can reach the pool meanwhile. The result may be
  // null, which perform() checks.
  return CurlEasy(curl_easy_init());
}

// The handle keeps its open connection, so pooling handles pools connections.
void HttpClient::returnHandle(CurlEasy handle) {
  if (!options_.keepAlive || !handle) return;
  // The options still point into the finished Transfer and its error buffer, so they are cleared
  // before another request can pick the handle up.
  curl_easy_reset(handle.get());
  std::lock_guard lock(idleMutex_);
  if (idle_.size() < options_.maxIdleConnections) idle_.push_back(std::move(handle));
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request) {
  // Checked before a handle is taken, so a malformed request never reaches the network.
  if (auto invalid = invalidRequest(request)) {
    return requestError(request.method, request.url, *invalid);
  }
  auto handle = takeHandle();
  if (!handle) return requestError(request.method, request.url, "out of memory");
  // The Transfer lives on this stack frame and its address is given to libcurl, which works
  // because exchange() blocks until the last hop is over.
  Transfer transfer(request, handle.get(),
                    {.method = request.method.empty() ? "GET" : request.method,
                     .url = request.url,
                     .withBody = !request.body.empty() || static_cast<bool>(request.bodySource)},
                    options_.redirects);
  auto result = exchange(transfer, options_);
  // Handles come back after failures as well; the result holds its own copies and needs nothing
  // from the handle.
  returnHandle(std::move(handle));
  return result;
}

}  // namespace corvia
