#pragma once
// Test support for the actor: a state on a manual clock, interfaces whose transmit queues
// the test reads, packet builders, and a clock that moves on at every reading.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "rns-transport/actor/state.hpp"
#include "rns-wire/packet.hpp"

namespace rns::transport::testing {

inline constexpr double kStart = 1'700'000'000.0;

inline Hash16 hash16(uint8_t fill) {
  Hash16 h;
  h.fill(fill);
  return h;
}

inline Hash32 hash32(uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

// A manual clock that moves on by `step` before every reading of either time, so no two
// readings agree: what a handler on a real clock may see when it reads the time twice.
class AdvancingClock final : public base::Clock {
 public:
  AdvancingClock(std::shared_ptr<base::ManualClock> clock, base::MonoDuration step)
      : clock_(std::move(clock)), step_(step) {}
  double now_timestamp() const override {
    clock_->advance(step_);
    return clock_->now_timestamp();
  }
  base::MonoInstant now_mono() const override {
    clock_->advance(step_);
    return clock_->now_mono();
  }
  void sleep_for(base::MonoDuration d) const override { clock_->advance(d); }

 private:
  std::shared_ptr<base::ManualClock> clock_;
  base::MonoDuration step_;
};

struct PacketSpec {
  wire::PacketType type = wire::PacketType::DATA;
  wire::DestinationType destination_type = wire::DestinationType::SINGLE;
  Hash16 dest = hash16(0xD0);
  uint8_t hops = 0;
  std::optional<Hash16> transport_id;  // present: Header2
  wire::PacketContext context = wire::PacketContext::None;
  base::ByteVec payload = base::ByteVec(8, 0x5A);
};

inline base::ByteVec make_packet(const PacketSpec& spec) {
  wire::PacketHeader header;
  header.header_type = spec.transport_id ? wire::HeaderType::Header2 : wire::HeaderType::Header1;
  header.transport_type = spec.transport_id ? wire::TransportType::TRANSPORT : wire::TransportType::BROADCAST;
  header.destination_type = spec.destination_type;
  header.packet_type = spec.type;
  header.transport_id = spec.transport_id;
  header.context = spec.context;
  header.hops = spec.hops;
  header.dest_hash = spec.dest;
  base::ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, spec.payload);
  return raw;
}

// An announce-typed packet of `length` bytes whose payload is `fill` (no valid announce).
inline base::ByteVec announce_packet(const Hash16& dest, uint8_t hops, size_t length = 167, uint8_t fill = 0x33) {
  PacketSpec spec;
  spec.type = wire::PacketType::ANNOUNCE;
  spec.dest = dest;
  spec.hops = hops;
  spec.payload = base::ByteVec(length - wire::kHeader1Size, fill);
  return make_packet(spec);
}

inline OutboundPacket outbound(const PacketSpec& spec) {
  return OutboundPacket{base::Bytes(make_packet(spec)), spec.dest};
}

// A state on a manual clock, with helpers to register interfaces and read what they sent.
class ActorTest : public ::testing::Test {
 protected:
  ActorTest() {
    for (const char* target : {"rns_transport::actor", "rns_transport::actor::outbound",
                               "rns_transport::actor::maintenance", "rns_transport::actor::persistence"}) {
      base::log::set_level(target, base::log::Level::trace);
    }
  }

  // A handle whose queue the fixture keeps the reading end of.
  InterfaceHandle make_handle(uint64_t id, size_t capacity = 64) {
    auto [tx, rx] = base::channel<base::Bytes>(capacity);
    queues.insert_or_assign(id, std::move(rx));
    InterfaceHandle handle(id, "if" + std::to_string(id), std::move(tx));
    handle.ingress = new_ingress_control(*clock);
    return handle;
  }

  // Registers the handle directly (the RegisterInterface handling is tested on its own).
  InterfaceHandle& add(InterfaceHandle handle) {
    const uint64_t id = handle.id;
    return state.interfaces.insert_or_assign(id, std::move(handle)).first->second;
  }
  InterfaceHandle& add(uint64_t id, InterfaceRole role = InterfaceRole::Normal,
                       InterfaceMode mode = InterfaceMode::Full) {
    InterfaceHandle handle = make_handle(id);
    handle.role = role;
    handle.mode = mode;
    return add(std::move(handle));
  }

  // Frames queued on the interface since the last call.
  std::vector<base::ByteVec> sent(uint64_t id) {
    std::vector<base::ByteVec> out;
    auto it = queues.find(id);
    if (it == queues.end()) return out;
    while (auto frame = it->second.try_recv()) out.push_back(frame->to_vec());
    return out;
  }

  // A live path; `packet_hash` names the announce that made it.
  PathEntry& add_path(const Hash16& dest, uint64_t interface_id, uint8_t hops = 1,
                      std::optional<Hash16> next_hop = std::nullopt, std::optional<Hash32> packet_hash = std::nullopt) {
    PathEntry entry;
    entry.timestamp = clock->now_timestamp();
    entry.expires = entry.timestamp + kDefaultPathLifetime;
    entry.interface_id = interface_id;
    entry.hops = hops;
    entry.next_hop = next_hop;
    entry.packet_hash = packet_hash;
    return state.path_table.insert_or_assign(dest, entry).first->second;
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kStart);
  TransportState state = new_transport_state(clock).first;
  std::map<uint64_t, base::Receiver<base::Bytes>> queues;
  base::log::Capture logs;
};

}  // namespace rns::transport::testing
