#pragma once
// The interface discovery announcer: announces each discoverable interface of the instance on
// "rnstransport.discovery.interface" once per its announce interval, stamped with proof of work
// and, when asked, encrypted to the network identity.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-runtime/config/discovery_settings.hpp"
#include "rns-runtime/instance_identities.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/discovery/stamp_provider.hpp"

namespace rns::runtime {

inline constexpr std::chrono::seconds kDiscoveryAnnouncerPeriod{60};

// Makes and rates discovery stamps. The proof-of-work scheme comes from the layer that owns it
// (the messenger runtime hands in its network stamper); searches run on the blocking pool so a
// long one never holds a runtime worker.
class DiscoveryStamper {
 public:
  DiscoveryStamper(std::shared_ptr<const transport::discovery::StampProvider> provider, base::BlockingPool& pool);

  // A 32-byte stamp whose value reaches `cost` (32 zero bytes for cost 0), or nothing when the
  // search gave up.
  asio::awaitable<std::optional<base::ByteVec>> generate(base::Hash32 info_hash, uint8_t cost) const;
  // The stamp's value, at most 255; 0 for a stamp that is not 32 bytes.
  asio::awaitable<uint8_t> value(base::Hash32 info_hash, base::ByteVec stamp) const;
  // Whether the stamp meets `cost`; what a receiver checks.
  bool validate(const base::Hash32& info_hash, base::ByteSpan stamp, uint8_t cost) const;

  // The scheme itself, for the discovery receiver of the same instance.
  const std::shared_ptr<const transport::discovery::StampProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<const transport::discovery::StampProvider> provider_;
  base::BlockingPool* pool_;
};

// The packed discovery record of one interface: a MessagePack map with integer keys in the
// order receivers expect, optional entries only when set.
base::ByteVec encode_discovery_record(const InterfaceDiscoverySettings& settings, const base::Hash16& transport_id);

// Whether announces of this interface kind are made at all.
bool is_announced_discovery_type(std::string_view interface_type);

// What the announcer uses of the running instance.
struct DiscoveryAnnouncerContext {
  transport::TransportInbox inbox;
  ShutdownSignal shutdown;
  SharedIdentity identity;          // the instance identity; its hash is each record's transport id
  SharedIdentity network_identity;  // null without one; when set it signs and opens the announces
  std::shared_ptr<const DiscoveryStamper> stamper;
  base::TimerSource* timers = &base::steady_timers();
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

// One announce ready to send.
struct PreparedDiscoveryAnnounce {
  uint64_t interface_id = 0;
  base::ByteVec app_data;
};

// The entry table and its per-entry stamp caches; one tick decides which entries are due.
class DiscoveryAnnouncer {
 public:
  DiscoveryAnnouncer(DiscoveryAnnouncerContext context,
                     const std::vector<std::pair<InterfaceDiscoverySettings, uint64_t>>& registrations);

  // Prepares the announces due at the context clock's time and logs the tick's counts.
  asio::awaitable<std::vector<PreparedDiscoveryAnnounce>> prepare_tick();
  // Signs and queues each announce with the transport, waiting for room.
  asio::awaitable<void> send(const std::vector<PreparedDiscoveryAnnounce>& announces);
  // Registers the announced destination with the transport, which broadcasts announces only
  // of its own destinations and of those it has a path to.
  asio::awaitable<void> register_destination() const;

  const DiscoveryAnnouncerContext& context() const { return context_; }

 private:
  struct Entry {
    InterfaceDiscoverySettings settings;
    base::Hash16 transport_id{};
    base::Hash32 cached_info_hash{};
    std::optional<base::ByteVec> cached_stamp;
    double last_announce = 0.0;
  };
  asio::awaitable<std::optional<base::ByteVec>> prepare(uint64_t interface_id, Entry& entry, double now);
  // The network identity when there is one, else the instance identity.
  const identity::Identity& announcing_identity() const;
  base::Hash16 destination() const;

  DiscoveryAnnouncerContext context_;
  std::map<uint64_t, Entry> entries_;
};

// Registers the discovery destination, then announces the registered discoverable interfaces
// every 60 s until the instance shuts down.
asio::awaitable<void> run_discovery_announcer(
    DiscoveryAnnouncerContext context, std::vector<std::pair<InterfaceDiscoverySettings, uint64_t>> registrations);

}  // namespace rns::runtime
