#include "rns-interface/ble/peer/outbound.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/ble/peer/fragment.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <variant>

namespace rns::iface::ble {

namespace {

constexpr const char* kOutboundTarget = "rns_interface::ble_peer";
constexpr const char* kOutboundTraceTarget = "ble_trace";

}  // namespace

void BleWriterRegistry::insert(std::string key, base::Sender<base::Bytes> queue) {
  std::unique_lock lock(mutex_);
  auto next = std::make_shared<std::vector<Entry>>();
  next->reserve(entries_->size() + 1);
  for (const auto& entry : *entries_)
    if (entry.key != key) next->push_back(entry);
  next->push_back(Entry{std::move(key), std::move(queue)});
  entries_ = std::move(next);
}

void BleWriterRegistry::remove(const std::string& key) {
  std::unique_lock lock(mutex_);
  auto next = std::make_shared<std::vector<Entry>>();
  for (const auto& entry : *entries_)
    if (entry.key != key) next->push_back(entry);
  entries_ = std::move(next);
}

void BleWriterRegistry::remove_closed(const std::vector<std::string>& keys) {
  std::unique_lock lock(mutex_);
  auto next = std::make_shared<std::vector<Entry>>();
  for (const auto& entry : *entries_)
    if (!entry.queue.is_closed() || std::find(keys.begin(), keys.end(), entry.key) == keys.end())
      next->push_back(entry);
  entries_ = std::move(next);
}

BleWriterRegistry::Snapshot BleWriterRegistry::snapshot() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

size_t BleWriterRegistry::size() const {
  std::shared_lock lock(mutex_);
  return entries_->size();
}

asio::awaitable<void> pace_ble_fragment(base::TimerSource& timers, size_t index, size_t count) {
  if (count == 0 || index + 1 >= count) co_return;
  co_await timers.sleep_for(kBleFragmentGap);
}

asio::awaitable<void> run_ble_fan_out(BleFanOutContext c, base::Receiver<base::Bytes> transmit) {
  std::vector<std::string> closed;
  while (auto packet = co_await transmit.recv()) {
    if (!c.current()) co_return;
    c.tx_bytes->fetch_add(packet->size());
    const BleWriterRegistry::Snapshot writers = c.writers->snapshot();
    for (const auto& writer : *writers) {
      auto queued = writer.queue.try_send(*packet);
      if (queued) continue;
      if (queued.error().is_full())
        BASE_LOG(warn, kOutboundTarget, "BLE fan-out: peer write queue full, dropping", {"peer", writer.key});
      else
        closed.push_back(writer.key);
    }
    if (!closed.empty()) {
      c.writers->remove_closed(closed);
      closed.clear();
    }
    if (!c.notifier) continue;
    if (ble_frame_count(packet->size(), kBleNotifyFrame, !packet->empty() && (*packet)[0] >= 1 && (*packet)[0] <= 3) == 1) {
      // A raw frame is the packet itself: no copy.
      c.notifier->notify_tx_subscriber(kBleFanOutTxA, *packet);
      c.notifier->notify_tx_subscriber(kBleFanOutTxB, *packet);
      continue;
    }
    auto frames = fragment_ble_packet(*packet, kBleNotifyFrame);
    for (size_t i = 0; i < frames.size(); ++i) {
      base::Bytes frame(std::move(frames[i]));
      c.notifier->notify_tx_subscriber(kBleFanOutTxA, frame);
      c.notifier->notify_tx_subscriber(kBleFanOutTxB, std::move(frame));
      co_await pace_ble_fragment(*c.timers, i, frames.size());
    }
  }
}

namespace {

class BlePeerWriter {
 public:
  BlePeerWriter(BlePeerWriterContext context, base::Receiver<base::Bytes> queue)
      : c_(std::move(context)), queue_(std::move(queue)) {}

  asio::awaitable<void> run() {
    for (;;) {
      const base::MonoInstant check = c_.timers->now() + kBleWriterCheck;
      auto event = co_await base::select(base::recv_from(queue_), base::at_deadline(*c_.timers, check));
      if (event.index() == 1) {
        if (c_.alive->load() && c_.running()) continue;
        break;
      }
      auto& packet = std::get<0>(event);
      if (!packet || !c_.alive->load() || !c_.running()) break;
      if (c_.sources && c_.sources->is_echo(c_.peer, *packet)) continue;
      if (!co_await write_packet(*packet)) break;
    }
    c_.alive->store(false);
  }

 private:
  // False when a frame could not be written.
  asio::awaitable<bool> write_packet(const base::Bytes& packet) {
    auto frames = fragment_ble_packet(packet, c_.frame_size);
    for (size_t i = 0; i < frames.size(); ++i) {
      auto written = co_await write_frame(frames[i]);
      if (!written) {
        BASE_LOG(warn, kOutboundTraceTarget, "BLE mesh peer write failed", {"step", "peer.write_fail"},
                 {"peer", c_.peer}, {"tx_count", tx_count_}, {"frag_len", frames[i].size()}, {"err", written.error()});
        co_return false;
      }
      co_await pace_ble_fragment(*c_.timers, i, frames.size());
    }
    if (frames.empty()) co_return true;
    if (++tx_count_ % 5 == 0)
      BASE_LOG(info, kOutboundTraceTarget, "BLE mesh outbound frames (rolling count)", {"step", "peer.tx_progress"},
               {"peer", c_.peer}, {"tx_count", tx_count_}, {"last_len", packet.size()});
    co_return true;
  }

  asio::awaitable<std::expected<void, std::string>> write_frame(const base::ByteVec& frame) {
    using namespace asio::experimental::awaitable_operators;
    const base::MonoInstant deadline = c_.timers->now() + kBleWriteLimit;
    auto write = c_.peripheral->write_command(c_.rx, frame);
    auto limit = c_.timers->sleep_until(deadline);
    auto outcome = co_await (std::move(write) || std::move(limit));
    if (outcome.index() == 1) co_return std::unexpected(std::string("write timed out"));
    auto& result = std::get<0>(outcome);
    if (!result) co_return std::unexpected(format_interface_error(InterfaceError::send_failed("BLE write: " + result.error())));
    co_return std::expected<void, std::string>{};
  }

  BlePeerWriterContext c_;
  base::Receiver<base::Bytes> queue_;
  uint64_t tx_count_ = 0;
};

}  // namespace

asio::awaitable<void> run_ble_peer_writer(BlePeerWriterContext context, base::Receiver<base::Bytes> queue) {
  BlePeerWriter writer(std::move(context), std::move(queue));
  co_await writer.run();
}

}  // namespace rns::iface::ble
