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
#include "base/timers.hpp"
#include "rns-identity/identity.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "rns-runtime/link_client.hpp"
#include "rns-runtime/link_manager.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"

namespace rns::runtime {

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

// The manager's announce hook: announces the publisher's destination of `identity`.
AnnounceHook blackhole_announce_hook(transport::TransportInbox inbox, SharedIdentity identity);

// Where the instance's services run.
struct BlackholeServiceEnvironment {
  asio::any_io_executor executor;
  std::reference_wrapper<base::TimerSource> timers;
  std::shared_ptr<const base::Clock> clock;
};

// Registers the publisher's destination, spawns its link manager and announces it once; a
// failure is one warning and no publisher.
void start_blackhole_publisher(const ReticulumInstance& instance, const BlackholeServiceEnvironment& env);

// Asks one source for its list; the response bytes or why there are none.
using BlackholePull =
    std::function<asio::awaitable<std::expected<base::ByteVec, LinkClientError>>(const base::Hash16& source)>;

// A pull through run_link_client with the node's transport and signing identity.
BlackholePull link_client_blackhole_pull(transport::TransportClient transport, SharedIdentity identity,
                                         base::TimerSource& timers, std::shared_ptr<const base::Clock> clock);

struct BlackholeSubscriber {
  BlackholePull pull;
  transport::TransportInbox inbox;  // where the lists are applied
  std::vector<base::Hash16> sources;
  double update_interval = 3600.0;  // seconds
  ShutdownSignal shutdown;
  std::reference_wrapper<base::TimerSource> timers;
  std::shared_ptr<const base::Clock> clock;
};

// Pulls every due source after 20 s, then again 60 s after each pass ends, until shutdown.
asio::awaitable<void> run_blackhole_subscriber(BlackholeSubscriber subscriber);

// Spawns the subscriber for the instance's sources with its private identity.
void start_blackhole_subscriber(const ReticulumInstance& instance, const identity::Identity& private_identity,
                                const BlackholeServiceEnvironment& env);

// Fills the empty blackhole hooks of `services` with the publisher and subscriber above.
void install_blackhole_services(InstanceServices& services, const BlackholeServiceEnvironment& env);

}  // namespace rns::runtime
