#pragma once
// Path responses waiting for the interfaces that asked. A destination's announce-table slot
// holds the next response to leave; the others wait in `held_announces`, first come first
// out, each asking interface once (a second request from it is collapsed into its entry),
// with the rebroadcast they displaced waiting last. One source (source_key.hpp: a host's
// connections together) holds at most kMaxWaitingAnswersPerSource of a destination's
// answers, and past kMaxWaitingAnswers the source holding the most loses its oldest. Each
// run of the announce table sends one due answer per source, so a flood of requests for one
// destination delays another source's answer by one run at most.

#include <cstddef>
#include <cstdint>

#include "rns-transport/actor/state.hpp"

namespace rns::transport {

inline constexpr size_t kMaxWaitingAnswersPerSource = 4;
inline constexpr size_t kMaxWaitingAnswers = 64;  // per destination

// An announce-table entry that is a path response for its attached interface.
bool is_path_response_entry(const AnnounceEntry& entry);

// Files a path response for the interface it is attached to (see above).
void file_path_response(TransportState& state, const Hash16& destination, AnnounceEntry response);

// A rebroadcast that arrives while a response holds the destination's slot waits aside, in
// place of an older one. False, with `entry` untouched, when no response holds the slot.
bool set_rebroadcast_aside(TransportState& state, const Hash16& destination, AnnounceEntry& entry);

// Sends the destination's due responses at `t`, its slot's first, then one per source that
// has not had one in this run, in the order they came.
void send_due_path_answers(TransportState& state, const Hash16& destination, double t);

// Lets displaced rebroadcasts that fall due go out on time while answers still hold their
// slot; `rebroadcast` does what the announce table does with a due entry.
template <typename Rebroadcast>
void rebroadcast_displaced_announces(TransportState& state, double t, Rebroadcast&& rebroadcast);

// Drops the answers waiting for an interface that has gone.
void forget_path_answers_of(TransportState& state, uint64_t interface_id);

template <typename Rebroadcast>
void rebroadcast_displaced_announces(TransportState& state, double t, Rebroadcast&& rebroadcast) {
  for (auto it = state.held_announces.begin(); it != state.held_announces.end();) {
    std::optional<AnnounceEntry>& displaced = it->second.displaced;
    if (displaced && displaced->retransmit_at <= t && !displaced->block_rebroadcasts &&
        !rebroadcast(*displaced)) {
      displaced.reset();
    }
    if (!displaced && it->second.answers.empty()) {
      it = state.held_announces.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace rns::transport
