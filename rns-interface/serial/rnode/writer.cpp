/*
 * Turns queued packets into KISS frames on the port, one at a time, in a single loop. Each pass
 * first writes a waiting detach, then waits for a packet, a detach or the one-second beacon check,
 * and writes what is due. Beacons take the same path as packets, so they are counted, framed and
 * held for flow control in the same way. A failed write clears online and ends the loop, which
 * tells the read side that the connection is lost.
 */
#include "rns-interface/serial/rnode/writer.hpp"

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-wire/packet.hpp"

#include <algorithm>
#include <utility>

namespace rns::iface {

namespace {

constexpr const char* kRNodeWriterTarget = "rns_interface::rnode";

class RNodeWriter {
 public:
  RNodeWriter(RNodeWriterState state, base::Receiver<base::Bytes> packets, base::Receiver<RNodeDetach> detach)
      : s_(std::move(state)), packets_(std::move(packets)), detach_(std::move(detach)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (auto pending = take_pending_detach()) {
        if (!co_await write_detach(std::move(*pending))) co_return;
        continue;
      }
      auto next = co_await next_packet();
      if (!next) co_return;  // a queue closed: the connection is going
      // An empty buffer stands for a wake-up without data, so a zero-length packet from the queue
      // is not sent as data either.
      if (next->empty() && !beacon_due()) continue;
      const bool beacon = next->empty();
      if (beacon) BASE_LOG(debug, kRNodeWriterTarget, "RNode transmitting station-ID beacon", {"id", s_.id});
      // A view into next or into the stored callsign; both stay alive until write_data has
      // finished.
      const base::ByteSpan packet = beacon ? base::ByteSpan(s_.station_id->callsign) : next->span();
      if (!co_await write_data(packet)) co_return;
    }
  }

 private:
  // The next packet; an empty buffer when the beacon check is due (a second without any).
  asio::awaitable<std::optional<base::Bytes>> next_packet() {
    if (!s_.station_id) {
      auto event = co_await base::select(base::recv_from(packets_), base::recv_from(detach_));
      if (event.index() == 1) co_return take_detach_later(std::move(std::get<1>(event)));
      co_return std::move(std::get<0>(event));
    }
    // Starts anew on each call, so a beacon needs a full second without a packet and steady
    // traffic puts it off.
    const base::MonoInstant check = s_.timers->now() + std::chrono::seconds(1);
    auto event = co_await base::select(base::recv_from(packets_), base::recv_from(detach_),
                                       base::at_deadline(*s_.timers, check));
    if (event.index() == 1) co_return take_detach_later(std::move(std::get<1>(event)));
    if (event.index() == 2) co_return base::Bytes();
    co_return std::move(std::get<0>(event));
  }

  // A detach taken by the select is kept for the top of the loop, which writes it first.
  std::optional<base::Bytes> take_detach_later(std::optional<RNodeDetach> detach) {
    if (!detach) return std::nullopt;
    held_detach_ = std::move(*detach);
    // The empty result makes run start its next pass, since beacon_due is false while a detach is
    // held.
    return base::Bytes();
  }

  bool beacon_due() {
    if (held_detach_) return false;
    if (!s_.station_id || !first_transmission_) return false;
    // Whole seconds compared as unsigned: any configured interval, however large, is safe.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(s_.timers->now() - *first_transmission_);
    return elapsed.count() >= 0 && static_cast<uint64_t>(elapsed.count()) >= s_.station_id->interval_s;
  }

  // Starts the interval at the first packet after a beacon; later packets don't move it. Sending
  // the callsign, as a beacon or as a packet with the same bytes, clears it, so an idle station
  // stays silent until it sends data again.
  void note_transmission(base::ByteSpan packet) {
    if (!s_.station_id) return;
    const auto& callsign = s_.station_id->callsign;
    if (std::ranges::equal(packet, callsign))
      first_transmission_.reset();
    else if (!first_transmission_)
      first_transmission_ = s_.timers->now();
  }

  void log_queued(base::ByteSpan packet) const {
    auto parsed = rns::wire::parse_packet_header(packet);
    if (!parsed) {
      BASE_LOG(debug, kRNodeWriterTarget, "RNode queued packet", {"id", s_.id}, {"raw_len", packet.size()});
      return;
    }
    const auto& header = parsed->header;
    BASE_LOG(debug, kRNodeWriterTarget, "RNode queued packet", {"id", s_.id}, {"raw_len", packet.size()},
             {"packet_type", static_cast<int>(header.packet_type)}, {"context", static_cast<int>(header.context)},
             {"dest", base::to_hex(header.dest_hash)});
  }

  asio::awaitable<bool> write_data(base::ByteSpan packet) {
    note_transmission(packet);
    log_queued(packet);
    // Payload bytes without framing, counted before the write is tried.
    s_.tx_bytes->fetch_add(packet.size());
    const base::ByteVec framed = kiss_frame(packet);
    if (s_.flow_control && !co_await wait_until_ready()) co_return false;
    auto written = co_await s_.port->write_all(framed);
    if (!written) co_return write_failed(written.error().text);
    BASE_LOG(debug, kRNodeWriterTarget, "RNode packet write complete", {"id", s_.id}, {"framed_len", framed.size()});
    co_return true;
  }

  // Polls the ready flag; a detach that comes meanwhile is written at once. False when the
  // interface went offline or the detach write failed.
  asio::awaitable<bool> wait_until_ready() {
    const base::MonoInstant limit = s_.timers->now() + kRNodeReadyLimit;
    while (!s_.ready->load()) {
      co_await s_.timers->sleep_for(kRNodeReadyPoll);
      if (!s_.online->load()) co_return false;
      if (auto pending = take_pending_detach()) {
        if (!co_await write_detach(std::move(*pending))) co_return false;
      }
      if (!s_.ready->load() && s_.timers->now() >= limit) {
        BASE_LOG(warn, kRNodeWriterTarget, "RNode flow control timeout, proceeding anyway", {"id", s_.id});
        break;
      }
    }
    co_return true;
  }

  std::optional<RNodeDetach> take_pending_detach() {
    // The exchange empties the optional; a plain move would leave it engaged, and the detach would
    // be taken a second time.
    if (held_detach_) return std::exchange(held_detach_, std::nullopt);
    if (auto pending = detach_.try_recv()) return std::move(*pending);
    return std::nullopt;
  }

  // The waiter gets the result before a failure is handled here. It may be gone already, as
  // rnode_detach gives up after its limit, so the outcome of that send is ignored.
  asio::awaitable<bool> write_detach(RNodeDetach detach) {
    auto written = co_await s_.port->write_all(detach.bytes);
    (void)detach.written.send(written.has_value());
    if (!written) co_return write_failed(written.error().text);
    co_return true;
  }

  bool write_failed(const std::string& error) {
    BASE_LOG(warn, kRNodeWriterTarget, "RNode write error", {"error", error});
    s_.online->store(false);
    return false;
  }

  RNodeWriterState s_;
  base::Receiver<base::Bytes> packets_;
  base::Receiver<RNodeDetach> detach_;
  std::optional<RNodeDetach> held_detach_;
  std::optional<base::MonoInstant> first_transmission_;
};

}  // namespace

// The writer object lives in this coroutine's frame, so its member coroutines have a valid object
// until run ends.
asio::awaitable<void> run_rnode_writer(RNodeWriterState state, base::Receiver<base::Bytes> packets,
                                       base::Receiver<RNodeDetach> detach) {
  RNodeWriter writer(std::move(state), std::move(packets), std::move(detach));
  co_await writer.run();
}

}  // namespace rns::iface
