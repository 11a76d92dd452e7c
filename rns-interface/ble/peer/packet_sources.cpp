#include "rns-interface/ble/peer/packet_sources.hpp"

#include "rns-crypto/siphash.hpp"

#include <algorithm>

namespace rns::iface::ble {

namespace {

bool packet_sources_expired(base::MonoInstant last, base::MonoInstant now) {
  return now >= last && now - last >= kBleEchoWindow;
}

}  // namespace

uint64_t ble_packet_key(base::ByteSpan packet) { return rns::crypto::siphash13_zero_key(packet); }

void BlePacketSources::record(const std::string& peer, base::ByteSpan packet) {
  const uint64_t key = ble_packet_key(packet);
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  // One sweep a second keeps recording cheap while the memory stays bounded.
  if (now >= last_sweep_ + std::chrono::seconds(1)) expire_locked(now);
  Entry& entry = entries_[key];
  if (std::find(entry.sources.begin(), entry.sources.end(), peer) == entry.sources.end())
    entry.sources.push_back(peer);
  entry.last = now;
}

bool BlePacketSources::is_echo(const std::string& peer, base::ByteSpan packet) const {
  const uint64_t key = ble_packet_key(packet);
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || packet_sources_expired(found->second.last, now)) return false;
  const auto& sources = found->second.sources;
  return std::find(sources.begin(), sources.end(), peer) != sources.end();
}

void BlePacketSources::expire() {
  const base::MonoInstant now = timers_->now();
  std::lock_guard lock(mutex_);
  expire_locked(now);
}

size_t BlePacketSources::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void BlePacketSources::expire_locked(base::MonoInstant now) {
  last_sweep_ = now;
  std::erase_if(entries_, [now](const auto& entry) { return packet_sources_expired(entry.second.last, now); });
}

}  // namespace rns::iface::ble
