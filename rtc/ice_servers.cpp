#include "rtc/ice_servers.hpp"

#include <algorithm>
#include <map>

namespace corvia::rtc {
namespace {

// Every name at once, so that set-up waits for the resolver's limit once, not once per URL.
std::map<std::string, std::string> resolveServerNames(const std::vector<IceServerUrl>& urls, HostResolver& resolver) {
  std::vector<std::string> names;
  for (const auto& url : urls) {
    if (!isIpAddress(url.host) && std::ranges::find(names, url.host) == names.end()) names.push_back(url.host);
  }
  std::map<std::string, std::string> addresses;
  const auto answers = resolver.resolveAll(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (answers[i]) addresses.emplace(names[i], *answers[i]);
  }
  return addresses;
}

}  // namespace

Result<ServerPlan> planServers(const std::vector<IceServer>& servers, HostResolver& resolver) {
  std::vector<IceServerUrl> urls;
  std::vector<const IceServer*> owners;
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parseIceServerUrl(text);
      if (!url) return std::unexpected(url.error());
      if (url->kind != IceServerKind::Stun && server.username.empty()) {
        return fail("TURN server " + text + " needs a username and a credential");
      }
      urls.push_back(std::move(*url));
      owners.push_back(&server);
    }
  }
  const auto addresses = resolveServerNames(urls, resolver);
  ServerPlan plan;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const IceServerUrl& url = urls[i];
    const auto named = addresses.find(url.host);
    if (!isIpAddress(url.host) && named == addresses.end()) continue;  // as in browsers, a server not found is left out
    const std::string ip = named == addresses.end() ? url.host : named->second;
    if (url.kind == IceServerKind::Stun) {
      if (!plan.stun) plan.stun.emplace(ip, url.port);  // libnice takes one STUN server
      continue;
    }
    plan.relays.push_back({url.kind, ip, url.port, owners[i]->username, owners[i]->credential});
  }
  // libnice checks a binding answer that arrives after a UDP TURN allocation on the same socket
  // against that allocation, drops it and waits out its retransmissions (about 2 s of gathering);
  // the allocation's own answer carries the same mapped address, so the server-reflexive
  // candidate comes from there.
  if (std::ranges::any_of(plan.relays, [](const RelayServer& r) { return r.kind == IceServerKind::TurnUdp; })) {
    plan.stun.reset();
  }
  return plan;
}


}  // namespace corvia::rtc
