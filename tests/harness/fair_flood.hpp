#pragma once
// One hostile host among honest clients of a hub, for the fairness test and benchmark: the
// clients connect from loopback addresses of their own and the host's sessions from one other
// address. The host's sessions announce fresh, validly signed names of one key pair with the
// hop count the clients' announces have, and ask for paths, most of them for the clients'
// destinations and two a second for the first client's. Meanwhile each client in turn
// announces afresh and asks for two other clients' paths; what is timed is when the other
// clients hear each fresh announce and when each asker has its answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/flood_sessions.hpp"
#include "tests/harness/loopback_address.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/traffic_source.hpp"

namespace corvanta::harness {

using FairFloodClock = std::chrono::steady_clock;

// A session from `from` (a loopback address) to the hub on `port`, retried while it starts.
inline std::unique_ptr<FramedConnection> connect_from(const char* from, uint16_t port,
                                                      FramedConnection::FrameHandler on_frame) {
  using namespace std::chrono_literals;
  const auto deadline = FairFloodClock::now() + 30s;
  while (FairFloodClock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in local = rns::harness::loopback_address(0);
    ::inet_pton(AF_INET, from, &local.sin_addr);
    const sockaddr_in hub = rns::harness::loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&hub), sizeof(hub)) == 0) {
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto connection = std::make_unique<FramedConnection>();
      connection->start(fd, std::move(on_frame));
      return connection;
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);  // the hub is still starting
  }
  return nullptr;
}

// The announces (not path responses) a client hears, by destination, with their times.
class HeardAnnounces {
 public:
  void on_frame(base::ByteSpan frame) {
    auto parsed = rns::wire::parse_packet_header(frame);
    if (!parsed || parsed->header.packet_type != rns::wire::PacketType::ANNOUNCE ||
        parsed->header.context == rns::wire::PacketContext::PathResponse) {
      return;
    }
    std::lock_guard lock(mutex_);
    arrivals_[parsed->header.dest_hash].push_back(FairFloodClock::now());
  }
  std::optional<FairFloodClock::time_point> first_after(const base::Hash16& destination,
                                                        FairFloodClock::time_point after) {
    std::lock_guard lock(mutex_);
    for (const auto& at : arrivals_[destination]) {
      if (at >= after) return at;
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::map<base::Hash16, std::vector<FairFloodClock::time_point>> arrivals_;  // guarded by mutex_
};

struct FairFloodClient {
  rns::identity::Identity identity = rns::identity::identity_generate();
  rns::identity::Destination destination = rns::identity::Destination::create(identity, "corvanta.client");
  HeardAnnounces heard;
  PathAnswers answers;
  std::unique_ptr<FramedConnection> session;
  std::optional<FairFloodClock::time_point> announced;
};

struct ClientRequest {
  size_t client = 0;
  base::Hash16 destination{};
  FairFloodClock::time_point asked;
};

inline double ms_of(FairFloodClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

struct FairFloodSettings {
  size_t clients = 8;
  size_t sessions = 50;
  // Before the flood: the clients' first announces, one queued announce a pass on each
  // interface, reach every client within about clients / 4 seconds.
  std::chrono::milliseconds settle{3'000};
  std::chrono::milliseconds announce_spacing{10};  // the host's fresh names, over its sessions
  std::chrono::milliseconds request_spacing{10};   // the host's path requests
  std::chrono::milliseconds hidden_spacing{500};   // its requests for the first client's path
  std::chrono::milliseconds client_spacing{500};   // between one client's turn and the next
  std::chrono::milliseconds clients_from{8'000};   // into the flood, once it fills the queues
  std::chrono::milliseconds flood_after{5'000};    // the flood goes on after the last turn
  std::chrono::milliseconds limit{10'000};         // what counts as heard or answered
};

struct FairFloodResult {
  size_t flooded = 0;   // the host's announces
  size_t requested = 0;  // the host's path requests
  std::vector<double> heard_ms;  // each fresh announce at each other client
  size_t unheard = 0;
  std::vector<double> answer_ms;  // each client's path request
  size_t unanswered = 0;
  bool completed = false;  // false when a send failed
};

// Runs the flood against the hub on `port` until every client has had its turn, then waits
// for what is still to come.
inline FairFloodResult run_fair_flood(uint16_t port, NodeProcess& hub, const FairFloodSettings& settings) {
  using namespace std::chrono_literals;
  using Clock = FairFloodClock;
  FairFloodResult result;
  std::vector<std::unique_ptr<FairFloodClient>> clients;
  for (size_t i = 0; i < settings.clients; ++i) {
    auto client = std::make_unique<FairFloodClient>();
    FairFloodClient* c = client.get();
    const std::string from = "127.1." + std::to_string(i / 200) + "." + std::to_string(10 + i % 200);
    c->session = connect_from(from.c_str(), port, [c](base::ByteSpan frame) {
      c->heard.on_frame(frame);
      c->answers.on_frame(frame);
    });
    if (!c->session || !c->session->send_packet(announce_now(c->destination, c->identity))) return result;
    clients.push_back(std::move(client));
  }
  const auto ignore = [](base::ByteSpan) {};
  std::vector<std::unique_ptr<FramedConnection>> sessions;
  for (size_t i = 0; i < settings.sessions; ++i) {
    sessions.push_back(connect_from("127.0.0.66", port, ignore));
    if (!sessions.back()) return result;
  }

  for (const auto settled = Clock::now() + settings.settle; Clock::now() < settled;) {
    hub.count_lines_now({});
    std::this_thread::sleep_for(100ms);  // the first announces spread
  }

  const auto flooder = rns::identity::identity_generate();
  std::mt19937 random(159);
  std::vector<ClientRequest> requests;
  uint32_t serial = 0;
  size_t next_client = 0;
  const auto start = Clock::now();
  auto next_announce = start, next_request = start, next_hidden = start;
  auto client_turn = start + settings.clients_from;
  auto flood_end = Clock::time_point::max();
  while (Clock::now() < flood_end) {
    const auto now = Clock::now();
    if (now >= next_announce) {
      auto name = rns::identity::Destination::create(flooder, "corvanta.flood.n" + std::to_string(result.flooded));
      if (!sessions[result.flooded % sessions.size()]->send_packet(announce_now(name, flooder))) return result;
      ++result.flooded;
      next_announce = now + settings.announce_spacing;
    }
    if (now >= next_request) {
      // Seven in ten for the clients' destinations, the rest for names nobody has.
      base::Hash16 wanted{};
      if (random() % 10 < 7) {
        wanted = clients[random() % clients.size()]->destination.hash;
      } else {
        for (auto& b : wanted) b = static_cast<uint8_t>(random());
      }
      if (!sessions[serial % sessions.size()]->send_packet(path_request_packet(wanted, serial))) return result;
      ++serial;
      ++result.requested;
      next_request = now + settings.request_spacing;
    }
    if (now >= next_hidden) {
      const base::ByteVec request = path_request_packet(clients[0]->destination.hash, serial++);
      if (!sessions[serial % sessions.size()]->send_packet(request)) return result;
      ++result.requested;
      next_hidden = now + settings.hidden_spacing;
    }
    if (now >= client_turn && next_client < clients.size()) {
      // A client's turn: a fresh announce, and requests for the next client's path and the first's.
      const size_t asker = next_client++;
      FairFloodClient& c = *clients[asker];
      c.announced = now;
      if (!c.session->send_packet(announce_now(c.destination, c.identity))) return result;
      for (size_t wanted : {(asker + 1) % clients.size(), size_t{0}}) {
        if (wanted == asker) continue;
        const base::Hash16 destination = clients[wanted]->destination.hash;
        if (!c.session->send_packet(path_request_packet(destination, serial++))) return result;
        requests.push_back({asker, destination, now});
      }
      client_turn = now + settings.client_spacing;
      if (next_client == clients.size()) flood_end = now + settings.flood_after;
    }
    hub.count_lines_now({});  // keeps the hub's output flowing
    std::this_thread::sleep_until(std::min({next_announce, next_request, next_hidden, client_turn}));
  }

  for (size_t from = 0; from < clients.size(); ++from) {
    const FairFloodClient& sender = *clients[from];
    for (size_t to = 0; to < clients.size(); ++to) {
      if (to == from) continue;
      const auto deadline = *sender.announced + settings.limit;
      std::optional<Clock::time_point> at;
      while (!(at = clients[to]->heard.first_after(sender.destination.hash, *sender.announced)) &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);  // polls the reader threads' record
      }
      if (!at || *at > deadline) {
        ++result.unheard;
        continue;
      }
      result.heard_ms.push_back(ms_of(*at - *sender.announced));
    }
  }
  for (const ClientRequest& r : requests) {
    auto at = clients[r.client]->answers.answer_after(r.destination, r.asked, r.asked + settings.limit);
    if (!at) {
      ++result.unanswered;
      continue;
    }
    result.answer_ms.push_back(ms_of(*at - r.asked));
  }
  result.completed = true;
  return result;
}

}  // namespace corvanta::harness
