/*
 * Turns registered interface settings into signed announce packets on a periodic loop. The loop
 * registers the destination first, then alternates between preparing the due entries and sending
 * what was prepared. Each payload starts as a packed record whose hash is the input of the stamp
 * search, and the stamp is kept with its entry so that an unchanged record skips the search. An
 * entry is updated only after its payload is complete, so a failed preparation leaves it due at
 * the next tick.
 */
#include "rns-runtime/discovery/announcer.hpp"

#include <msgpack.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "base/log.hpp"
#include "base/msgpack/writer.hpp"
#include "base/sync/select.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/discovery/format.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::runtime {
namespace {

constexpr std::string_view kAnnouncerLogTarget = "rns_runtime::reticulum";

// Compared exactly, including case. An entry of another type stays in the table and counts as
// skipped on each tick.
constexpr std::array<std::string_view, 6> kAnnouncedTypes = {
    "TCPClientInterface", "TCPServerInterface", "BackboneInterface",
    "I2PInterface",       "KISSInterface",      "RNodeInterface",
};

using RecordPacker = msgpack::packer<msgpack::sbuffer>;

void pack_text(RecordPacker& p, std::string_view s) {
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// msgpack's own double packing writes whole numbers as integers; receivers want float 64.
void pack_f64(msgpack::sbuffer& buffer, double value) {
  // The packer holds no bytes back, so writing straight to its buffer puts the value right behind
  // the key just packed.
  base::RecordWriter writer;
  writer.f64(value);
  buffer.write(reinterpret_cast<const char*>(writer.data().data()), writer.data().size());
}

// An absent value writes neither key nor nil, which matches the map count taken beforehand.
// Integers take their shortest form whatever their C++ type: port 4242 becomes 0xCD 0x10 0x92.
template <typename T>
void pack_optional_uint(RecordPacker& p, uint8_t key, const std::optional<T>& value) {
  if (!value) return;
  p.pack_uint8(key);
  p.pack_uint64(*value);
}

void pack_optional_text(RecordPacker& p, uint8_t key, const std::optional<std::string>& value) {
  if (!value) return;
  p.pack_uint8(key);
  pack_text(p, *value);
}

}  // namespace

DiscoveryStamper::DiscoveryStamper(std::shared_ptr<const transport::discovery::StampProvider> provider,
                                   base::BlockingPool& pool)
    : provider_(std::move(provider)), pool_(&pool) {}

asio::awaitable<std::optional<base::ByteVec>> DiscoveryStamper::generate(base::Hash32 info_hash, uint8_t cost) const {
  if (cost == 0) co_return base::ByteVec(transport::discovery::kStampSize, 0);
  auto provider = provider_;
  // The job owns a reference to the provider and copies of its inputs, so nothing it reads on the
  // pool thread belongs to this object or to the caller.
  auto search = [provider, info_hash, cost] { return provider->generate(info_hash, cost); };
  auto found = co_await base::run_blocking(*pool_, std::move(search));
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

asio::awaitable<uint8_t> DiscoveryStamper::value(base::Hash32 info_hash, base::ByteVec stamp) const {
  if (stamp.size() != transport::discovery::kStampSize) co_return 0;
  auto provider = provider_;
  auto rate = [provider, info_hash, stamp = std::move(stamp)] { return provider->value(info_hash, stamp); };
  auto rated = co_await base::run_blocking(*pool_, std::move(rate));
  // A rating job that gave no result also counts as 0, so the caller cannot tell it from a
  // worthless stamp.
  co_return rated.value_or(0);
}

// Runs on the calling thread, unlike the search and the rating. Cost 0 passes before the length is
// looked at, so even an empty stamp is accepted then.
bool DiscoveryStamper::validate(const base::Hash32& info_hash, base::ByteSpan stamp, uint8_t cost) const {
  if (cost == 0) return true;
  if (stamp.size() != transport::discovery::kStampSize) return false;
  return provider_->validate(info_hash, stamp, cost);
}

bool is_announced_discovery_type(std::string_view interface_type) {
  return std::find(kAnnouncedTypes.begin(), kAnnouncedTypes.end(), interface_type) != kAnnouncedTypes.end();
}

// The same settings and transport id give the same bytes, and prepare() depends on that when it
// compares hashes to reuse a stamp.
base::ByteVec encode_discovery_record(const InterfaceDiscoverySettings& s, const base::Hash16& transport_id) {
  namespace key = transport::discovery::key;
  // Seven entries are always written, and the map header needs the total before any of them. With
  // only reachable_on and port set, the count is 9. A new optional entry must be added both to
  // this list and to the packing below, or the header disagrees with the contents and the record
  // cannot be decoded.
  uint32_t count = 7;
  for (bool present : {s.reachable_on.has_value(), s.port.has_value(), s.ifac_netname.has_value(),
                       s.ifac_netkey.has_value(), s.frequency.has_value(), s.bandwidth.has_value(),
                       s.spreading_factor.has_value(), s.coding_rate.has_value(), s.modulation.has_value(),
                       s.channel.has_value()}) {
    count += present ? 1 : 0;
  }
  msgpack::sbuffer buffer;
  RecordPacker p(buffer);
  p.pack_map(count);
  p.pack_uint8(key::kType);
  pack_text(p, s.interface_type);
  p.pack_uint8(key::kTransport);
  s.transport ? p.pack_true() : p.pack_false();
  p.pack_uint8(key::kTransportId);
  p.pack_bin(static_cast<uint32_t>(transport_id.size()));
  p.pack_bin_body(reinterpret_cast<const char*>(transport_id.data()), static_cast<uint32_t>(transport_id.size()));
  p.pack_uint8(key::kName);
  pack_text(p, s.name);
  p.pack_uint8(key::kLatitude);
  pack_f64(buffer, s.latitude);
  p.pack_uint8(key::kLongitude);
  pack_f64(buffer, s.longitude);
  p.pack_uint8(key::kHeight);
  pack_f64(buffer, s.height);
  pack_optional_text(p, key::kReachableOn, s.reachable_on);
  pack_optional_uint(p, key::kPort, s.port);
  pack_optional_text(p, key::kIfacNetname, s.ifac_netname);
  pack_optional_text(p, key::kIfacNetkey, s.ifac_netkey);
  pack_optional_uint(p, key::kFrequency, s.frequency);
  pack_optional_uint(p, key::kBandwidth, s.bandwidth);
  pack_optional_uint(p, key::kSf, s.spreading_factor);
  pack_optional_uint(p, key::kCr, s.coding_rate);
  pack_optional_text(p, key::kModulation, s.modulation);
  pack_optional_uint(p, key::kChannel, s.channel);
  return base::ByteVec(buffer.data(), buffer.data() + buffer.size());
}

DiscoveryAnnouncer::DiscoveryAnnouncer(
    DiscoveryAnnouncerContext context,
    const std::vector<std::pair<InterfaceDiscoverySettings, uint64_t>>& registrations)
    : context_(std::move(context)) {
  // Read from context_ because the parameter has been moved from. The instance identity must not
  // be null here, and it gives the id even when a network identity signs.
  const base::Hash16 transport_id = context_.identity->hash();
  for (const auto& [settings, interface_id] : registrations) {
    // A later registration with the same interface id replaces the earlier one. The map also fixes
    // the order of a tick: ascending interface id.
    entries_.insert_or_assign(interface_id, Entry{.settings = settings, .transport_id = transport_id});
  }
}

// The entry is held by reference across the waits below. That works because entries_ is filled in
// the constructor and never gains or loses an element afterwards.
asio::awaitable<std::optional<base::ByteVec>> DiscoveryAnnouncer::prepare(uint64_t interface_id, Entry& entry,
                                                                          double now) {
  const InterfaceDiscoverySettings& s = entry.settings;
  base::ByteVec record = encode_discovery_record(s, entry.transport_id);
  base::Hash32 info_hash = crypto::full_hash(record);

  std::optional<base::ByteVec> stamp;
  // A stamp belongs to one hash, so any change in the record calls for a new search. The cost is
  // not part of the record and a matching hash says nothing about it, which is enough while an
  // entry's settings stay fixed.
  if (entry.cached_stamp && entry.cached_info_hash == info_hash) {
    stamp = entry.cached_stamp;
  } else {
    stamp = co_await context_.stamper->generate(info_hash, s.stamp_value);
  }
  // Covers both a search that gave up and a stamp of the wrong length. Leaving before the cache is
  // written means the next due tick searches again.
  if (!stamp || stamp->size() != transport::discovery::kStampSize) co_return std::nullopt;

  // An entry that asks for encryption is never announced in the clear.
  SharedIdentity network = context_.network_identity;
  transport::discovery::DiscoveryEncryptor encrypt = [network](base::ByteSpan body) -> std::optional<base::ByteVec> {
    if (!network) return std::nullopt;
    auto sealed = identity::identity_encrypt(*network, body);
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  };
  auto app_data = transport::discovery::build_discovery_announce_data(
      std::move(record), *stamp, s.encrypt, static_cast<uint8_t>(s.runtime_flag ? 1 : 0), &encrypt);
  if (!app_data) co_return std::nullopt;

  // Only the trace line below uses the value; it does not decide whether the announce goes out.
  uint8_t value = co_await context_.stamper->value(info_hash, *stamp);
  // The entry changes only here, after the last wait and the last way to fail. The time is that of
  // the tick, not of the send, so entries prepared together fall due together.
  entry.last_announce = now;
  entry.cached_info_hash = info_hash;
  entry.cached_stamp = std::move(stamp);
  BASE_LOG(trace, kAnnouncerLogTarget, "discovery announce prepared", {"interface_id", interface_id},
           {"name", s.name}, {"stamp_value", value});
  co_return app_data;
}

asio::awaitable<std::vector<PreparedDiscoveryAnnounce>> DiscoveryAnnouncer::prepare_tick() {
  // A last_announce of 0 stands for never announced, so a clock reading below zero is raised to 0
  // and no negative time is stored.
  const double now = std::max(context_.clock->now_timestamp(), 0.0);
  std::vector<PreparedDiscoveryAnnounce> due;
  size_t skipped = 0;
  for (auto& [interface_id, entry] : entries_) {
    const InterfaceDiscoverySettings& s = entry.settings;
    // With an interval of 3600 and a last announce at 1000, the entry is skipped at 4599 and due
    // at 4600. If the clock steps back, the difference shrinks and the entry waits longer.
    const bool not_due =
        entry.last_announce > 0.0 && static_cast<double>(s.announce_interval) > now - entry.last_announce;
    if (!s.enabled || !is_announced_discovery_type(s.interface_type) || not_due) {
      ++skipped;
      continue;
    }
    auto app_data = co_await prepare(interface_id, entry, now);
    if (!app_data) {
      ++skipped;
      continue;
    }
    due.push_back({interface_id, std::move(*app_data)});
  }
  // Each entry ends up in exactly one of the two counts, so due and skipped add up to registered;
  // failed preparations are among the skipped.
  BASE_LOG(debug, kAnnouncerLogTarget, "discovery announcer tick", {"due", due.size()}, {"skipped", skipped},
           {"registered", entries_.size()});
  co_return due;
}

const identity::Identity& DiscoveryAnnouncer::announcing_identity() const {
  return context_.network_identity ? *context_.network_identity : *context_.identity;
}

// The hash depends on the signing identity. Registration and sending both take it from here, so
// the transport sees its own destination in the announces.
base::Hash16 DiscoveryAnnouncer::destination() const {
  return identity::destination_hash(transport::discovery::kDiscoveryAspect, announcing_identity().hash());
}

asio::awaitable<void> DiscoveryAnnouncer::register_destination() const {
  const transport::TransportClient client(context_.inbox);
  co_await client.register_destination(std::string(transport::discovery::kDiscoveryAspect), destination(),
                                       std::nullopt);
}

asio::awaitable<void> DiscoveryAnnouncer::send(const std::vector<PreparedDiscoveryAnnounce>& announces) {
  const identity::Identity& announcing = announcing_identity();
  const base::Hash16 destination = this->destination();
  for (const PreparedDiscoveryAnnounce& announce : announces) {
    auto packet = build_named_announce(announcing, transport::discovery::kDiscoveryAspect,
                                       base::ByteSpan(announce.app_data));
    if (!packet) {
      // One announce that cannot be built is dropped with a warning, and the rest are still sent.
      BASE_LOG(warn, kAnnouncerLogTarget, "failed to build discovery announce", {"error", packet.error()});
      continue;
    }
    transport::TransportCommand command =
        transport::cmd::Outbound{transport::OutboundPacket{base::Bytes(std::move(*packet)), destination}};
    // A closed inbox means the transport has stopped; the loop still ends only on shutdown.
    (void)co_await context_.inbox.send(std::move(command));
  }
}

asio::awaitable<void> run_discovery_announcer(
    DiscoveryAnnouncerContext context, std::vector<std::pair<InterfaceDiscoverySettings, uint64_t>> registrations) {
  DiscoveryAnnouncer announcer(std::move(context), registrations);
  // The parameter was moved into the announcer, so the loop reads the shutdown signal and timers
  // from there.
  const DiscoveryAnnouncerContext& ctx = announcer.context();
  co_await announcer.register_destination();
  for (;;) {
    auto due = co_await announcer.prepare_tick();
    co_await announcer.send(due);
    // Catches a shutdown that came during a long stamp search or a full inbox, before another wait
    // is set up.
    if (ctx.shutdown.is_triggered()) co_return;
    base::TimerSource& timers = *ctx.timers;
    // The deadline counts from the end of the tick's work: if a tick takes 5 s, the next starts 65
    // s after it began.
    auto woke = co_await base::select(base::at_deadline(timers, timers.now() + kDiscoveryAnnouncerPeriod),
                                      base::on_shutdown(ctx.shutdown));
    // Index 1 is the second argument of select, the shutdown; index 0 is the timer and starts the
    // next tick.
    if (woke.index() == 1) co_return;
  }
}

}  // namespace rns::runtime
