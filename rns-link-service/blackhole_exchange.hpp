#pragma once
// Sharing blackhole lists between nodes: a publisher answers "/list" on its
// "rnstransport.info.blackhole" destination with the manifest its transport builds; a
// subscriber pulls the lists of the configured sources over links and hands each to its
// own transport.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/sync/shutdown.hpp"
#include "base/timers.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_client/link_client.hpp"
#include "rns-link-service/link_manager/link_manager.hpp"
#include "rns-transport/commands.hpp"

namespace rns::link_service {

inline constexpr std::string_view kBlackholeTarget = "rns_runtime::reticulum";

inline constexpr std::string_view kBlackholeDestinationName = "rnstransport.info.blackhole";
inline constexpr std::string_view kBlackholeListPath = "/list";
// How long the "/list" handler waits for the transport to build the manifest.
inline constexpr base::MonoDuration kBlackholeManifestBuildLimit = std::chrono::seconds(5);
inline constexpr base::MonoDuration kBlackholeSubscriberStartDelay = std::chrono::seconds(20);
inline constexpr base::MonoDuration kBlackholePassPause = std::chrono::seconds(60);
inline constexpr base::MonoDuration kBlackholePullTimeout = std::chrono::seconds(25);
inline constexpr uint8_t kBlackholePullHops = 8;

// The first 16 bytes of the SHA-256 of "/list".
base::Hash16 blackhole_list_path_hash();

// What the "/list" handler needs: where to ask, whom the manifest names, where to wait.
struct BlackholeListHandlerContext {
  transport::TransportInbox inbox;
  base::Hash16 publisher{};  // the publisher's identity hash
  asio::any_io_executor executor;
  std::reference_wrapper<base::TimerSource> timers;
};

// The publisher's deferred responder: answers "/list" with the transport's manifest once it
// comes (at most 5 s later); anything else, a full inbox or a failed build gets no response.
DeferredRequestResponder blackhole_list_handler(BlackholeListHandlerContext context);

// Asks one source for its list; the response bytes or why there are none.
using BlackholePull =
    std::function<asio::awaitable<std::expected<base::ByteVec, LinkClientError>>(const base::Hash16& source)>;

// A pull through run_link_client with the node's transport and signing identity.
BlackholePull link_client_blackhole_pull(transport::TransportClient transport,
                                         std::shared_ptr<const identity::Identity> identity,
                                         base::TimerSource& timers, std::shared_ptr<const base::Clock> clock);

struct BlackholeSubscriber {
  BlackholePull pull;
  transport::TransportInbox inbox;  // where the lists are applied
  std::vector<base::Hash16> sources;
  double update_interval = 3600.0;  // seconds
  base::ShutdownSignal shutdown;
  std::reference_wrapper<base::TimerSource> timers;
  std::shared_ptr<const base::Clock> clock;
};

// Pulls every due source after 20 s, then again 60 s after each pass ends, until shutdown.
asio::awaitable<void> run_blackhole_subscriber(BlackholeSubscriber subscriber);

}  // namespace rns::link_service
