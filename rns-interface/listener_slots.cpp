/*
 * Works out a listener's limits and counts its held slots under one mutex, in total and by host. A
 * taken slot shares ownership of the counter, so the counter lives as long as a connection holds a
 * slot. Releasing a slot, dropping it or assigning over it lowers the counts once.
 */
#include "rns-interface/listener_slots.hpp"

#include <algorithm>
#include <utility>

namespace rns::iface {

size_t peers_within_file_limit(size_t max_peers, std::optional<uint64_t> soft_limit) {
  if (!soft_limit) return std::max<size_t>(max_peers, 1);
  // 1024 leaves 768, while 512 and below are halved, which also keeps the subtraction from
  // wrapping.
  const uint64_t usable = *soft_limit > 2 * kFileHeadroom ? *soft_limit - kFileHeadroom : *soft_limit / 2;
  return static_cast<size_t>(std::clamp<uint64_t>(max_peers, 1, std::max<uint64_t>(usable, 1)));
}

size_t host_share(size_t max_peers) {
  // 1024 gives 64, 100 is raised to 32, and 20 stays 20.
  return std::min(max_peers, std::max(kLeastHostShare, max_peers / kHostShareDivisor));
}

ListenerSlot& ListenerSlot::operator=(ListenerSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first; the moved-from one is left empty and gives nothing
    // back.
    release();
    slots_ = std::move(other.slots_);
    host_ = std::move(other.host_);
  }
  return *this;
}

void ListenerSlot::release() {
  if (!slots_) return;
  slots_->give_back(host_);
  slots_.reset();
}

std::shared_ptr<ListenerSlots> ListenerSlots::create(size_t max_peers, size_t per_host) {
  return std::shared_ptr<ListenerSlots>(new ListenerSlots(max_peers, per_host));
}

std::expected<ListenerSlot, SlotRefusal> ListenerSlots::take(const std::string& host) {
  {
    const std::lock_guard lock(mutex_);
    if (held_ >= max_peers_) return std::unexpected(SlotRefusal::Full);
    if (!host.empty()) {
      size_t& of_host = by_host_[host];
      if (of_host >= per_host_) {
        // Reached when per_host_ is 0: the lookup above has just inserted an entry that must not
        // stay.
        if (of_host == 0) by_host_.erase(host);
        return std::unexpected(SlotRefusal::HostFull);
      }
      ++of_host;
    }
    ++held_;
  }
  return ListenerSlot(shared_from_this(), host);
}

size_t ListenerSlots::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

size_t ListenerSlots::held_by(const std::string& host) const {
  const std::lock_guard lock(mutex_);
  auto it = by_host_.find(host);
  return it == by_host_.end() ? 0 : it->second;
}

void ListenerSlots::give_back(const std::string& host) {
  const std::lock_guard lock(mutex_);
  --held_;
  if (host.empty()) return;
  auto it = by_host_.find(host);
  if (it != by_host_.end() && --it->second == 0) by_host_.erase(it);
}

}  // namespace rns::iface
