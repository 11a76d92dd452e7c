// Transport nodes as an operator runs a community mesh: corvanta-node processes with transport
// on, over loopback TCP, each with one endpoint (the node's test destination) and one raw client
// on its TCP server that asks the node for paths, as a messenger on that node would.
//
//   BM_PathRequestsUnderAnnounceLoad/ingress_control:1/nodes:30   30 nodes, a ring with 10 chords (seed
//     138, 40 connections, degree 2-4), every endpoint announcing every 5 s, staggered; ingress
//     control as configured by default. Once every node has heard every endpoint, each client
//     asks its node for the path of every other endpoint (870 requests, one every 0.5 s per
//     client); a request not answered within 15 s (the time a passed-on request waits for its
//     answer) is asked again once with a new tag. The iteration's time is the request phase.
//     "bound_ratio" is the requests answered within two tries against all of them (bound 1.0).
//     "convergence_s" is the span from the first announce until every node has heard every
//     endpoint: the cost of the announce pacing, and here of the ingress hold of announces of
//     new destinations on new interfaces on top; both stay. "median_answer_s" includes the
//     response's grace and the wait for the announce table's next run.
//   BM_PathRequestsUnderAnnounceLoad/ingress_control:0   the same with ingress_control = No on
//     every interface; with nodes:200, a ring of 200 with 66 chords (39,800 requests).
//
//   BM_FailoverAfterNodeKill/gateway:0 (interface_mode full, the default) and /gateway:1
//     (gateway on every interface of every node): A reaches endpoint D over B (2 hops) and over
//     C and E (3 hops); A's interfaces to B and C are TCP clients. D announces once; the client
//     on A learns the path; 20 s later, once the announce's rebroadcasts are over, B is killed
//     (SIGKILL). From then the client asks A for D's path every second with a new tag:
//     "path_answer_s" is the span from the kill to the first answer over the second route
//     ("answered" 0 and 60 s when none came within 60 s; "stale_answers" those still pointing
//     through B, sent before A saw the connection go). Then D announces again: "announce_s" is
//     the span from that announce to its arrival at the client over the second route.
//   BM_MessagesAfterNodeKill/gateway:0 and /gateway:1: the same five nodes with messenger
//     runtimes (the runtime node tool) on A and D; A's runtime queues 50 Direct messages to D's
//     and B is killed once 10 are delivered. "first_after_kill_s" is the span from the kill to
//     the next "delivered" (240 s when none came), "failed" the messages given up.
//
// Run pinned, from the release build (MESH_BENCH_TRACE=1 prints each node's lines about the
// destination of the failover cases):
//   taskset -c 6,7,8,9 build/release/bench/mesh_path_request_bench

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "bench/hub_clients.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/loopback_address.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/restart_hub.hpp"
#include "tests/harness/traffic_source.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvanta::harness::field_of;
using corvanta::harness::free_port;
using corvanta::harness::FramedConnection;
using corvanta::harness::NodeProcess;
using corvanta::harness::tcp_client;
using corvanta::harness::tcp_server;

constexpr std::string_view kTransportNode = "  share_instance = No\n  enable_transport = Yes\n";
// The path request lines of the transport, to tell why a request went unanswered.
constexpr std::string_view kLogLevel = "info,rns_transport::actor::outbound=debug";
constexpr std::string_view kNoIngressHold = "    ingress_control = No\n";
constexpr size_t kTagLength = 16;

using corvanta::bench::seconds;

// A raw client of one node's TCP server: sends path requests and notes the announces the node
// sends it, path responses apart from the rest.
class PathClient {
 public:
  bool connect(uint16_t port) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      const int fd = rns::harness::connect_loopback(port);
      if (fd >= 0) {
        connection_.start(fd, [this](base::ByteSpan frame) { on_frame(frame); });
        return true;
      }
      std::this_thread::sleep_for(50ms);  // the node is still starting
    }
    return false;
  }

  // A path request for `destination` with a fresh tag, as a client that routes for no one asks.
  bool request_path(const base::Hash16& destination) const {
    static const base::Hash16 request_destination =
        rns::identity::destination_hash("rnstransport.path.request", std::nullopt);
    rns::wire::PacketHeader header;
    header.header_type = rns::wire::HeaderType::Header1;
    header.transport_type = rns::wire::TransportType::BROADCAST;
    header.destination_type = rns::wire::DestinationType::PLAIN;
    header.packet_type = rns::wire::PacketType::DATA;
    header.dest_hash = request_destination;
    base::ByteVec packet = rns::wire::pack_packet_header(header);
    base::append(packet, destination);
    base::append(packet, rns::crypto::random_bytes(kTagLength));
    return connection_.send_packet(packet);
  }

  struct Arrival {
    Clock::time_point at;
    uint8_t hops = 0;
  };
  // The path responses for `destination` that came at or after `since`.
  std::vector<Arrival> responses_since(const base::Hash16& destination, Clock::time_point since) const {
    return since_in(responses_, destination, since);
  }
  std::vector<Arrival> announces_since(const base::Hash16& destination, Clock::time_point since) const {
    return since_in(announces_, destination, since);
  }

 private:
  using Arrivals = std::map<base::Hash16, std::vector<Arrival>>;

  std::vector<Arrival> since_in(const Arrivals& arrivals, const base::Hash16& destination,
                                Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    std::vector<Arrival> out;
    auto it = arrivals.find(destination);
    if (it == arrivals.end()) return out;
    for (const auto& arrival : it->second) {
      if (arrival.at >= since) out.push_back(arrival);
    }
    return out;
  }

  void on_frame(base::ByteSpan frame) {
    auto parsed = rns::wire::parse_packet_header(frame);
    if (!parsed || parsed->header.packet_type != rns::wire::PacketType::ANNOUNCE) return;
    const Arrival arrival{Clock::now(), parsed->header.hops};
    std::lock_guard lock(mutex_);
    auto& arrivals = parsed->header.context == rns::wire::PacketContext::PathResponse ? responses_ : announces_;
    arrivals[parsed->header.dest_hash].push_back(arrival);
  }

  mutable std::mutex mutex_;
  Arrivals responses_;           // guarded by mutex_
  Arrivals announces_;           // guarded by mutex_
  FramedConnection connection_;  // last: its reader stops before the rest goes
};

// Which node connects to which: in each edge the second node's TCP client connects to the first
// one's server.
struct Topology {
  size_t nodes = 0;
  std::vector<std::pair<size_t, size_t>> edges;

  std::vector<size_t> hops_from(size_t origin) const {
    std::vector<size_t> hops(nodes, SIZE_MAX);
    std::deque<size_t> queue{origin};
    hops[origin] = 0;
    while (!queue.empty()) {
      const size_t at = queue.front();
      queue.pop_front();
      for (auto [a, b] : edges) {
        for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
          if (from != at || hops[to] != SIZE_MAX) continue;
          hops[to] = hops[at] + 1;
          queue.push_back(to);
        }
      }
    }
    return hops;
  }
};

// A ring, with chords between random pairs of nodes at least three apart that leave every node
// at most four neighbours: redundant routes of different lengths.
Topology ring_with_chords(size_t nodes, size_t chords, uint32_t seed) {
  Topology out{nodes, {}};
  std::vector<size_t> degree(nodes, 2);
  std::set<std::pair<size_t, size_t>> taken;
  for (size_t i = 1; i < nodes; ++i) {
    out.edges.emplace_back(i - 1, i);
    taken.emplace(i - 1, i);
  }
  out.edges.emplace_back(0, nodes - 1);
  taken.emplace(0, nodes - 1);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, nodes - 1);
  for (size_t added = 0, tries = 0; added < chords && tries < 10'000; ++tries) {
    size_t a = pick(rng), b = pick(rng);
    if (a > b) std::swap(a, b);
    const size_t apart = std::min(b - a, nodes - (b - a));
    if (apart < 3 || degree[a] >= 4 || degree[b] >= 4 || taken.contains({a, b})) continue;
    out.edges.emplace_back(a, b);
    taken.emplace(a, b);
    ++degree[a];
    ++degree[b];
    ++added;
  }
  return out;
}

// The nodes of a topology, each with a server and its test destination, announcing on input.
class Mesh {
 public:
  // The nodes start in `order` (index order when empty), each once the one before listens: an
  // order in which every node's servers come before its clients spares the clients a retry.
  Mesh(const Topology& topology, std::string_view interface_extra, std::vector<size_t> order = {})
      : topology_(topology) {
    for (size_t i = 0; i < topology.nodes; ++i) ports_.push_back(free_port());
    if (order.empty()) {
      for (size_t i = 0; i < topology.nodes; ++i) order.push_back(i);
    }
    nodes_.resize(topology.nodes);
    for (size_t i : order) {
      std::string interfaces = tcp_server("Mesh", ports_[i]) + std::string(interface_extra);
      for (auto [a, b] : topology.edges) {
        if (b == i) interfaces += tcp_client("To" + std::to_string(a), ports_[a]) + std::string(interface_extra);
      }
      nodes_[i] = std::make_unique<NodeProcess>(
          std::string(kTransportNode), interfaces,
          std::vector<std::string>{"--announce", "corvanta.mesh.node" + std::to_string(i), "--announce-on-input"},
          std::vector<std::string>{}, kLogLevel);
      nodes_[i]->wait_for_line({"TCP server listening"});
    }
    heard_.resize(topology.nodes);
    dests_.resize(topology.nodes);
  }

  // Until every node listens and every client of theirs connected.
  bool wait_connected(Clock::time_point deadline) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i]->wait_for_line({"TCP server listening"}, remaining(deadline))) return fail(i, "no listener");
    }
    for (auto [a, b] : topology_.edges) {
      const std::string name = "name=To" + std::to_string(a);
      if (!nodes_[b]->wait_for_parts({"TCP client connected", name}, remaining(deadline)))
        return fail(b, "no connection to node " + std::to_string(a));
    }
    return true;
  }

  // Node `i` announces; its destination is learnt from its line.
  void announce(size_t i) { nodes_[i]->write_line("announce"); }

  // Reads every node's new lines: the destinations announced, and those each node heard.
  void pump() {
    for (size_t j = 0; j < nodes_.size(); ++j) {
      while (auto line = nodes_[j]->next_line(0ms)) {
        if (line->find("test destination announced") != std::string::npos) {
          dests_[j] = field_of(*line, "dest");
        } else if (line->find("announce received") != std::string::npos &&
                   line->find("path_response=false") != std::string::npos) {
          heard_[j].try_emplace(field_of(*line, "dest"), Clock::now());
        }
      }
    }
  }

  // Pairs (listener, endpoint) not yet heard.
  size_t missing() const {
    size_t n = 0;
    for (size_t j = 0; j < nodes_.size(); ++j) {
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (i != j && (dests_[i].empty() || !heard_[j].contains(dests_[i]))) ++n;
      }
    }
    return n;
  }

  // When node `j` first heard endpoint `i`'s announce, if it has.
  std::optional<Clock::time_point> heard_at(size_t j, size_t i) const {
    auto it = heard_[j].find(dests_[i]);
    if (dests_[i].empty() || it == heard_[j].end()) return std::nullopt;
    return it->second;
  }

  std::optional<base::Hash16> destination(size_t i) const {
    auto bytes = base::from_hex(dests_[i]);
    if (!bytes || bytes->size() != base::Hash16{}.size()) return std::nullopt;
    base::Hash16 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  const std::string& destination_hex(size_t i) const { return dests_[i]; }
  uint16_t port(size_t i) const { return ports_[i]; }
  NodeProcess& node(size_t i) { return *nodes_[i]; }
  size_t size() const { return nodes_.size(); }

 private:
  static std::chrono::milliseconds remaining(Clock::time_point deadline) {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  bool fail(size_t i, const std::string& why) {
    std::cerr << "node " << i << ": " << why << "\n" << nodes_[i]->log() << "\n";
    return false;
  }

  Topology topology_;
  std::vector<uint16_t> ports_;
  std::vector<std::unique_ptr<NodeProcess>> nodes_;
  std::vector<std::map<std::string, Clock::time_point>> heard_;  // when each node first heard each
  std::vector<std::string> dests_;
};

// Every endpoint announces every period, node i at i/n of it.
class AnnounceLoad {
 public:
  AnnounceLoad(Mesh& mesh, Clock::duration period) : mesh_(mesh), period_(period), start_(Clock::now()) {
    next_.resize(mesh.size());
    for (size_t i = 0; i < mesh.size(); ++i) next_[i] = start_ + period * i / mesh.size();
  }
  void tick() {
    const auto now = Clock::now();
    for (size_t i = 0; i < next_.size(); ++i) {
      if (next_[i] > now) continue;
      mesh_.announce(i);
      ++announces_;
      next_[i] += period_;
    }
  }
  Clock::time_point start() const { return start_; }
  size_t announces() const { return announces_; }

 private:
  Mesh& mesh_;
  Clock::duration period_;
  Clock::time_point start_;
  std::vector<Clock::time_point> next_;
  size_t announces_ = 0;
};

// One request of a client for one endpoint, asked at most twice.
struct Request {
  size_t client = 0;
  size_t target = 0;
  size_t hops = 0;
  Clock::time_point due{};
  Clock::time_point first_sent{};
  Clock::time_point second_sent{};
  int tries = 0;
  int answered_on = 0;  // 0: not (yet) answered
  double latency_s = 0;
};

// The node's own lines about path requests for `dest_hex`, to tell why one went unanswered
// (with MESH_BENCH_TRACE, every line of the node about it).
void print_request_lines(NodeProcess& node, const std::string& dest_hex) {
  std::istringstream log(node.log());
  for (std::string line; std::getline(log, line);) {
    if (line.find(dest_hex) == std::string::npos) continue;
    if (line.find("path request") != std::string::npos || std::getenv("MESH_BENCH_TRACE"))
      std::cerr << "    " << line << "\n";
  }
}

// What the clients' requests came to.
struct RequestFigures {
  size_t requests = 0;
  size_t first = 0;   // answered at the first try
  size_t second = 0;  // at the second
  size_t unanswered = 0;
  size_t far = 0;  // requests for endpoints 4 or more hops away
  size_t far_answered = 0;
  std::vector<double> latencies;  // of the answered ones, sorted
  double phase_s = 0;
};

// Every client asks its node for the path of every other endpoint, in a seeded order, one
// every 0.5 s per client, staggered across clients; a request not answered within 15 s (the
// time a passed-on request waits for its answer) is asked again once with a new tag. `tick`
// runs on every turn.
template <typename Tick>
RequestFigures ask_every_path(Mesh& mesh, std::vector<std::unique_ptr<PathClient>>& clients, const Topology& topology,
                              uint32_t seed, Tick tick) {
  constexpr auto kRequestSpacing = 500ms;
  constexpr auto kTryWait = 15s;
  const size_t kNodes = topology.nodes;
  std::vector<Request> requests;
  std::mt19937 rng(seed);
  const auto begin = Clock::now();
  for (size_t c = 0; c < kNodes; ++c) {
    const auto hops = topology.hops_from(c);
    std::vector<size_t> targets;
    for (size_t t = 0; t < kNodes; ++t) {
      if (t != c) targets.push_back(t);
    }
    std::shuffle(targets.begin(), targets.end(), rng);
    for (size_t k = 0; k < targets.size(); ++k) {
      requests.push_back(Request{.client = c,
                                 .target = targets[k],
                                 .hops = hops[targets[k]],
                                 .due = begin + kRequestSpacing * k + kRequestSpacing * c / kNodes});
    }
  }
  std::vector<base::Hash16> dests(kNodes);
  for (size_t i = 0; i < kNodes; ++i) {
    if (auto d = mesh.destination(i)) dests[i] = *d;
  }
  size_t open = requests.size();
  while (open > 0) {
    tick();
    mesh.pump();
    const auto now = Clock::now();
    open = 0;
    for (auto& r : requests) {
      if (r.answered_on || (r.tries == 2 && now - r.second_sent > kTryWait)) continue;
      ++open;
      PathClient& client = *clients[r.client];
      if (r.tries > 0) {
        const auto sent = r.tries == 1 ? r.first_sent : r.second_sent;
        auto answers = client.responses_since(dests[r.target], sent);
        if (!answers.empty()) {
          r.answered_on = r.tries;
          r.latency_s = seconds(answers.front().at - sent);
          continue;
        }
      }
      if (r.tries == 0 && now >= r.due) {
        r.first_sent = now;
        r.tries = 1;
        client.request_path(dests[r.target]);
      } else if (r.tries == 1 && now - r.first_sent > kTryWait) {
        r.second_sent = now;
        r.tries = 2;
        client.request_path(dests[r.target]);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  const double request_phase_s = seconds(Clock::now() - begin);

  size_t first = 0, second = 0, unanswered = 0, far = 0, far_answered = 0;
  std::vector<double> latencies;
  for (const auto& r : requests) {
    first += r.answered_on == 1;
    second += r.answered_on == 2;
    if (r.hops >= 4) {
      ++far;
      far_answered += r.answered_on != 0;
    }
    if (r.answered_on) {
      latencies.push_back(r.latency_s);
      continue;
    }
    ++unanswered;
    std::cerr << "unanswered: client of node " << r.client << " asking for node " << r.target << " ("
              << r.hops << " hops), dest " << mesh.destination_hex(r.target) << "\n";
    print_request_lines(mesh.node(r.client), mesh.destination_hex(r.target));
  }
  std::sort(latencies.begin(), latencies.end());
  return RequestFigures{requests.size(), first, second, unanswered, far, far_answered, std::move(latencies),
                        request_phase_s};
}

void BM_PathRequestsUnderAnnounceLoad(benchmark::State& state) {
  const size_t kNodes = static_cast<size_t>(state.range(1));
  const size_t kChords = kNodes / 3;
  constexpr uint32_t kSeed = 138;
  constexpr auto kAnnouncePeriod = 5s;
  constexpr auto kConvergenceLimit = 600s;
  const bool ingress_control = state.range(0) != 0;

  for (auto _ : state) {
    const Topology topology = ring_with_chords(kNodes, kChords, kSeed);
    Mesh mesh(topology, ingress_control ? "" : kNoIngressHold);
    if (!mesh.wait_connected(Clock::now() + 60s)) {
      state.SkipWithError("the mesh did not connect");
      return;
    }
    std::vector<std::unique_ptr<PathClient>> clients;
    for (size_t i = 0; i < kNodes; ++i) {
      clients.push_back(std::make_unique<PathClient>());
      if (!clients.back()->connect(mesh.port(i))) {
        state.SkipWithError("a client did not connect");
        return;
      }
    }

    // Announce load from here to the end; convergence once every node heard every endpoint.
    AnnounceLoad load(mesh, kAnnouncePeriod);
    std::optional<Clock::time_point> converged;
    while (Clock::now() - load.start() < kConvergenceLimit) {
      load.tick();
      mesh.pump();
      if (mesh.missing() == 0) {
        converged = Clock::now();
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    const size_t missing_at_requests = mesh.missing();

    const RequestFigures figures = ask_every_path(mesh, clients, topology, kSeed, [&] { load.tick(); });
    const auto total = static_cast<double>(figures.requests);
    state.SetIterationTime(figures.phase_s);
    state.counters["nodes"] = kNodes;
    state.counters["edges"] = static_cast<double>(topology.edges.size());
    state.counters["requests"] = total;
    state.counters["answered_first_try"] = static_cast<double>(figures.first);
    state.counters["answered_second_try"] = static_cast<double>(figures.second);
    state.counters["unanswered"] = static_cast<double>(figures.unanswered);
    state.counters["ratio"] = static_cast<double>(figures.first + figures.second) / total;
    state.counters["bound_ratio"] = static_cast<double>(figures.first + figures.second) / total;
    state.counters["requests_4plus_hops"] = static_cast<double>(figures.far);
    state.counters["answered_4plus_hops"] = static_cast<double>(figures.far_answered);
    state.counters["median_answer_s"] = figures.latencies.empty() ? 0 : figures.latencies[figures.latencies.size() / 2];
    state.counters["max_answer_s"] = figures.latencies.empty() ? 0 : figures.latencies.back();
    state.counters["converged"] = converged ? 1 : 0;
    state.counters["convergence_s"] = converged ? seconds(*converged - load.start()) : seconds(kConvergenceLimit);
    state.counters["pairs_unheard_at_requests"] = static_cast<double>(missing_at_requests);
    state.counters["announces_sent"] = static_cast<double>(load.announces());
  }
}
BENCHMARK(BM_PathRequestsUnderAnnounceLoad)
    ->ArgNames({"ingress_control", "nodes"})
    ->Args({1, 30})
    ->Args({0, 30})
    ->Args({0, 200})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A mesh growing: corvanta-node processes in a ring with chords (a third as many as nodes, seed
// 159), ingress control as configured by default; endpoint i announces once, i seconds after
// the first. heard_share_60s: the pairs (listener, endpoint) heard within 60 s of the
// endpoint's announce, bound 1; heard_p99_s and heard_max_s: the span from an announce to its
// arrival (one never heard counts as the wait, 60 s after the last announce plus 60 s).
// Then every client asks for every other endpoint's path as above: first_try_bound_ratio, the
// requests answered at the first try against all of them (bound 1). node_rss_mb: the nodes'
// mean resident memory once the mesh has grown, for the size the machine holds.
//   --benchmark_filter=BM_MeshGrowth/nodes:100 (or nodes:200)
void BM_MeshGrowth(benchmark::State& state) {
  const auto nodes = static_cast<size_t>(state.range(0));
  constexpr uint32_t kSeed = 159;
  constexpr auto kSpacing = 1s;
  constexpr auto kHeardBound = 60s;
  for (auto _ : state) {
    const Topology topology = ring_with_chords(nodes, nodes / 3, kSeed);
    Mesh mesh(topology, "");
    if (!mesh.wait_connected(Clock::now() + 120s)) return state.SkipWithError("the mesh did not connect");
    std::vector<std::unique_ptr<PathClient>> clients;
    for (size_t i = 0; i < nodes; ++i) {
      clients.push_back(std::make_unique<PathClient>());
      if (!clients.back()->connect(mesh.port(i))) return state.SkipWithError("a client did not connect");
    }
    std::vector<Clock::time_point> emitted(nodes);
    const auto start = Clock::now();
    for (size_t i = 0; i < nodes;) {
      if (Clock::now() >= start + kSpacing * i) {
        mesh.announce(i);
        emitted[i++] = Clock::now();
      }
      mesh.pump();
      std::this_thread::sleep_for(10ms);
    }
    const auto limit = emitted.back() + 2 * kHeardBound;
    while (Clock::now() < limit && mesh.missing() > 0) {
      mesh.pump();
      std::this_thread::sleep_for(10ms);
    }
    double rss = 0;
    for (size_t i = 0; i < nodes; ++i) rss += corvanta::bench::rss_mb(mesh.node(i).pid());

    std::vector<double> heard_s;
    size_t in_time = 0;
    for (size_t j = 0; j < nodes; ++j) {
      for (size_t i = 0; i < nodes; ++i) {
        if (i == j) continue;
        const auto at = mesh.heard_at(j, i);
        const double span = seconds((at ? *at : limit) - emitted[i]);
        heard_s.push_back(span);
        in_time += at && span <= seconds(kHeardBound);
      }
    }
    const RequestFigures figures = ask_every_path(mesh, clients, topology, kSeed, [] {});
    const auto pairs = static_cast<double>(heard_s.size());
    const auto total = static_cast<double>(figures.requests);
    state.SetIterationTime(seconds(Clock::now() - start));
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["edges"] = static_cast<double>(topology.edges.size());
    state.counters["node_rss_mb"] = rss / static_cast<double>(nodes);
    state.counters["pairs"] = pairs;
    state.counters["heard_60s"] = static_cast<double>(in_time);
    state.counters["heard_share_60s"] = static_cast<double>(in_time) / pairs;
    state.counters["heard_bound_ratio"] = static_cast<double>(in_time) / pairs;
    state.counters["heard_p50_s"] = corvanta::bench::percentile(heard_s, 0.5);
    state.counters["heard_p99_s"] = corvanta::bench::percentile(heard_s, 0.99);
    state.counters["heard_max_s"] = corvanta::bench::percentile(heard_s, 1.0);
    state.counters["requests"] = total;
    state.counters["answered_first_try"] = static_cast<double>(figures.first);
    state.counters["unanswered"] = static_cast<double>(figures.unanswered);
    state.counters["first_try_bound_ratio"] = static_cast<double>(figures.first) / total;
    state.counters["max_answer_s"] = figures.latencies.empty() ? 0 : figures.latencies.back();
  }
}
BENCHMARK(BM_MeshGrowth)->ArgName("nodes")->Arg(100)->Arg(200)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// Reads the nodes' output until `done` holds or `limit` passed; whether it held.
template <typename Done>
bool pump_mesh_until(Mesh& mesh, Done done, Clock::duration limit) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    mesh.pump();
    if (done()) return true;
  }
  return false;
}

// The failover cases' nodes: A = 0, B = 1, C = 2, E = 3, D = 4; A-B-D and A-C-E-D, every
// client interface towards D. Started D first, A last.
constexpr size_t kA = 0, kB = 1, kD = 4;
// Once the announces and their rebroadcasts are over, as on a network where the destination
// last announced a while ago.
constexpr auto kSettle = 20s;

// The five nodes connected, with `interface_mode = gateway` on every interface when the case's
// argument says so; nothing, the case skipped, when they did not connect.
std::unique_ptr<Mesh> start_failover_nodes(benchmark::State& state) {
  const Topology topology{5, {{kD, kB}, {kD, 3}, {3, 2}, {kB, kA}, {2, kA}}};
  auto mesh = std::make_unique<Mesh>(topology, state.range(0) != 0 ? "    interface_mode = gateway\n" : "",
                                     std::vector<size_t>{kD, kB, 3, 2, kA});
  if (mesh->wait_connected(Clock::now() + 60s)) return mesh;
  state.SkipWithError("the nodes did not connect");
  return nullptr;
}

void BM_FailoverAfterNodeKill(benchmark::State& state) {
  constexpr auto kAskEvery = 1s;
  constexpr auto kNever = 60s;
  const bool gateway = state.range(0) != 0;

  for (auto _ : state) {
    auto started = start_failover_nodes(state);
    if (!started) return;
    Mesh& mesh = *started;
    PathClient client;
    if (!client.connect(mesh.port(kA))) {
      state.SkipWithError("the client did not connect");
      return;
    }
    mesh.announce(kD);
    if (!pump_mesh_until(mesh, [&] {
          auto d = mesh.destination(kD);
          return d && !client.announces_since(*d, Clock::time_point{}).empty();
        }, 30s)) {
      state.SkipWithError("D's announce never reached the client");
      return;
    }
    const base::Hash16 d = *mesh.destination(kD);
    // The path is known to A over B: asked, it answers.
    const auto asked = Clock::now();
    client.request_path(d);
    if (!pump_mesh_until(mesh, [&] { return !client.responses_since(d, asked).empty(); }, 10s)) {
      state.SkipWithError("A did not answer before the kill");
      return;
    }
    const uint8_t hops_over_b = client.responses_since(d, asked).front().hops;

    (void)pump_mesh_until(mesh, [] { return false; }, kSettle);
    mesh.node(kB).signal(SIGKILL);
    const auto killed = Clock::now();
    std::optional<Clock::time_point> answered;
    uint8_t answer_hops = 0;
    size_t asks = 0;
    size_t stale = 0;
    auto next_ask = killed;
    (void)pump_mesh_until(mesh, [&] {
      if (Clock::now() >= next_ask) {
        client.request_path(d);
        ++asks;
        next_ask += kAskEvery;
      }
      // An answer sent before A noticed the loss still points through B; only one with the
      // second route's hop count is a recovery.
      stale = 0;
      for (const auto& answer : client.responses_since(d, killed)) {
        if (answer.hops == hops_over_b) {
          ++stale;
          continue;
        }
        answered = answer.at;
        answer_hops = answer.hops;
        return true;
      }
      return false;
    }, kNever);

    // A new announce of D, over the second route only; and asked again once it came, A answers.
    const auto reannounced = Clock::now();
    mesh.announce(kD);
    std::optional<double> announce_s;
    std::optional<double> answer_after_announce_s;
    if (pump_mesh_until(mesh, [&] { return !client.announces_since(d, reannounced).empty(); }, kNever)) {
      announce_s = seconds(client.announces_since(d, reannounced).front().at - reannounced);
      const auto again = Clock::now();
      client.request_path(d);
      if (pump_mesh_until(mesh, [&] { return !client.responses_since(d, again).empty(); }, 10s))
        answer_after_announce_s = seconds(client.responses_since(d, again).front().at - again);
    }
    if (!answered || std::getenv("MESH_BENCH_TRACE")) {
      std::cerr << (gateway ? "gateway" : "full") << ": " << (answered ? "answered" : "no answer") << " within "
                << seconds(kNever) << " s of the kill\n";
      for (size_t j = 0; j < mesh.size(); ++j) {
        std::cerr << "  node " << j << ":\n";
        print_request_lines(mesh.node(j), mesh.destination_hex(kD));
      }
    }

    const double path_answer_s = answered ? seconds(*answered - killed) : seconds(kNever);
    state.SetIterationTime(path_answer_s);
    state.counters["answered"] = answered ? 1 : 0;
    state.counters["path_answer_s"] = path_answer_s;
    state.counters["answer_hops"] = answer_hops;
    state.counters["asks"] = static_cast<double>(asks);
    state.counters["stale_answers"] = static_cast<double>(stale);
    state.counters["announce_heard"] = announce_s ? 1 : 0;
    state.counters["announce_s"] = announce_s.value_or(seconds(kNever));
    state.counters["answer_after_announce_s"] = answer_after_announce_s.value_or(-1);
  }
}
BENCHMARK(BM_FailoverAfterNodeKill)
    ->ArgName("gateway")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_MessagesAfterNodeKill(benchmark::State& state) {
  constexpr size_t kMessages = 50;
  constexpr size_t kDeliveredBeforeKill = 10;
  constexpr auto kLimit = 240s;

  for (auto _ : state) {
    auto started = start_failover_nodes(state);
    if (!started) return;
    Mesh& mesh = *started;
    corvanta::harness::ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", mesh.port(kA));
    corvanta::harness::ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", mesh.port(kD));
    const auto pump_until = [&](const auto& done, Clock::duration limit) {
      for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        (void)a.pump(2ms);
        (void)b.pump();
        mesh.pump();
        if (done()) return true;
      }
      return false;
    };
    a.start();
    b.start();
    if (!pump_until([&] { return a.ready && b.ready; }, 60s)) {
      state.SkipWithError("the runtimes did not start");
      return;
    }
    (void)pump_until([] { return false; }, kSettle);
    a.send_many(b.delivery_hex(), kMessages, "m");
    if (!pump_until([&] { return a.delivered.size() >= kDeliveredBeforeKill; }, 120s)) {
      state.SkipWithError(("too few delivered before the kill\n" + a.log_tail()).c_str());
      return;
    }
    const size_t before_kill = a.delivered.size();
    mesh.node(kB).signal(SIGKILL);
    const int64_t killed_us = corvanta::harness::monotonic_us();
    const bool ended = pump_until([&] { return a.delivered.size() + a.failed.size() == kMessages; }, kLimit);
    int64_t first_us = INT64_MAX, last_us = killed_us;
    for (const auto& [id, at] : a.delivered) {
      if (at <= killed_us) continue;
      first_us = std::min(first_us, at);
      last_us = std::max(last_us, at);
    }
    if (std::getenv("MESH_BENCH_TRACE")) {
      std::cerr << "killed at " << killed_us << "\n";
      for (size_t j = 0; j < mesh.size(); ++j) {
        std::cerr << "  node " << j << ":\n";
        print_request_lines(mesh.node(j), b.delivery_hex());
      }
      std::cerr << a.log_tail();
    }
    const bool resumed = first_us != INT64_MAX;
    const double first_s = resumed ? static_cast<double>(first_us - killed_us) / 1e6 : seconds(kLimit);
    state.SetIterationTime(first_s);
    state.counters["messages"] = kMessages;
    state.counters["delivered_before_kill"] = static_cast<double>(before_kill);
    state.counters["delivered"] = static_cast<double>(a.delivered.size());
    state.counters["failed"] = static_cast<double>(a.failed.size());
    state.counters["unsettled"] = ended ? 0 : static_cast<double>(kMessages - a.delivered.size() - a.failed.size());
    state.counters["resumed"] = resumed ? 1 : 0;
    state.counters["first_after_kill_s"] = first_s;
    state.counters["last_after_kill_s"] = resumed ? static_cast<double>(last_us - killed_us) / 1e6 : 0;
    (void)a.quit();
    (void)b.quit();
  }
}
BENCHMARK(BM_MessagesAfterNodeKill)
    ->ArgName("gateway")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
