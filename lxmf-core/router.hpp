#pragma once
// The LXMF router's send entry: every outbound message enters here, gets its ticket, stamp
// cost, id and stamp (or is parked for the background stamp job), and waits on the pending
// list for the router tick. The router lives behind the LXMF manager's lock; nothing here
// waits on a channel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel_error.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/propagation/peer.hpp"
#include "lxmf-core/router_state.hpp"
#include "lxmf-core/stamp.hpp"
#include "lxmf-core/ticket.hpp"
#include "rns-transport/commands.hpp"

namespace lxmf {

// Longest packed payload (stamp included, 96-byte head excluded) an Opportunistic message
// may have; a longer one goes Direct.
inline constexpr size_t kOpportunisticPayloadLimit = 311;

// The router's configuration record, in the order start-up passes it. Values whose use
// belongs to the tick, the peer sync or the hosted node are carried unchanged.
struct RouterConfig {
  std::optional<size_t> max_outbound_per_tick;
  std::optional<uint64_t> store_size_limit;
  uint64_t message_limit = std::numeric_limits<uint64_t>::max();
  uint32_t fourth_value = 4;
  bool outbound_processing = true;
  std::array<bool, 4> flags{false, false, true, false};
  std::array<uint8_t, 3> peering_costs{13, 18, 26};
  size_t max_peers = 20;
  uint64_t transfer_limit = 256;
  uint64_t middle_limit = 1000;
  uint64_t sync_limit = 10'240;
  std::optional<uint8_t> inbound_stamp_cost;
  bool propagation_hosting = false;
  bool trailing_flag = true;
  uint8_t propagation_stamp_cost = 16;
  uint8_t second_cost = 3;
};

// The one stamp search in flight and the message it is for: a message stamp (by message id)
// or a propagation stamp (by transient id).
struct StampJob {
  Hash32 message_id{};
  std::shared_ptr<BackgroundStampSearch> search;
  bool propagation = false;
};

// A Propagated message waiting for the stamp a propagation node asks for.
struct AwaitingPropagationStamp {
  LxmfMessage message;
  uint8_t cost = 0;
};

// When maintenance last ran (monotonic, so a wall clock set back holds no sweep) and how
// many times; the first call runs at once.
struct MaintenanceClock {
  std::optional<base::MonoInstant> last_run;
  uint64_t runs = 0;
};

struct LxmfRouter {
  RouterConfig config;
  // Messages waiting for the tick, in order of arrival. Mostly taken from the front, as they
  // are delivered: a deque moves no other message then.
  std::deque<LxmfMessage> pending_outbound;
  // Messages whose proof-of-work stamp the background job makes, by message id.
  AwaitingStampMap deferred_stamps;
  // Messages whose propagation stamp the background job makes, by transient id; searched after
  // the message stamps. A search that ends without a stamp leaves the message in
  // `propagation_stamp_failures` for the caller to fail.
  std::map<Hash32, AwaitingPropagationStamp> deferred_propagation_stamps;
  std::vector<LxmfMessage> propagation_stamp_failures;
  std::vector<Ticket> available_tickets;
  // Tickets this system issued to its peers (their stamps on inbound messages).
  std::vector<Ticket> issued_tickets;
  StampCostMap outbound_stamp_costs;
  std::optional<Hash16> outbound_propagation_node;
  bool stamps_in_background = true;
  std::optional<rns::transport::TransportInbox> transport_sender;
  std::map<Hash16, PropagationPeer> propagation_peers;
  std::vector<Hash16> static_peers;
  // Messages delivered here and messages this node processed, by id, with the time.
  TimestampMap local_deliveries;
  TimestampMap locally_processed;
  std::optional<StampJob> stamp_job;
  MaintenanceClock maintenance;
  // Wall clock for ticket expiry, stamp-cost age and attempt times; outlives the router.
  const base::Clock* clock = &base::system_clock();
};

// "transport full" or "transport closed" for an inbox that refused a command.
std::string transport_send_error_text(const base::ChannelError& error);
// A router with empty lists and tables.
LxmfRouter new_lxmf_router(RouterConfig config, const base::Clock& clock = base::system_clock());
// Replaces the transport sender; the old one is released (closing its channel if it was the last).
void set_outbound_sender(LxmfRouter& router, rns::transport::TransportInbox sender);
// Takes a signed outbound message in; a message that fails at once is dropped.
void queue_outbound_message(LxmfRouter& router, LxmfMessage message);
// The send rules; gives the message back when it failed at once, else the router keeps it.
std::optional<LxmfMessage> submit_outbound_message(LxmfRouter& router, LxmfMessage message);
// Makes pending Propagated messages due when the chosen node announces; how many changed.
size_t handle_pn_announce(LxmfRouter& router, const Hash16& destination_hash, ByteSpan app_data);
// Parks a Propagated message until its propagation stamp of `cost` over its transient id is
// found; the message then returns to the pending list with `propagation_stamp` set.
void defer_propagation_stamp(LxmfRouter& router, LxmfMessage message, uint8_t cost);
// Drops a node from the propagation peer table and the static peer list.
void remove_propagation_peer(LxmfRouter& router, const Hash16& node_hash);
// Takes the messages whose id is in `ids` out of the pending list, both stamp tables and the
// list of failed propagation stamps; a running search for one of them is stopped. They come
// back as they were, so that the caller sees which had been sent once already.
std::vector<LxmfMessage> withdraw_outbound_messages(LxmfRouter& router, const HashSet32& ids);

// The router's persisted tables from the files in `lxmf_dir` (see the RouterState load:
// a failing file stops there, the tables read before it replaced, the others kept).
std::expected<void, base::IoError> load_router_state(LxmfRouter& router, const std::filesystem::path& lxmf_dir);
// A copy of the persisted tables as a save writes them: expired tickets of both lists are left out.
RouterState router_state_to_save(const LxmfRouter& router);
// Writes the router's persisted tables into `lxmf_dir`.
std::expected<void, base::IoError> save_router_state(const LxmfRouter& router, const std::filesystem::path& lxmf_dir);

}  // namespace lxmf
