#include "rns-interface/stream_driver.hpp"

#include "base/host_key.hpp"
#include "base/log.hpp"
#include "base/memory/pages.hpp"
#include "base/open_file_limit.hpp"
#include "base/timers.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/kiss.hpp"

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace rns::iface {

namespace {

using rns::transport::cmd::DeregisterInterface;

// Clears a flag however the scope is left.
struct ClearOnExit {
  SharedFlag flag;
  ~ClearOnExit() { flag->store(false); }
};

// Shuts down the sending direction however the writer ends, when there is a stream to shut.
struct ShutdownSendOnExit {
  ByteStream* stream;
  ~ShutdownSendOnExit() {
    if (stream) stream->shutdown_send();
  }
};

// The packets of one connection's byte stream.
class Deframer {
 public:
  explicit Deframer(Framing framing) : framing_(framing) {}

  // Appends the packets `chunk` completes to `packets`: every HDLC frame, or the payload of
  // every non-empty KISS data frame.
  void feed(base::ByteSpan chunk, std::vector<base::Bytes>& packets) {
    if (framing_ == Framing::Hdlc) {
      hdlc_deframe_into(hdlc_, chunk, packets);
      return;
    }
    for (auto& frame : kiss_deframe(kiss_, chunk)) {
      if ((frame.command & 0x0F) == 0x00 && !frame.payload.empty()) packets.emplace_back(std::move(frame.payload));
    }
  }

 private:
  Framing framing_;
  HdlcDecoder hdlc_;
  KissDeframer kiss_;
};

// Appends the framed `packet` to `out`.
void append_framed(base::ByteVec& out, Framing framing, base::ByteSpan packet) {
  if (framing == Framing::Kiss)
    kiss_frame_into(packet, out);
  else
    hdlc_frame_into(packet, out);
}

// The read side of one connection.
struct ReadSide {
  const ConnectionKind* kind;
  Framing framing;
  uint64_t id;
  TransportInbox inbox;
  SharedFlag online;  // cleared however the reading ends
  SharedCounter rx_bytes;
};

// Reads the stream and hands each packet to the transport until the stream ends, a read fails
// or the inbox is closed.
asio::awaitable<void> read_stream(ByteStream& stream, const ReadSide& side) {
  const ClearOnExit offline_after{side.online};
  const ConnectionKind& kind = *side.kind;
  const base::log::Target& log = base::log::target(kind.log_target);
  // Mapped rather than allocated: only the pages reads reach are resident (a hub's thousand
  // clients mostly send a few hundred bytes at a time), and a departing connection's buffer
  // goes back to the system at once instead of splitting the heap that outlives it.
  const base::Pages pages = base::map_pages(kind.read_buffer_size);
  const std::span<uint8_t> buffer(reinterpret_cast<uint8_t*>(pages.get()), kind.read_buffer_size);
  Deframer deframer(side.framing);
  InboundBatch batch(side.id);
  std::vector<base::Bytes>& packets = batch.packets();
  for (;;) {
    auto [error, n] = co_await stream.read_some(buffer);
    end_if_aborted(error);
    if (error == asio::error::eof || (!error && n == 0)) {
      BASE_LOG_TO(log, info, kind.read_eof, {"interface_id", side.id});
      co_return;
    }
    if (error) {
      BASE_LOG_TO(log, warn, kind.read_error, {"interface_id", side.id}, {"error", error.message()});
      co_return;
    }
    if (kind.count_wire_bytes) side.rx_bytes->fetch_add(n);
    deframer.feed(base::ByteSpan(buffer.data(), n), packets);
    if (kind.read_packet_debug && side.framing == Framing::Hdlc) {
      for (const auto& p : packets)
        BASE_LOG_TO(log, debug, kind.read_packet_debug, {"interface_id", side.id}, {"frame_len", p.size()},
                   {"first_byte", first_byte_text(p)});
    }
    if (!kind.count_wire_bytes) {
      size_t payload = 0;
      for (const auto& frame : packets) payload += frame.size();
      side.rx_bytes->fetch_add(payload);
    }
    if (packets.empty()) continue;
    // Every frame of one read goes over in one operation: one lock and one wake-up of the actor.
    auto delivery = batch.deliver(side.inbox);
    if (!co_await std::move(delivery)) {
      BASE_LOG_TO(log, warn, kind.inbox_closed, {"interface_id", side.id});
      co_return;
    }
  }
}

// Writes all of `bytes`; the error's text when that fails.
asio::awaitable<std::optional<std::string>> write_all(ByteStream& stream, base::ByteSpan bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    auto [error, n] = co_await stream.write_some(bytes.subspan(written));
    end_if_aborted(error);
    if (error) co_return error.message();
    if (n == 0) co_return std::string("failed to write whole buffer");
    written += n;
  }
  co_return std::nullopt;
}

// Packets taken from the transmit queue for one write, and the most bytes one write carries.
constexpr size_t kWriteBatch = 256;
constexpr size_t kWriteBufferBytes = 256 * 1024;

// Frames and writes the packets of `queue` until it closes or a write fails. Whatever is queued
// when the writer wakes goes out in one write. With half-close it then clears `link_up` (when
// given) and shuts the sending direction.
asio::awaitable<void> write_stream(std::shared_ptr<ByteStream> stream, base::Receiver<base::Bytes> queue,
                                   const ConnectionKind* kind, Framing framing, SharedFlag link_up,
                                   SharedCounter tx_bytes) {
  const base::log::Target& log = base::log::target(kind->log_target);
  const ShutdownSendOnExit shutdown_after{kind->half_close ? stream.get() : nullptr};
  std::vector<base::Bytes> packets;
  packets.reserve(kWriteBatch);
  base::ByteVec buffer;
  bool failed_write = false;
  while (!failed_write) {
    // Kept out of the loop condition: g++ 12 mishandles co_await inside && and ||.
    const size_t taken = co_await queue.recv_many(packets, kWriteBatch);
    if (taken == 0) break;
    size_t next = 0;
    while (next < packets.size()) {
      buffer.clear();
      uint64_t counted = 0;
      for (; next < packets.size() && buffer.size() < kWriteBufferBytes; ++next) {
        const base::Bytes& packet = packets[next];
        const size_t before = buffer.size();
        append_framed(buffer, framing, packet);
        const size_t framed = buffer.size() - before;
        if (kind->write_debug)
          BASE_LOG_TO(log, debug, kind->write_debug, {"raw_len", packet.size()}, {"framed_len", framed},
                      {"first_byte", first_byte_text(packet)});
        counted += kind->count_wire_bytes ? framed : packet.size();
      }
      tx_bytes->fetch_add(counted);
      auto failed = co_await write_all(*stream, buffer);
      if (failed) {
        BASE_LOG_TO(log, warn, kind->write_error, {"error", *failed});
        failed_write = true;
        break;
      }
    }
    packets.clear();
  }
  if (!kind->half_close) co_return;
  if (link_up) link_up->store(false);
  { auto released = std::move(queue); }
}

// Removes an interface that has ended by itself from the transport.
asio::awaitable<void> deregister(const TransportInbox& inbox, uint64_t id) {
  rns::transport::TransportCommand command = DeregisterInterface{id};
  co_await inbox.send(std::move(command));
}

// ---- one connection ----

asio::awaitable<void> run_connection(std::shared_ptr<ByteStream> stream, ReadSide side, std::string name,
                                     bool accepted, ListenerSlot slot) {
  // A local, so that it is given back before the task counts as ended, however it ends.
  const ListenerSlot held = std::move(slot);
  co_await read_stream(*stream, side);
  if (!accepted) co_return;
  const base::log::Target& log = base::log::target(side.kind->log_target);
  BASE_LOG_TO(log, info, side.kind->peer_gone, {"name", name});
  co_await deregister(side.inbox, side.id);
}

// ---- a reconnecting client ----

// What the client task owns; flags, counters and the transmit channel are shared with the handle.
struct Client {
  asio::any_io_executor io;
  const ClientKind* kind;
  ClientSetup setup;
  SharedFlag online;
  SharedCounter rx_bytes;
  SharedCounter tx_bytes;
  SharedTransmit transmit;
};

// Runs one connection until its read side ends.
asio::awaitable<void> serve_connection(Client& client, std::shared_ptr<ByteStream> stream) {
  const ClientKind& kind = *client.kind;
  client.online->store(true);
  auto [queue_tx, queue_rx] = base::channel<base::Bytes>(client.setup.tx_capacity);
  ConnectionTasks tasks;
  // The writer shares the connect loop's strand, which reads the same stream.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  tasks.writer = base::spawn(here,
                             write_stream(stream, std::move(queue_rx), kind.connection, client.setup.framing,
                                          nullptr, client.tx_bytes),
                             kind.writer_task);
  tasks.pump = base::spawn(client.io, pump_transmit_channel(client.transmit, std::move(queue_tx)), kind.pump_task);
  const ReadSide side{kind.connection, client.setup.framing, client.setup.id, client.setup.inbox,
                      client.online,   client.rx_bytes};
  co_await read_stream(*stream, side);
  co_await tasks.stop();
}

asio::awaitable<void> run_client(Client client) {
  const ClientKind& kind = *client.kind;
  const ClientSetup& setup = client.setup;
  const base::log::Target& log = base::log::target(kind.connection->log_target);
  uint64_t attempts = 0;
  uint64_t delay = kind.first_delay;
  auto failure_counts_out = [&] {
    if (!setup.max_reconnect_tries) return false;
    ++attempts;
    return attempts >= *setup.max_reconnect_tries;
  };
  for (;;) {
    auto connected = co_await setup.connect();
    if (!connected) {
      const ConnectFailure& failure = connected.error();
      if (!failure.message) {
        // logged by the attempt
      } else if (failure.error.empty())
        BASE_LOG_TO(log, warn, failure.message, {"name", setup.name});
      else
        BASE_LOG_TO(log, warn, failure.message, {"name", setup.name}, {"error", failure.error});
      if (failure_counts_out()) break;
    } else {
      attempts = 0;
      delay = kind.first_delay;
      co_await serve_connection(client, std::move(*connected));
      if (failure_counts_out()) break;
      if (kind.delay_as_field)
        BASE_LOG_TO(log, info, kind.reconnecting, {"name", setup.name}, {"delay", delay});
      else
        BASE_LOG_TO(log, info, kind.reconnecting + std::to_string(delay) + "s", {"name", setup.name});
    }
    co_await setup.timers->sleep_for(std::chrono::seconds(delay));
    delay = std::min(2 * delay, kind.longest_delay);
  }
  if (kind.gave_up) BASE_LOG_TO(log, warn, kind.gave_up, {"name", setup.name});
  co_await deregister(setup.inbox, setup.id);
}

// ---- a listener ----

struct Listener {
  asio::any_io_executor io;
  const ListenerKind* kind;
  ListenerSetup setup;
  SharedFlag online;
  std::shared_ptr<ListenerSlots> slots;
};

// The listener's slots: its `max_peers` within the open-file limit, and the host share of those.
std::shared_ptr<ListenerSlots> listener_slots(const ListenerKind& kind, const ListenerSetup& setup) {
  const auto files = base::open_file_limit();
  const size_t served = peers_within_file_limit(setup.max_peers, files ? std::optional(files->soft) : std::nullopt);
  if (served < setup.max_peers) {
    BASE_LOG_TO(base::log::target(kind.log_target), warn, "max_peers lowered to what the open file limit allows",
                {"name", setup.name}, {"max_peers", setup.max_peers}, {"limit", served});
  }
  const size_t per_host = std::min(served, setup.max_peers_per_host.value_or(host_share(served)));
  return ListenerSlots::create(served, per_host);
}

// Drops, with a warning each, whatever the transport sends the placeholder.
asio::awaitable<void> drain_placeholder(const ListenerKind* kind, std::string name,
                                        base::Receiver<base::Bytes> transmit) {
  const base::log::Target& log = base::log::target(kind->log_target);
  while (auto packet = co_await transmit.recv()) BASE_LOG_TO(log, warn, kind->unexpected_outbound, {"name", name});
}

asio::awaitable<void> run_accept_loop(std::unique_ptr<StreamAcceptor> acceptor, Listener listener) {
  const ListenerKind& kind = *listener.kind;
  const ListenerSetup& setup = listener.setup;
  const base::log::Target& log = base::log::target(kind.log_target);
  base::TimerSource& timers = setup.timers ? *setup.timers : base::steady_timers();
  ListenerSlots& slots = *listener.slots;
  for (;;) {
    auto accepted = co_await acceptor->accept();
    if (!accepted) {
      end_if_aborted(accepted.error());
      BASE_LOG_TO(log, warn, kind.accept_error, {"error", accepted.error().message()});
      // An error that persists (no file descriptors left) must not turn the loop into a spin.
      co_await timers.sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string host = base::host_key(accepted->peer_host);
    auto slot = slots.take(host);
    if (!slot) {
      // The accepted stream is closed as it goes.
      if (slot.error() == SlotRefusal::Full)
        BASE_LOG_TO(log, warn, "refusing connection: too many peers", {"name", setup.name},
                    {"limit", slots.max_peers()});
      else
        BASE_LOG_TO(log, warn, "refusing connection: too many peers from one host", {"name", setup.name},
                    {"host", host}, {"limit", slots.per_host()});
      continue;
    }
    const uint64_t peer_id = next_interface_id(*setup.ids);
    std::string peer_name = setup.name + "/client_" + std::to_string(peer_id);
    if (accepted->peer_address)
      BASE_LOG_TO(log, info, kind.accepted, {"name", peer_name}, {"peer", *accepted->peer_address});
    else
      BASE_LOG_TO(log, info, kind.accepted, {"name", peer_name});
    if (kind.accepted_debug) BASE_LOG_TO(log, debug, kind.accepted_debug, {"client_id", peer_id}, {"name", peer_name});
    ConnectionSetup peer{.name = std::move(peer_name),
                         .id = peer_id,
                         .parent_id = setup.id,
                         .profile = setup.peer_profile,
                         .tx_capacity = setup.peer_tx_capacity,
                         .framing = setup.framing,
                         .accepted = true,
                         .inbox = setup.inbox,
                         .slot = std::move(*slot)};
    auto handle = start_stream_connection(listener.io, std::move(accepted->stream), *kind.connection, std::move(peer));
    // The transport groups a listener's connections by this key, as the slots do.
    handle.remote_host = std::move(host);
    auto registered = co_await setup.registry.send(std::move(handle));
    if (!registered) {
      // Otherwise the handle handed back goes with `registered`: the peer's writer ends as its
      // transmit channel closes, and its reader runs until that connection ends.
      if (kind.abort_unregistered_peer) registered.error().value.driver_task.abort();
      BASE_LOG_TO(log, warn, kind.registry_closed);
      break;
    }
  }
  listener.online->store(false);
  acceptor->close();
}

}  // namespace

InterfaceHandle start_stream_connection(asio::any_io_executor io, std::shared_ptr<ByteStream> stream,
                                        const ConnectionKind& kind, ConnectionSetup setup) {
  NewInterfaceHandle parts = new_interface_handle(setup.name, setup.id, setup.profile, setup.tx_capacity);
  InterfaceHandle& handle = parts.handle;
  handle.parent_id = setup.parent_id;
  const auto strand = connection_strand(io);
  base::spawn(strand,
              write_stream(stream, std::move(parts.transmit), &kind, setup.framing, handle.online, handle.tx_bytes),
              kind.writer_task);
  ReadSide side{&kind, setup.framing, setup.id, std::move(setup.inbox), handle.online, handle.rx_bytes};
  handle.driver_task = base::spawn(
      strand,
      run_connection(std::move(stream), std::move(side), std::move(setup.name), setup.accepted, std::move(setup.slot)),
      kind.reader_task);
  return std::move(parts.handle);
}

InterfaceHandle start_reconnecting_client(asio::any_io_executor io, const ClientKind& kind, ClientSetup setup) {
  NewInterfaceHandle parts =
      new_interface_handle(setup.name, setup.id, setup.profile, setup.tx_capacity, /*online=*/false);
  InterfaceHandle& handle = parts.handle;
  Client client{.io = io,
                .kind = &kind,
                .setup = std::move(setup),
                .online = handle.online,
                .rx_bytes = handle.rx_bytes,
                .tx_bytes = handle.tx_bytes,
                .transmit = std::make_shared<base::Receiver<base::Bytes>>(std::move(parts.transmit))};
  handle.driver_task = base::spawn(io, run_client(std::move(client)), kind.client_task);
  return std::move(parts.handle);
}

InterfaceHandle start_stream_listener(asio::any_io_executor io, std::unique_ptr<StreamAcceptor> acceptor,
                                      const ListenerKind& kind, ListenerSetup setup) {
  NewInterfaceHandle parts = new_interface_handle(setup.name, setup.id, setup.profile, kListenerTxCapacity);
  InterfaceHandle& handle = parts.handle;
  handle.can_transmit = false;
  // Without a drain the channel's receiving end goes here, so sends to the placeholder fail.
  if (kind.unexpected_outbound)
    base::spawn(io, drain_placeholder(&kind, setup.name, std::move(parts.transmit)), kind.drain_task);
  auto slots = listener_slots(kind, setup);
  Listener listener{
      .io = io, .kind = &kind, .setup = std::move(setup), .online = handle.online, .slots = std::move(slots)};
  handle.driver_task = base::spawn(io, run_accept_loop(std::move(acceptor), std::move(listener)), kind.accept_task);
  return std::move(parts.handle);
}

asio::awaitable<void> pump_transmit_channel(SharedTransmit transmit, base::Sender<base::Bytes> queue) {
  std::vector<base::Bytes> packets;
  while (co_await transmit->recv_many(packets, kWriteBatch) > 0) {
    auto sent = co_await queue.send_many(packets);
    if (!sent) co_return;
  }
}

asio::awaitable<void> ConnectionTasks::stop() {
  pump.abort();
  co_await pump.join();
  writer.abort();
  co_await writer.join();
}

void end_if_aborted(const asio::error_code& error) {
  if (error == asio::error::operation_aborted) throw asio::system_error(error);
}

}  // namespace rns::iface
