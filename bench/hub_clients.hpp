#pragma once
// What the hub benchmarks share: a process's CPU time and resident memory, percentiles, flags
// of their own beside Google Benchmark's, and honest clients of a hub process, each on a TCP
// session from a loopback address of its own (any of 127.0.0.0/8 binds), as real hosts meet
// a per-host share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/flood_sessions.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/traffic_source.hpp"

namespace corvanta::bench {

using Clock = std::chrono::steady_clock;

// CPU seconds the process has used so far.
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory, or one part of it ("RssAnon:" the heap and stacks, "RssFile:" the
// program's pages read from its file).
inline double rss_mb(pid_t pid, std::string_view field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0.0;
}

// The value below which `share` (0.99 for the 99th percentile) of `values` lie; 0 for none.
inline double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(share * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, at)];
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes "--name=value" out of the arguments before Google Benchmark reads them; `fallback`
// when it is not given.
inline double take_flag(int& argc, char** argv, std::string_view name, double fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  double value = fallback;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(prefix)) {
      value = std::strtod(argv[i] + prefix.size(), nullptr);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return value;
}

// The loopback address of honest host `index`: 127.1.0.1 onwards, one host each.
inline std::string host_address(size_t index) {
  return "127." + std::to_string(1 + index / 62'500) + "." + std::to_string(index / 250 % 250) + "." +
         std::to_string(1 + index % 250);
}

// A TCP connection from `source` to the hub's port on 127.0.0.1, or -1.
inline int connect_from(const std::string& source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// A session from `source`, or null.
inline std::unique_ptr<harness::FramedConnection> session_from(const std::string& source, uint16_t port,
                                                               harness::FramedConnection::FrameHandler on_frame) {
  const int fd = connect_from(source, port);
  if (fd < 0) return nullptr;
  auto connection = std::make_unique<harness::FramedConnection>();
  connection->start(fd, std::move(on_frame));
  return connection;
}

// Path request tags unique across every client of this process.
inline uint32_t next_serial() {
  static std::atomic<uint32_t> serial{0};
  return serial++;
}

// When each watched destination's announce first reached a client other than its own, and how
// many clients it reached; shared by every client's reader.
class AnnounceHearing {
 public:
  void watch(const base::Hash16& destination, size_t owner) {
    std::lock_guard lock(mutex_);
    heard_[destination].owner = owner;
  }
  void on_announce(const base::Hash16& destination, size_t client) {
    std::lock_guard lock(mutex_);
    auto it = heard_.find(destination);
    if (it == heard_.end() || client == it->second.owner) return;
    if (!it->second.first) it->second.first = Clock::now();
    it->second.clients.insert(client);
  }
  std::optional<Clock::time_point> first(const base::Hash16& destination) const {
    std::lock_guard lock(mutex_);
    auto it = heard_.find(destination);
    return it == heard_.end() ? std::nullopt : it->second.first;
  }
  size_t clients(const base::Hash16& destination) const {
    std::lock_guard lock(mutex_);
    auto it = heard_.find(destination);
    return it == heard_.end() ? 0 : it->second.clients.size();
  }

 private:
  struct Heard {
    size_t owner = 0;
    std::optional<Clock::time_point> first;
    std::set<size_t> clients;
  };
  mutable std::mutex mutex_;
  std::map<base::Hash16, Heard> heard_;  // guarded by mutex_
};

// An honest client: an identity with one destination, its session from a host of its own, the
// path answers it reads, and the announces of watched destinations it hears.
class HubClient {
 public:
  HubClient(size_t index, AnnounceHearing* hearing)
      : index_(index),
        identity_(rns::identity::identity_generate()),
        destination_(rns::identity::Destination::create(identity_, "corvanta.hub.client")),
        hearing_(hearing) {}

  bool connect(uint16_t port) {
    connection_ = session_from(host_address(index_), port, [this](base::ByteSpan frame) { on_frame(frame); });
    return connection_ != nullptr;
  }
  void leave() { connection_.reset(); }
  bool announce() { return connection_ && connection_->send_packet(harness::announce_now(destination_, identity_)); }
  bool request_path(const base::Hash16& destination) {
    return connection_ && connection_->send_packet(harness::path_request_packet(destination, next_serial()));
  }
  // The first answer for `destination` at or after `asked`, waited for until `deadline`.
  std::optional<Clock::time_point> answer_after(const base::Hash16& destination, Clock::time_point asked,
                                                Clock::time_point deadline) {
    return answers_.answer_after(destination, asked, deadline);
  }
  const base::Hash16& destination() const { return destination_.hash; }

 private:
  void on_frame(base::ByteSpan frame) {
    answers_.on_frame(frame);
    if (!hearing_) return;
    auto parsed = rns::wire::parse_packet_header(frame);
    if (parsed && parsed->header.packet_type == rns::wire::PacketType::ANNOUNCE &&
        parsed->header.context != rns::wire::PacketContext::PathResponse)
      hearing_->on_announce(parsed->header.dest_hash, index_);
  }

  size_t index_;
  rns::identity::Identity identity_;
  rns::identity::Destination destination_;
  AnnounceHearing* hearing_;
  harness::PathAnswers answers_;
  std::unique_ptr<harness::FramedConnection> connection_;  // last: its reader stops first
};

// `count` clients, connected one after the other; those that could not connect stay without a
// session (their announces and requests fail).
struct Crowd {
  std::vector<std::unique_ptr<HubClient>> clients;
  size_t connect_failures = 0;
};
inline Crowd connect_crowd(uint16_t port, size_t count, AnnounceHearing* hearing = nullptr) {
  Crowd crowd;
  for (size_t i = 0; i < count; ++i) {
    crowd.clients.push_back(std::make_unique<HubClient>(i, hearing));
    if (!crowd.clients.back()->connect(port)) ++crowd.connect_failures;
    if (hearing) hearing->watch(crowd.clients.back()->destination(), i);
  }
  return crowd;
}

// Lets `span` pass while reading the hub's output, so that its log never stalls it.
inline void pump_for(harness::NodeProcess& hub, Clock::duration span) {
  for (const auto end = Clock::now() + span; Clock::now() < end;) {
    hub.count_lines_now({});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One path request of an honest client, answered or not.
struct PathAsk {
  size_t client = 0;
  base::Hash16 destination{};
  Clock::time_point asked{};
};

// Each request's answer time, waited for up to `limit` (an unanswered request counts as
// `limit`), and how many were answered.
struct AnswerTimes {
  std::vector<double> seconds;
  size_t answered = 0;
};
inline AnswerTimes answer_times(Crowd& crowd, const std::vector<PathAsk>& asks, Clock::duration limit) {
  AnswerTimes out;
  for (const PathAsk& ask : asks) {
    auto at = crowd.clients[ask.client]->answer_after(ask.destination, ask.asked, ask.asked + limit);
    if (at && *at > ask.asked + limit) at.reset();  // came after the wait was over
    out.seconds.push_back(at ? bench::seconds(*at - ask.asked) : bench::seconds(limit));
    out.answered += at.has_value();
  }
  return out;
}

}  // namespace corvanta::bench
