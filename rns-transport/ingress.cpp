/*
 * Decides, for one interface, whether an arriving announce is held and when a held one may leave
 * again. Arrivals are timestamped into a ring, the ring gives a rate, and a rate above the
 * threshold starts a burst that also sets the earliest release time. The functions share one
 * IngressControl and change it even when they only seem to ask, since measuring a rate can drop an
 * old sample. An arrival has to be recorded before should_hold_announce can count it.
 */
#include "rns-transport/ingress.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>

namespace rns::transport {
namespace {

using base::MonoInstant;

constexpr double kRateWindowSeconds = 10.0;
constexpr uint8_t kMaxHeldHops = 126;
// Settings come from configuration; keep instant arithmetic far from overflow.
constexpr double kMaxOffsetSeconds = 1e9;

double seconds_between(MonoInstant from, MonoInstant to) {
  return std::chrono::duration<double>(to - from).count();
}

MonoInstant add_seconds(MonoInstant instant, double seconds) {
  // NaN has to go first, because std::clamp would pass it through and converting it to an integer
  // duration is undefined. The 1e9 s limit is 1e18 ns, which still fits a signed 64-bit count.
  if (std::isnan(seconds)) seconds = 0.0;
  seconds = std::clamp(seconds, -kMaxOffsetSeconds, kMaxOffsetSeconds);
  return instant + std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(seconds));
}

// Announce burst threshold: new interfaces tolerate fewer announces per second.
double announce_threshold(const IngressControl& ic, MonoInstant now) {
  // With the defaults, an interface 7199 s old is held to 3 announces per second and one 7200 s
  // old to 10.
  return seconds_between(ic.created_at, now) < ic.ic_new_time ? ic.ic_burst_freq_new : ic.ic_burst_freq;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<double> parse_double(std::string_view text) {
  text = trim(text);
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "10s" is refused, and so is blank text. from_chars reads
  // "inf" and "nan" as numbers, hence the finite check. Negative values are accepted.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<size_t> parse_count(std::string_view text) {
  text = trim(text);
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing into an unsigned type refuses "-1", "2.5" stops at the point, and a number too large
  // for size_t sets an error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool(std::string_view text) {
  std::string word(trim(text));
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word == "true" || word == "yes" || word == "1" || word == "on") return true;
  if (word == "false" || word == "no" || word == "0" || word == "off") return false;
  return std::nullopt;
}

template <typename T, typename Parse>
void override_from(const ConfigLookup& lookup, std::string_view key, T& field, Parse parse) {
  std::optional<std::string> raw = lookup(key);
  if (!raw) return;
  // Tests whether a value was parsed, not the value itself, so a configured false or 0 is still
  // stored.
  if (auto value = parse(*raw)) field = *value;
}

}  // namespace

void InstantRing::push(MonoInstant instant) {
  if (count_ == kCapacity) pop_oldest();
  // When the ring is full, the new instant takes the slot just freed: with head_ 5 and 48 entries,
  // the pop leaves head_ 6 and 47 entries, and (6 + 47) % 48 is 5.
  slots_[(head_ + count_) % kCapacity] = instant;
  ++count_;
}

void InstantRing::pop_oldest() {
  if (count_ == 0) return;
  head_ = (head_ + 1) % kCapacity;
  --count_;
}

IngressControl new_ingress_control(const base::Clock& clock) {
  IngressControl ic;
  MonoInstant now = clock.now_mono();
  ic.created_at = now;
  ic.burst_activated_at = now;
  ic.pr_burst_activated_at = now;
  ic.held_release_at = now;
  return ic;
}

double timestamp_rate(InstantRing& ring, MonoInstant now, size_t min_samples) {
  // Also keeps oldest() from being read on an empty ring, whatever `min_samples` is.
  if (ring.size() <= min_samples) return 0.0;
  double count = static_cast<double>(ring.size());
  double age = seconds_between(ring.oldest(), now);
  // Count and age were taken before this drop, so the result still includes the dropped sample.
  // Three entries with the oldest 12 s back give 0.25 now; the next call finds two and gives 0.
  if (age > kRateWindowSeconds) ring.pop_oldest();
  return age > 0.0 ? count / age : 0.0;
}

void record_announce_arrival(IngressControl& ic, const base::Clock& clock) {
  ic.announce_arrivals.push(clock.now_mono());
}

bool should_hold_announce(IngressControl& ic, const base::Clock& clock) {
  if (!ic.ingress_control) return false;
  MonoInstant now = clock.now_mono();
  double threshold = announce_threshold(ic, now);
  double rate = timestamp_rate(ic.announce_arrivals, now);

  // Ending a burst takes a rate under the threshold, more than ic_burst_hold seconds since it
  // began, and at least 6 arrivals still in the ring. A rate exactly at the threshold neither
  // starts nor ends one.
  if (ic.announce_burst_active) {
    // The announce that ends a burst is still held.
    if (rate < threshold && seconds_between(ic.burst_activated_at, now) > ic.ic_burst_hold &&
        ic.announce_arrivals.size() >= 6) {
      ic.announce_burst_active = false;
    }
    return true;
  }
  if (rate > threshold) {
    ic.announce_burst_active = true;
    ic.burst_activated_at = now;
    // Pushes back the first release even if one was already due from before the burst.
    ic.held_release_at = add_seconds(now, ic.ic_burst_penalty);
    return true;
  }
  return false;
}

bool admit_new_destination(IngressControl& ic, const base::Hash16& identity, const base::Clock& clock) {
  if (!ic.ingress_control) return true;
  return ic.new_names.admit(identity, clock.now_mono());
}

void hold_announce(IngressControl& ic, HeldAnnounce held) {
  // A hop count of 126 is still stored; 127 is dropped.
  if (held.hops > kMaxHeldHops) return;
  ic.ingress_held.hold(std::move(held), ic.ic_max_held_announces);
}

std::optional<HeldAnnounce> take_release_candidate(IngressControl& ic, const base::Clock& clock) {
  if (ic.ingress_held.empty()) return std::nullopt;
  MonoInstant now = clock.now_mono();
  // This one instant serves both waits: the penalty after a burst starts and the interval between
  // two releases.
  if (now < ic.held_release_at) return std::nullopt;
  double threshold = announce_threshold(ic, now);
  // Blocks only while the rate is high and the minimum duration is running. With the defaults, a
  // burst begun at 100 s blocks up to and including 115 s; after that a release goes out even if
  // the flood continues.
  if (timestamp_rate(ic.announce_arrivals, now) >= threshold &&
      seconds_between(ic.burst_activated_at, now) <= ic.ic_burst_hold) {
    return std::nullopt;
  }
  // The filter only asks with may_admit. The allowance is charged below, once an announce has
  // really been taken out, so sources that are merely looked at lose nothing.
  auto released = ic.ingress_held.take_next([&](const base::Hash16& identity) {
    return !ic.ingress_control || ic.new_names.may_admit(identity, now);
  });
  // The release time stays as it is here, so the next call may try again at once.
  if (!released) return std::nullopt;
  if (ic.ingress_control) ic.new_names.admit(released->identity, now);
  ic.held_release_at = add_seconds(now, ic.ic_held_release_interval);
  return released;
}

// Writes settings only; rings, instants and held announces stay as they are, and a key that is
// absent or unparsable keeps its current value.
void apply_interface_control_overrides(IngressControl& ic, const ConfigLookup& lookup, int interface_kind) {
  override_from(lookup, "ic_burst_freq_new", ic.ic_burst_freq_new, parse_double);
  override_from(lookup, "ic_burst_freq", ic.ic_burst_freq, parse_double);
  override_from(lookup, "ic_pr_burst_freq_new", ic.ic_pr_burst_freq_new, parse_double);
  override_from(lookup, "ic_pr_burst_freq", ic.ic_pr_burst_freq, parse_double);
  override_from(lookup, "ic_new_time", ic.ic_new_time, parse_double);
  override_from(lookup, "ic_burst_hold", ic.ic_burst_hold, parse_double);
  override_from(lookup, "ic_burst_penalty", ic.ic_burst_penalty, parse_double);
  override_from(lookup, "ic_max_held_announces", ic.ic_max_held_announces, parse_count);
  override_from(lookup, "ic_held_release_interval", ic.ic_held_release_interval, parse_double);
  override_from(lookup, "ec_pr_freq", ic.ec_pr_freq, parse_double);
  override_from(lookup, "ingress_control", ic.ingress_control, parse_bool);
  override_from(lookup, "egress_control", ic.egress_control, parse_bool);
  // Must come after the overrides, or a configured "ingress_control" of "yes" would switch it back
  // on for these kinds.
  if (interface_kind > 1) ic.ingress_control = false;
}

}  // namespace rns::transport
