#include "rns-transport/actor/path_answers.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rns-transport/actor/source_key.hpp"
#include "rns-transport/actor/transmit.hpp"

namespace rns::transport {

namespace {

bool for_interface(const AnnounceEntry& entry, uint64_t interface_id) {
  return is_path_response_entry(entry) && entry.attached_interface == interface_id;
}

// A later request from the same interface asks for the same: its entry keeps its place and
// its time, and carries the newest response.
void collapse_into(AnnounceEntry& waiting, AnnounceEntry&& response) {
  waiting.packet = std::move(response.packet);
  waiting.hops = response.hops;
  waiting.received_from = response.received_from;
}

// Keeps a destination's waiting answers within their bounds: the source of the newcomer
// within its share, then all of them within kMaxWaitingAnswers, taking the oldest of the
// source holding the most. `slot_source` is the source of the answer in the slot, which
// counts but never goes.
void bound_waiting_answers(std::deque<WaitingPathAnswer>& answers, const std::string& slot_source) {
  std::unordered_map<std::string, size_t> held{{slot_source, 1}};
  for (const WaitingPathAnswer& answer : answers) ++held[answer.source];
  const auto drop_oldest_of = [&](const std::string& source) {
    auto oldest = std::find_if(answers.begin(), answers.end(),
                               [&](const WaitingPathAnswer& answer) { return answer.source == source; });
    if (oldest == answers.end()) return false;
    answers.erase(oldest);
    --held[source];
    return true;
  };
  const std::string newcomer = answers.back().source;
  while (held[newcomer] > kMaxWaitingAnswersPerSource && drop_oldest_of(newcomer)) {
  }
  while (answers.size() > kMaxWaitingAnswers) {
    auto loudest = std::max_element(answers.begin(), answers.end(),
                                    [&](const WaitingPathAnswer& a, const WaitingPathAnswer& b) {
                                      return held[a.source] < held[b.source];
                                    });
    if (!drop_oldest_of(std::string(loudest->source))) break;
  }
}

bool is_due(const AnnounceEntry& entry, double t) { return entry.retransmit_at <= t; }

// The answer to take the slot next: the first due one of a source not yet served in this
// run, else the first of all.
std::deque<WaitingPathAnswer>::iterator next_answer(std::deque<WaitingPathAnswer>& answers,
                                                   const std::vector<std::string>& served, double t) {
  auto unserved = std::find_if(answers.begin(), answers.end(), [&](const WaitingPathAnswer& answer) {
    return is_due(answer.entry, t) && std::find(served.begin(), served.end(), answer.source) == served.end();
  });
  return unserved != answers.end() ? unserved : answers.begin();
}

// Once a response has gone: the next waiting answer takes the slot, or the displaced
// rebroadcast once none waits.
void refill_slot(TransportState& state, const Hash16& destination, const std::vector<std::string>& served, double t) {
  auto held = state.held_announces.find(destination);
  if (held == state.held_announces.end()) return;
  std::deque<WaitingPathAnswer>& answers = held->second.answers;
  if (!answers.empty()) {
    auto next = next_answer(answers, served, t);
    state.announce_table.insert_or_assign(destination, std::move(next->entry));
    answers.erase(next);
  } else if (held->second.displaced) {
    state.announce_table.insert_or_assign(destination, std::move(*held->second.displaced));
    held->second.displaced.reset();
  }
  if (answers.empty() && !held->second.displaced) state.held_announces.erase(held);
}

}  // namespace

bool is_path_response_entry(const AnnounceEntry& entry) {
  return entry.attached_interface && entry.block_rebroadcasts;
}

void file_path_response(TransportState& state, const Hash16& destination, AnnounceEntry response) {
  const uint64_t asking = *response.attached_interface;
  auto pending = state.announce_table.find(destination);
  if (pending == state.announce_table.end()) {
    state.announce_table.emplace(destination, std::move(response));
    return;
  }
  if (for_interface(pending->second, asking)) {
    collapse_into(pending->second, std::move(response));
    return;
  }
  HeldAnnounces& held = state.held_announces[destination];
  if (!is_path_response_entry(pending->second)) {
    held.displaced = std::move(pending->second);
    pending->second = std::move(response);
    return;
  }
  auto waiting = std::find_if(held.answers.begin(), held.answers.end(),
                              [&](const WaitingPathAnswer& answer) { return for_interface(answer.entry, asking); });
  if (waiting != held.answers.end()) {
    collapse_into(waiting->entry, std::move(response));
    return;
  }
  held.answers.push_back(WaitingPathAnswer{std::move(response), source_key(state, asking)});
  bound_waiting_answers(held.answers, source_key(state, pending->second.attached_interface));
}

bool set_rebroadcast_aside(TransportState& state, const Hash16& destination, AnnounceEntry& entry) {
  auto pending = state.announce_table.find(destination);
  if (pending == state.announce_table.end() || !is_path_response_entry(pending->second)) return false;
  // It leaves no sooner than the answer holding the slot now: heard first, the newer announce
  // would make that asker drop its answer as older. Answers filed later hold it back no more,
  // or a request every grace period would keep it from everyone.
  entry.retransmit_at = std::max(entry.retransmit_at, pending->second.retransmit_at);
  state.held_announces[destination].displaced = std::move(entry);
  return true;
}

void send_due_path_answers(TransportState& state, const Hash16& destination, double t) {
  std::vector<std::string> served;
  for (;;) {
    auto slot = state.announce_table.find(destination);
    if (slot == state.announce_table.end() || !is_path_response_entry(slot->second) || !is_due(slot->second, t)) {
      return;
    }
    const uint64_t asking = *slot->second.attached_interface;
    const base::Bytes packet = slot->second.packet;
    std::string source = source_key(state, asking);
    if (std::find(served.begin(), served.end(), source) != served.end()) return;
    send_to_interface(state, asking, packet);
    served.push_back(std::move(source));
    state.announce_table.erase(slot);
    refill_slot(state, destination, served, t);
  }
}

void forget_path_answers_of(TransportState& state, uint64_t interface_id) {
  for (auto& [destination, held] : state.held_announces) {
    std::erase_if(held.answers, [&](const WaitingPathAnswer& answer) { return for_interface(answer.entry, interface_id); });
  }
  std::erase_if(state.held_announces,
                [](const auto& kv) { return kv.second.answers.empty() && !kv.second.displaced; });
}

}  // namespace rns::transport
