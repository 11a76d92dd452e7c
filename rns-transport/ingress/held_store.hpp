#pragma once
// What ingress control holds back on one interface, by source: the announcing identity. Held
// announces leave in turn by source (within one, fewest hops first), so a loud source's pile
// never stands before a newcomer's one announce; a full store takes room from the source
// holding the most, never from a quieter one for the loudest's sake. Across the node, the
// held announces of all interfaces together have a bound of their own, shared out the same
// way by remote host (a listener's connections from one host together) or interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/bytes.hpp"

namespace rns::transport {

struct TransportState;

// Announces held on all of a node's interfaces together at most: each interface holds up to
// its `ic_max_held_announces`, and a hub with many connections would otherwise hold that many
// times over.
inline constexpr size_t kHeldAnnounceBudget = 8'192;

// An announce set aside by ingress control, to be processed again on release.
struct HeldAnnounce {
  base::Bytes raw;  // the announce as processed, without access code
  base::Hash16 destination_hash{};
  uint64_t interface_id = 0;
  uint8_t hops = 0;  // already incremented on receipt
  base::Hash16 identity{};  // the announcing identity's hash: the source it counts for
};

class HeldStore {
 public:
  // Holds `held`, replacing an earlier announce of its destination. A store already holding
  // `capacity` gives up the entry with the most hops of the source holding the most, counting
  // `held` in: its own source's when that is the loudest (then `held` itself may be the one).
  void hold(HeldAnnounce held, size_t capacity);
  // The next source in turn whose identity `eligible` admits gives up its announce with the
  // fewest hops (the oldest of those) and goes to the back of the turn.
  std::optional<HeldAnnounce> take_next(const std::function<bool(const base::Hash16& identity)>& eligible);
  // Takes the destination's announce out of turn; nothing when none is held.
  std::optional<HeldAnnounce> take(const base::Hash16& destination) { return extract(destination); }
  // Drops entries, from the source holding the most each time, until `count` remain.
  void trim_to(size_t count);
  void clear();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const base::Hash16& destination) const { return entries_.contains(destination); }
  const HeldAnnounce* find(const base::Hash16& destination) const;
  size_t held_by(const base::Hash16& identity) const;
  // Entries of the source holding the most.
  size_t loudest() const;

 private:
  // Within a source: fewest hops first, then in the order held.
  using Order = std::tuple<uint8_t, uint64_t, base::Hash16>;
  struct Entry {
    HeldAnnounce announce;
    uint64_t seq = 0;
  };
  struct Source {
    std::set<Order> order;
    uint64_t turn = 0;
  };
  // Sources by entries held, the most first; among equals the one whose turn comes first.
  struct ByCount {
    bool operator()(const std::pair<size_t, uint64_t>& a, const std::pair<size_t, uint64_t>& b) const {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    }
  };

  void insert(HeldAnnounce held);
  std::optional<HeldAnnounce> extract(const base::Hash16& destination);
  // Drops the entry with the most hops (the newest of those) of `identity`'s source.
  void drop_last_of(base::Hash16 identity);
  const base::Hash16& loudest_identity() const;
  void set_turn(Source& source, const base::Hash16& identity, uint64_t turn);

  std::unordered_map<base::Hash16, Entry, base::ArrayHash> entries_;
  std::unordered_map<base::Hash16, Source, base::ArrayHash> sources_;
  std::map<uint64_t, base::Hash16> turns_;  // turn -> identity, next in turn first
  std::set<std::pair<size_t, uint64_t>, ByCount> by_count_;
  uint64_t next_seq_ = 0;
  uint64_t next_turn_ = 0;
};

// Trims what ingress control holds on all interfaces to nine tenths of `held_announce_budget`
// once they hold more. Each remote host (a listener's connections from one host together, else
// an interface) keeps up to a common level, the highest at which all fit; a host above it
// gives up from its interfaces holding the most, each from its loudest identity.
void trim_held_announces(TransportState& state);

}  // namespace rns::transport
