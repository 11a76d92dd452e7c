#pragma once
// The slots of one listener: how many connections it serves at once, and how many of them one
// remote host may hold, so that one host opening connections without end keeps no one else out.
// A connection holds its slot until its reader ends.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace rns::iface {

// File descriptors a listener leaves to the rest of the process: the database, the log files,
// the other interfaces and the runtime's own.
inline constexpr uint64_t kFileHeadroom = 256;
// The least share of one host, for a listener of few slots.
inline constexpr size_t kLeastHostShare = 32;
inline constexpr size_t kHostShareDivisor = 16;

// What a listener configured for `max_peers` serves within the open-file limit `soft_limit`
// (nothing: unknown): at most the limit less kFileHeadroom (half the limit when that is less),
// and at least one.
size_t peers_within_file_limit(size_t max_peers, std::optional<uint64_t> soft_limit);

// The connections one remote host may hold of a listener's `max_peers`: a sixteenth, at least
// kLeastHostShare, and never more than `max_peers`.
size_t host_share(size_t max_peers);

enum class SlotRefusal {
  Full,      // every slot is held
  HostFull,  // the remote host holds its share
};

class ListenerSlots;

// One connection's slot, given back when it is dropped (or released). Empty when default-made.
class ListenerSlot {
 public:
  ListenerSlot() = default;
  ListenerSlot(ListenerSlot&& other) noexcept = default;
  ListenerSlot& operator=(ListenerSlot&& other) noexcept;
  ListenerSlot(const ListenerSlot&) = delete;
  ListenerSlot& operator=(const ListenerSlot&) = delete;
  ~ListenerSlot() { release(); }

  void release();

 private:
  friend class ListenerSlots;
  ListenerSlot(std::shared_ptr<ListenerSlots> slots, std::string host)
      : slots_(std::move(slots)), host_(std::move(host)) {}

  std::shared_ptr<ListenerSlots> slots_;
  std::string host_;
};

// The slots of one listener. Taken by its accept loop, given back from each connection's own
// strand, hence the lock.
class ListenerSlots : public std::enable_shared_from_this<ListenerSlots> {
 public:
  static std::shared_ptr<ListenerSlots> create(size_t max_peers, size_t per_host);

  // A slot for a connection from `host` (a base::host_key; empty: unknown, counted in the
  // whole only), or why there is none.
  std::expected<ListenerSlot, SlotRefusal> take(const std::string& host);

  size_t max_peers() const { return max_peers_; }
  size_t per_host() const { return per_host_; }
  size_t held() const;
  size_t held_by(const std::string& host) const;

 private:
  friend class ListenerSlot;
  ListenerSlots(size_t max_peers, size_t per_host) : max_peers_(max_peers), per_host_(per_host) {}
  void give_back(const std::string& host);

  const size_t max_peers_;
  const size_t per_host_;
  mutable std::mutex mutex_;
  size_t held_ = 0;                                  // guarded by mutex_
  std::unordered_map<std::string, size_t> by_host_;  // guarded by mutex_; hosts holding none are gone
};

}  // namespace rns::iface
