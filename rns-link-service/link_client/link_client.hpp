#pragma once
// One request to a service on another node over a link of its own: learn the service's key
// from an announce, open the link, identify, ask, wait for the answer (one packet or a
// resource) and close the link, all under one deadline.
//
//   auto answer = co_await run_link_client({transport, clone_identity(id), timers, clock},
//                                          {node_hash, "rnstransport.info.blackhole", "/list", {}, 25s, 8});
//
// Runs in the caller's task; await it on a strand (base::spawn tasks run on one). Whatever the
// outcome, including an abort of the caller's task, the announce handler and the link id leave
// the transport again and a link that has a key is closed towards the peer.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_client/error.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::link_service {

// Capacities of the client's announce and link packet channels.
inline constexpr size_t kLinkClientAnnounceCapacity = 64;
inline constexpr size_t kLinkClientPacketCapacity = 128;
// The name the link id is registered under.
inline constexpr std::string_view kLinkClientDestinationName = "rnstatus.linkclient";

// The node's own transport and identity, and where time comes from.
struct LinkClientContext {
  transport::TransportClient transport;
  identity::Identity identity;
  std::reference_wrapper<base::TimerSource> timers = base::steady_timers();
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

// What to ask and whom.
struct LinkClientQuery {
  base::Hash16 identity_hash{};  // the remote node's identity
  std::string app_name;          // dotted, e.g. "rnstransport.info.blackhole"
  std::string path;
  base::ByteVec data;
  base::MonoDuration timeout{};  // the overall deadline is now + timeout
  uint8_t hops = 0;              // assumed hop count to the destination
};

// Asks once; the response bytes or why there are none.
asio::awaitable<std::expected<base::ByteVec, LinkClientError>> run_link_client(LinkClientContext context,
                                                                               LinkClientQuery query);

}  // namespace rns::link_service
