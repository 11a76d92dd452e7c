#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/serial/rnode/multi_tasks.hpp"

#include <algorithm>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kRNodeMultiWriterTarget = "rns_interface::rnode_multi";
constexpr std::chrono::seconds kRNodeMultiBeaconCheck{1};

class RNodeMultiWriter {
 public:
  RNodeMultiWriter(RNodeMultiWriterState state, base::Receiver<RNodeMultiItem> queue)
      : s_(std::move(state)), queue_(std::move(queue)) {}

  asio::awaitable<void> run() {
    for (;;) {
      auto next = co_await next_event();
      if (!next) co_return;  // queue closed
      if (!next->packet.size() && next->vport == kBeaconTurn) {
        if (beacon_due() && !co_await write_beacon()) co_return;
        continue;
      }
      if (!s_.flags.device->load()) co_return;
      note_transmission(next->packet);
      if (next->wait_for_ready) co_await wait_for_ready();
      base::ByteVec framed = rnode_multi_select_frame(next->vport, next->packet);
      if (!co_await write(framed)) co_return;
    }
  }

 private:
  // Marks the beacon check in place of a packet; no real packet is sent on this port.
  static constexpr uint8_t kBeaconTurn = 0xFF;

  // The next item, a beacon turn once a second without one (only with a beacon), or nothing
  // when the queue closed.
  asio::awaitable<std::optional<RNodeMultiItem>> next_event() {
    if (!s_.beacon) co_return co_await queue_.recv();
    const base::MonoInstant check = s_.timers->now() + kRNodeMultiBeaconCheck;
    auto event = co_await base::select(base::recv_from(queue_), base::at_deadline(*s_.timers, check));
    if (event.index() == 1) co_return RNodeMultiItem{base::Bytes(), kBeaconTurn, false};
    co_return std::move(std::get<0>(event));
  }

  bool beacon_due() const {
    if (!first_transmission_ || !s_.flags.device->load()) return false;
    const base::MonoInstant now = s_.timers->now();
    if (now < *first_transmission_) return false;
    // Compared in whole seconds: a huge interval must not overflow a finer duration.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *first_transmission_).count();
    return static_cast<uint64_t>(elapsed) >= s_.beacon->interval_s;
  }

  asio::awaitable<bool> write_beacon() {
    BASE_LOG(debug, kRNodeMultiWriterTarget, "RNodeMulti transmitting station-ID beacon on all subinterfaces");
    first_transmission_.reset();
    base::ByteVec out;
    for (const uint8_t vport : s_.vports) rnode_multi_select_frame_into(vport, s_.beacon->callsign, out);
    co_return co_await write(out);
  }

  void note_transmission(base::ByteSpan packet) {
    if (!s_.beacon) return;
    if (std::ranges::equal(packet, s_.beacon->callsign))
      first_transmission_.reset();
    else if (!first_transmission_)
      first_transmission_ = s_.timers->now();
  }

  // A lost READY report holds a packet for about 5 s at most.
  asio::awaitable<void> wait_for_ready() {
    for (int polls = 0; polls < kRNodeMultiReadyPolls; ++polls) {
      if (s_.flags.ready->load() || !s_.flags.device->load()) co_return;
      co_await s_.timers->sleep_for(kRNodeReadyPoll);
    }
  }

  asio::awaitable<bool> write(const base::ByteVec& bytes) {
    auto written = co_await serial_write_frame(s_.port, bytes);
    if (written) co_return true;
    BASE_LOG(warn, kRNodeMultiWriterTarget, "RNodeMulti write error", {"error", written.error().text});
    s_.flags.all_offline();
    co_return false;
  }

  RNodeMultiWriterState s_;
  base::Receiver<RNodeMultiItem> queue_;
  std::optional<base::MonoInstant> first_transmission_;
};

}  // namespace

asio::awaitable<void> run_rnode_multi_writer(RNodeMultiWriterState state, base::Receiver<RNodeMultiItem> queue) {
  RNodeMultiWriter writer(std::move(state), std::move(queue));
  co_await writer.run();
}

}  // namespace rns::iface
