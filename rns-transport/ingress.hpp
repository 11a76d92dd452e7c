#pragma once
// Per-interface ingress control: detects bursts of announces (and of path requests)
// arriving on one interface and holds back announces for unknown destinations while an
// announce burst lasts, so that a flood of new destinations cannot crowd out routing.
// Owned by the transport actor inside the interface's registry record; no locking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-transport/ingress/held_store.hpp"
#include "rns-transport/ingress/new_name_pace.hpp"

namespace rns::transport {

// The last 48 monotonic instants, oldest first; pushing onto a full ring drops the oldest.
class InstantRing {
 public:
  static constexpr size_t kCapacity = 48;

  void push(base::MonoInstant instant);
  void pop_oldest();
  base::MonoInstant oldest() const { return slots_[head_]; }
  base::MonoInstant newest() const { return slots_[(head_ + count_ - 1) % kCapacity]; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::array<base::MonoInstant, kCapacity> slots_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

struct IngressControl {
  InstantRing announce_arrivals;
  InstantRing outgoing_announce_times;
  InstantRing path_request_arrivals;
  InstantRing path_request_sends;
  base::MonoInstant created_at{};
  base::MonoInstant burst_activated_at{};
  base::MonoInstant pr_burst_activated_at{};
  base::MonoInstant held_release_at{};
  HeldStore ingress_held;
  double ic_burst_freq_new = 3.0;        // announces per second while the interface is new
  double ic_burst_freq = 10.0;           // announces per second afterwards
  double ic_pr_burst_freq_new = 3.0;     // path requests per second while new
  double ic_pr_burst_freq = 8.0;         // path requests per second afterwards
  double ic_new_time = 7200.0;           // seconds during which the interface counts as new
  double ic_burst_hold = 15.0;           // seconds a burst lasts at least
  double ic_burst_penalty = 15.0;        // seconds from burst start to the first release
  size_t ic_max_held_announces = 256;
  double ic_held_release_interval = 5.0;  // seconds between releases
  double ec_pr_freq = 5.0;               // outgoing path requests per second
  // New names by announcing identity (new_name_pace.hpp).
  NewNamePace new_names;
  bool ingress_control = true;
  bool announce_burst_active = false;
  bool pr_burst_active = false;
  bool egress_control = false;
};

// A controller with the default settings, all instants at the clock's current time.
IngressControl new_ingress_control(const base::Clock& clock);

// Arrival rate per second over `ring`: 0 with `min_samples` entries or fewer, else the
// count over the age of the oldest entry. Drops the oldest entry when it is more than
// 10 s old (one per call).
double timestamp_rate(InstantRing& ring, base::MonoInstant now, size_t min_samples = 2);

// Notes one announce arriving on the interface.
void record_announce_arrival(IngressControl& ic, const base::Clock& clock);

// True while announces are to be held; starts and ends announce bursts.
bool should_hold_announce(IngressControl& ic, const base::Clock& clock);

// True when the announcing identity may bring one more destination never heard before in over
// the interface now (it is then counted); false once it names new destinations faster than an
// honest identity does. Always true with ingress control off.
bool admit_new_destination(IngressControl& ic, const base::Hash16& identity, const base::Clock& clock);

// Stores `held` in turn with its source's others; silently drops it when its hop count exceeds
// 126, and takes room from the source holding the most when the store is full.
void hold_announce(IngressControl& ic, HeldAnnounce held);

// Takes out the next held announce in turn by source when a release is due, and schedules the
// next release. A release waits for the burst's penalty and then, while the announces still come
// at the burst's rate, for its minimum duration: a flood that never lets up holds a newcomer only
// that long. A source whose identity has used its allowance of new names is passed over.
std::optional<HeldAnnounce> take_release_candidate(IngressControl& ic, const base::Clock& clock);

// Looks up one configuration value of an interface by key.
using ConfigLookup = std::function<std::optional<std::string>(std::string_view key)>;

// Copies the interface's "ic_*", "ec_pr_freq", "ingress_control" and "egress_control"
// values over the controller's settings (unparsable values are ignored); interfaces of a
// kind above 1 get ingress control switched off.
void apply_interface_control_overrides(IngressControl& ic, const ConfigLookup& lookup, int interface_kind);

}  // namespace rns::transport
