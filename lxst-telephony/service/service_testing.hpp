#pragma once
// A telephony service built without its task, on a manual clock, beside a transport inbox the
// test reads: commands, ticks and engine steps are run one at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/clock.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "lxst-telephony/service/service.hpp"
#include "rns-link/link_testing.hpp"
#include "rns-wire/packet.hpp"

namespace lxst::telephony::testing {

class ServiceBench {
 public:
  explicit ServiceBench(TelephonyConfig config = {}, std::optional<rns::identity::Identity> identity = std::nullopt,
                        size_t transport_capacity = 256)
      : transport_(base::channel<rns::transport::TransportCommand>(transport_capacity)),
        destination_(base::channel<rns::transport::DestinationEvent>(256)),
        commands_(base::channel<TelephonyCommand>(kCommandCapacity)),
        events_(base::channel<TelephonyEvent>(kEventCapacity)) {
    TelephonyServiceParts parts{transport_.first,
                                identity ? std::move(*identity) : rns::identity::identity_generate(),
                                std::move(destination_.second),
                                std::move(commands_.second),
                                events_.first,
                                clock_,
                                &timers_,
                                io_.get_executor(),
                                config};
    service_ = std::make_unique<TelephonyService>(std::move(parts));
    state_ = service_.get();
  }

  // Valid until a started service's task ends.
  TelephonyService& service() { return *state_; }
  // Runs the service's own loop from here on; the state stays readable between runs.
  void start() {
    task_ = base::spawn(io_.get_executor(), run_telephony_service(std::move(service_)), "telephony");
    run_ready();
  }
  bool stopped() const { return task_.is_finished(); }
  void drop_commands() { commands_.first = base::channel<TelephonyCommand>(1).first; }
  base::Sender<TelephonyCommand>& commands() { return commands_.first; }
  asio::io_context& io() { return io_; }
  base::ManualTimers& timers() { return timers_; }
  base::MonoInstant now() const { return clock_->now_mono(); }
  void advance(base::MonoDuration d) {
    timers_.advance(d);
    run_ready();
  }

  // Runs `task` and whatever it starts until nothing is ready.
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
    run_ready();
  }
  void run_ready() {
    io_.restart();
    while (io_.poll() > 0) io_.restart();
  }
  void tick() { run(run_service_tick(*state_)); }
  void command(TelephonyCommand command) { run(handle_service_command(*state_, std::move(command))); }

  std::vector<TelephonyEvent> events() {
    std::vector<TelephonyEvent> out;
    while (auto event = events_.second.try_recv()) out.push_back(std::move(*event));
    return out;
  }
  std::vector<rns::transport::TransportCommand> sent() {
    std::vector<rns::transport::TransportCommand> out;
    while (auto command = transport_.second.try_recv()) out.push_back(std::move(*command));
    return out;
  }
  base::Sender<rns::transport::TransportCommand>& transport() { return transport_.first; }
  void close_transport() { transport_.second = base::channel<rns::transport::TransportCommand>(1).second; }
  void close_events() { events_.second = base::channel<TelephonyEvent>(1).second; }
  base::Sender<TelephonyEvent> event_sender() const { return events_.first; }

  // A caller's link to us, held by the service's link manager; the caller's end is returned.
  rns::link::testing::ActivePair incoming_link() {
    auto pair = rns::link::testing::active_pair(now());
    rns::link_service::LinkEntry entry;
    entry.link = pair.responder;
    state_->links.links.emplace(pair.responder.link_id, std::move(entry));
    return pair;
  }
  // Our own established call link; the sender feeds its destination channel.
  struct Outgoing {
    rns::link::testing::ActivePair pair;
    base::Sender<rns::transport::DestinationEvent> packets;
  };
  Outgoing outgoing_link() {
    auto pair = rns::link::testing::active_pair(now());
    auto [tx, rx] = base::channel<rns::transport::DestinationEvent>(kCallLinkPacketCapacity);
    state_->core.established_outgoing.emplace(pair.initiator.link_id, OutgoingCallLink{pair.initiator, std::move(rx)});
    return Outgoing{std::move(pair), std::move(tx)};
  }

  // An incoming call on the caller's link, ringing; established when answered.
  void ringing_call(const rns::link::testing::ActivePair& pair, const Hash16& caller = Hash16{0xCA}) {
    on_link_established(state_->engine, pair.responder.link_id);
    ASSERT_TRUE(on_caller_identified(state_->engine, pair.responder.link_id, caller));
  }
  void established_call(const rns::link::testing::ActivePair& pair) {
    ringing_call(pair);
    ASSERT_TRUE(answer_call(state_->engine));
  }

 private:
  asio::io_context io_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::ManualTimers timers_{clock_};
  std::pair<base::Sender<rns::transport::TransportCommand>, base::Receiver<rns::transport::TransportCommand>> transport_;
  std::pair<base::Sender<rns::transport::DestinationEvent>, base::Receiver<rns::transport::DestinationEvent>> destination_;
  std::pair<base::Sender<TelephonyCommand>, base::Receiver<TelephonyCommand>> commands_;
  std::pair<base::Sender<TelephonyEvent>, base::Receiver<TelephonyEvent>> events_;
  std::unique_ptr<TelephonyService> service_;
  TelephonyService* state_ = nullptr;
  base::TaskHandle task_;
};

// The alternatives' names of a list of events or commands, for order checks.
template <typename E>
const E* as(const TelephonyEvent& event) {
  return std::get_if<E>(&event);
}

template <typename E>
std::vector<E> only(const std::vector<TelephonyEvent>& events) {
  std::vector<E> out;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
  }
  return out;
}

inline std::vector<std::string> error_texts(const std::vector<TelephonyEvent>& events) {
  std::vector<std::string> out;
  for (const auto& error : only<ServiceError>(events)) out.push_back(error.message);
  return out;
}

// The packets put on the transport for `destination`, as sent.
inline std::vector<base::ByteVec> outbound_to(const std::vector<rns::transport::TransportCommand>& sent,
                                              const Hash16& destination) {
  std::vector<base::ByteVec> out;
  for (const auto& command : sent) {
    const auto* outbound = std::get_if<rns::transport::cmd::Outbound>(&command);
    if (outbound && outbound->packet.destination_hash == destination) out.push_back(outbound->packet.raw.to_vec());
  }
  return out;
}

inline std::vector<Hash16> deregistered(const std::vector<rns::transport::TransportCommand>& sent) {
  std::vector<Hash16> out;
  for (const auto& command : sent) {
    if (const auto* d = std::get_if<rns::transport::cmd::DeregisterDestination>(&command)) {
      out.push_back(d->destination_hash);
    }
  }
  return out;
}

// What the peer reads from a link packet of ours: the context and the LXST packet of a DATA one.
inline rns::wire::PacketContext context_of(const base::ByteVec& raw) {
  return static_cast<rns::wire::PacketContext>(raw.at(rns::wire::kHeader1Size - 1));
}
inline LxstPacket lxst_of(const base::ByteVec& raw, const rns::link::Link& peer) {
  auto plain = rns::link::link_decrypt(*peer.derived_key, base::ByteSpan(raw).subspan(rns::wire::kHeader1Size));
  EXPECT_TRUE(plain);
  auto packet = decode_lxst_packet(*plain);
  EXPECT_TRUE(packet);
  return *packet;
}
// A DATA packet of `link` carrying `packet`, sealed by the peer's end.
inline base::ByteVec peer_packet(const rns::link::Link& peer_end, const LxstPacket& packet,
                                 rns::wire::PacketContext context = rns::wire::PacketContext::None) {
  auto encoded = encode_lxst_packet(packet);
  auto token = rns::link::link_encrypt(*peer_end.derived_key, *encoded);
  rns::wire::PacketHeader header;
  header.destination_type = rns::wire::DestinationType::LINK;
  header.context = context;
  header.dest_hash = peer_end.link_id;
  base::ByteVec raw = rns::wire::pack_packet_header(header);
  base::append(raw, *token);
  return raw;
}

}  // namespace lxst::telephony::testing
