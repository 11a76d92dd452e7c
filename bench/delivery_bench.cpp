// Message delivery between two messenger runtimes, each the runtime node tool in a process of its
// own and a TCP client of one corvanta-node hub on loopback, beside the bare cost of what such a
// delivery cannot avoid, measured in the same run:
//
//   BM_FloorMessage            the work a short message cannot avoid, in this process on real
//                              database files with their full-text index: the sender's signature
//                              and stored row, the receiver's verification and stored row (the
//                              floor to its event), then the proof's signature and verification
//                              (the floor of a whole delivery, and of a queued message's CPU);
//                              apart, the receiver's admission steps beyond the row, which come
//                              before its event as well ("admission_ms")
//   BM_Floor1MB                the same for the 1 MB text, with bzip2 compression and
//                              decompression of the packed message; with BM_Bare1MB's transfer,
//                              the floor of the 1 MB message
//   BM_BareLinkRoundTrip       a 100-byte packet token-encrypted, through two loopback TCP hops
//                              (A -> relay -> B), decrypted, answered with a packet made the same
//                              way that goes the same hops back and is decrypted at A
//   BM_Bare1MB                 1 MB token-encrypted in one piece (as a transfer's data is before
//                              it is cut into parts), through the same hops, decrypted at B, a
//                              small answer back as above
//   BM_MessageToReceiverEvent  one short message, from writing its send command to the
//                              receiver's "lxmf_message" line
//   BM_MessageToDelivered      the same to the sender's "delivered" step
//   BM_Message1MB              a 1 MB text of random letters (it hardly compresses), both spans
//   BM_Queued/N                N send commands written at once (100, then 1,000): how many end
//                              delivered, how many failed, and how soon all have ended; the
//                              1,000's per-message rate against the 100's ("rate_ratio"), the
//                              median spacing of the "delivered" steps and how many
//                              "lxmf_step" lines the sender wrote a message
//   BM_ReplyOverPeersLink      A's message to B, and B's answer the moment it is shown, back over
//                              the link A opened: each direction from its send command's answer
//                              to the other's "lxmf_message" line, and their ratio
//   BM_GameMovesBothWays       tic-tac-toe moves in turn, challenger and accepter: each from the
//                              mover's game command's answer to the other's applied
//                              "game_action_received" line, and their ratio
//
// The message spans run from the moment the bench writes the command to the children's own
// monotonic stamps on their lines (the machine's one monotonic clock). The counters give each
// mean against its bare cost ("ratio") and against its floor ("floor_ratio"), the span to B's
// event also against the floor with the admission steps ("received_admitted_floor_ratio_median");
// the queue gives its CPU per message over the hub and both runtimes against the floor
// ("cpu_floor_ratio"; with the admission steps, "cpu_admitted_floor_ratio"), each process's share
// beside it ("cpu_hub_ms", "cpu_sender_ms", "cpu_receiver_ms"), and its rate against what one
// message's round trip from the send's answer to "delivered" allows ("round_trip_ratio"). The
// first message only brings the link up and is not counted. The children log at warn, so that
// their console is not what is measured.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/temp_dir_testing.hpp"
#include "bench/bare_link.hpp"
#include "bench/message_floor.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_data_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvanta::harness::NodeProcess;

constexpr size_t kSmallPacket = 100;
constexpr size_t kMegabyte = 1 << 20;
constexpr auto kWarmUpLimit = 150s;
constexpr auto kMessageLimit = 60s;
constexpr auto kLargeMessageLimit = 180s;
constexpr auto kQueuedLimit = 180s;

int64_t micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// --- The bare path: token encryption and two loopback TCP hops each way -----------------------

using bench::BareLink;

// Mean seconds of the bare benchmarks in this run, for the ratios; measured on demand when a
// filter left them out.
std::optional<double> g_bare_round_trip;
std::optional<double> g_bare_megabyte;

// Seconds of each of `count` round trips of `plaintext`; empty when one failed.
std::vector<double> bare_spans(BareLink& link, base::ByteSpan plaintext, int count) {
  std::vector<double> spans;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!link.round_trip(plaintext)) return {};
    spans.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return spans;
}

double mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

double bare_mean(std::optional<double>& stored, size_t size, int count) {
  if (!stored) {
    BareLink link;
    const base::ByteVec plaintext = rns::crypto::random_bytes(size);
    stored = mean(bare_spans(link, plaintext, count));
  }
  return *stored;
}

void run_bare(benchmark::State& state, size_t size, std::optional<double>& stored) {
  BareLink link;
  if (!link.ok()) {
    state.SkipWithError("loopback sockets not made");
    return;
  }
  const base::ByteVec plaintext = rns::crypto::random_bytes(size);
  std::vector<double> spans;
  for (auto _ : state) {
    auto one = bare_spans(link, plaintext, 1);
    if (one.empty()) {
      state.SkipWithError("round trip failed");
      return;
    }
    state.SetIterationTime(one.front());
    spans.push_back(one.front());
  }
  stored = mean(spans);
  state.counters["mean_us"] = *stored * 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_BareLinkRoundTrip(benchmark::State& state) { run_bare(state, kSmallPacket, g_bare_round_trip); }
BENCHMARK(BM_BareLinkRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_Bare1MB(benchmark::State& state) { run_bare(state, kMegabyte, g_bare_megabyte); }
BENCHMARK(BM_Bare1MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// --- The floor: what a message's own work costs -----------------------------------------------

// Means of the floor benchmarks in this run; measured on demand when a filter left them out.
std::optional<bench::MessageFloor::Spans> g_floor_small;
std::optional<bench::MessageFloor::Spans> g_floor_megabyte;

std::string random_letters(size_t size);
const std::string kShortText = "a short message through the hub";

bench::MessageFloor::Spans floor_spans(bool megabyte, int count) {
  bench::MessageFloor floor;
  const std::string text = megabyte ? random_letters(kMegabyte) : "m0 " + kShortText;
  bench::MessageFloor::Spans sum;
  for (int i = 0; i < count; ++i) {
    const auto one = megabyte ? floor.one_compressed(text) : floor.one(text);
    sum.to_receiver_s += one.to_receiver_s / count;
    sum.whole_s += one.whole_s / count;
    sum.admission_s += one.admission_s / count;
  }
  return sum;
}

const bench::MessageFloor::Spans& floor_mean(bool megabyte) {
  auto& stored = megabyte ? g_floor_megabyte : g_floor_small;
  if (!stored) stored = floor_spans(megabyte, megabyte ? 3 : 100);
  return *stored;
}

void run_floor(benchmark::State& state, bool megabyte) {
  bench::MessageFloor floor;
  const std::string text = megabyte ? random_letters(kMegabyte) : "m0 " + kShortText;
  bench::MessageFloor::Spans sum;
  for (auto _ : state) {
    const auto one = megabyte ? floor.one_compressed(text) : floor.one(text);
    state.SetIterationTime(one.whole_s);
    sum.to_receiver_s += one.to_receiver_s;
    sum.whole_s += one.whole_s;
    sum.admission_s += one.admission_s;
  }
  const auto n = static_cast<double>(state.iterations());
  auto& stored = megabyte ? g_floor_megabyte : g_floor_small;
  stored = bench::MessageFloor::Spans{sum.to_receiver_s / n, sum.whole_s / n, sum.admission_s / n};
  state.counters["to_receiver_ms"] = stored->to_receiver_s * 1e3;
  state.counters["whole_ms"] = stored->whole_s * 1e3;
  state.counters["admission_ms"] = stored->admission_s * 1e3;
}

void BM_FloorMessage(benchmark::State& state) { run_floor(state, false); }
BENCHMARK(BM_FloorMessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_Floor1MB(benchmark::State& state) { run_floor(state, true); }
BENCHMARK(BM_Floor1MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// CPU seconds a process has used so far, its threads included; 0 when it is gone.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end_of_name = all.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(all.substr(end_of_name + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// --- Two runtimes through a hub ---------------------------------------------------------------

// "[time] [target] [warning] text a=1 reason=\"x y\"" (or "time warning target: text ...", the
// shell's console form) as "text reason=\"x y\"".
std::optional<std::string> warning_of(const std::string& line) {
  size_t text = line.find("[warning] ");
  if (text != std::string::npos) {
    text += std::string_view("[warning] ").size();
  } else if (const size_t level = line.find(" warning "); level != std::string::npos) {
    text = line.find(": ", level);
    if (text == std::string::npos) return std::nullopt;
    text += 2;
  } else {
    return std::nullopt;
  }
  static const std::regex kField(R"( (\w+)=("(?:\\.|[^"])*"|\S*))");
  const std::string rest = line.substr(text);
  auto it = std::sregex_iterator(rest.begin(), rest.end(), kField);
  if (it == std::sregex_iterator()) return rest;
  std::string out = rest.substr(0, static_cast<size_t>(it->position()));
  for (; it != std::sregex_iterator(); ++it)
    if ((*it)[1] == "reason") out += it->str();
  return out;
}

// A child process whose output a thread of its own reads all the time, so that no child ever
// waits on a full pipe, and keeps what the benchmarks time: the answers to send commands, the
// messages' steps and the messages received.
class Child {
 public:
  template <class... Args>
  explicit Child(Args&&... args) : process_(std::forward<Args>(args)...) {
    reader_ = std::thread([this] { read(); });
  }
  ~Child() {
    stop_ = true;
    reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  struct Sent {
    std::optional<std::string> id;  // none when nothing was queued
    int64_t queued_us = 0;          // the stamp of the command's answer
  };

  struct Seen {
    std::deque<Sent> sent;  // answers not taken yet, in the commands' order
    std::unordered_map<std::string, int64_t> delivered;
    std::unordered_map<std::string, int64_t> failed;
    std::unordered_map<std::string, std::string> failed_reason;
    std::unordered_map<std::string, int64_t> received;  // by the first word of the text
    // Applied game actions by "session/command", in arrival order.
    std::unordered_map<std::string, std::vector<int64_t>> actions;
    // The child's warnings by their text with the fields left out but for a reason.
    std::map<std::string, size_t> warnings;
    size_t step_events = 0;  // every "lxmf_step" line
    bool ready = false;
    bool hub_started = false;
    bool ended = false;
  };

  bool write_line(std::string_view line) const { return process_.write_line(line); }
  pid_t pid() const { return process_.pid(); }

  // Waits until `done` holds for what was seen, or `limit` passed.
  bool wait(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(seen_) || seen_.ended; }) && done(seen_);
  }

  // The answer to the oldest send command not taken yet.
  std::optional<Sent> take_sent(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !seen_.sent.empty() || seen_.ended; })) return std::nullopt;
    if (seen_.sent.empty()) return std::nullopt;
    Sent out = std::move(seen_.sent.front());
    seen_.sent.pop_front();
    return out;
  }

  template <class Fn>
  auto with_seen(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(seen_);
  }

  // The last lines that were no JSON (the child's log), for a failure's report.
  std::string log_tail() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : log_) out += line + "\n";
    return out;
  }

 private:
  void read() {
    while (!stop_) {
      auto line = process_.next_line(100ms);
      if (!line) {
        if (!process_.output_ended()) continue;
        std::lock_guard lock(mutex_);
        seen_.ended = true;
        changed_.notify_all();
        return;
      }
      note(*line);
    }
  }

  void note(const std::string& line) {
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    std::lock_guard lock(mutex_);
    if (!parsed.is_object() || !parsed.contains("mono_us")) {
      if (line.find("Reticulum instance started") != std::string::npos) seen_.hub_started = true;
      if (auto warning = warning_of(line)) ++seen_.warnings[*warning];
      log_.push_back(line.substr(0, 400));
      if (log_.size() > 40) log_.pop_front();
      return;
    }
    const int64_t stamp = parsed["mono_us"].get<int64_t>();
    if (const std::string command = parsed.value("command", ""); command == "send" || command == "game") {
      const auto& id = parsed["id"];
      seen_.sent.push_back({id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt, stamp});
    } else if (const std::string event = parsed.value("event", ""); !event.empty()) {
      const auto& payload = parsed["payload"];
      if (event == "system_status" && payload.value("status", "") == "ready") seen_.ready = true;
      if (event == "lxmf_step") ++seen_.step_events;
      if (event == "lxmf_step" && payload.contains("msg_id") && payload["msg_id"].is_string()) {
        const std::string step = payload.value("step", "");
        const std::string id = payload["msg_id"].get<std::string>();
        if (step == "delivered") seen_.delivered.emplace(id, stamp);
        if (step == "failed") {
          seen_.failed.emplace(id, stamp);
          const auto reason = payload.find("reason");
          seen_.failed_reason.emplace(id, reason != payload.end() && reason->is_string() ? reason->get<std::string>()
                                                                                         : "none given");
        }
      }
      if (event == "game_action_received" && payload.value("applied", false) && payload.contains("session_id") &&
          payload["session_id"].is_string()) {
        seen_.actions[payload["session_id"].get<std::string>() + "/" + payload.value("command", "")].push_back(stamp);
      }
      if (event == "lxmf_message" && payload.contains("content") && payload["content"].is_string()) {
        const std::string_view content = payload["content"].get_ref<const std::string&>();
        seen_.received.emplace(std::string(content.substr(0, content.find(' '))), stamp);
      }
    }
    changed_.notify_all();
  }

  NodeProcess process_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
  std::deque<std::string> log_;
  std::thread reader_;
};

// The hub, the sender A and the receiver B, started once for all the message benchmarks, with
// the link up after a first message.
class Pair {
 public:
  // Empty when it is up; otherwise what failed.
  std::string start() {
    const uint16_t port = corvanta::harness::free_port();
    hub_ = std::make_unique<Child>("  share_instance = No\n  enable_transport = Yes\n",
                                   corvanta::harness::tcp_server("Hub", port));
    if (!hub_->wait([](const Child::Seen& s) { return s.hub_started; }, 30s)) return "hub: " + hub_->log_tail();
    const auto receiver_identity = rns::identity::identity_generate();
    const auto sender_identity = rns::identity::identity_generate();
    destination_ = base::to_hex(rns::identity::destination_hash("lxmf.delivery", receiver_identity.hash()));
    sender_destination_ = base::to_hex(rns::identity::destination_hash("lxmf.delivery", sender_identity.hash()));
    const std::string config =
        "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + corvanta::harness::tcp_client("Hub", port);
    for (const auto* name : {"a", "b"}) {
      const auto folder = dir_ / name;
      auto made = corvanta::harness::prepare_runtime_data_dir(
          folder / "data", *name == 'b' ? receiver_identity : sender_identity);
      if (!made) return made.error();
      std::filesystem::create_directories(folder / "config");
      if (!base::write_private_file(folder / "config" / "config", base::as_span(config))) return "config not written";
      auto& child = *name == 'a' ? sender_ : receiver_;
      child = std::make_unique<Child>(
          NodeProcess::Program{"env"},
          std::vector<std::string>{"SPDLOG_LEVEL=warn", TOOL_RUNTIME_NODE_PATH, "--data-dir",
                                   (folder / "data").string(), "--config", (folder / "config").string()});
    }
    for (auto* child : {sender_.get(), receiver_.get()}) {
      if (!child->wait([](const Child::Seen& s) { return s.ready; }, 60s)) return "runtime: " + child->log_tail();
    }
    auto warm = send("warmup link");
    if (!warm) return "warm-up send not queued: " + sender_->log_tail();
    if (!settled(*warm, kWarmUpLimit) || !delivered_us(*warm))
      return "warm-up message not delivered: " + sender_->log_tail();
    return {};
  }

  struct Message {
    std::string word;  // the first word of its text
    std::string id;
    int64_t written_us = 0;
    int64_t queued_us = 0;
  };

  // Writes one send command and takes its answer.
  std::optional<Message> send(std::string text) {
    Message out;
    out.word = text.substr(0, text.find(' '));
    out.written_us = micros(Clock::now());
    if (!sender_->write_line("send " + destination_ + " " + text)) return std::nullopt;
    auto sent = sender_->take_sent(30s);
    if (!sent || !sent->id) return std::nullopt;
    out.id = *sent->id;
    out.queued_us = sent->queued_us;
    return out;
  }

  // Until the message is delivered and shown at B, or failed.
  bool settled(const Message& message, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const bool ended = sender_->wait(
        [&](const Child::Seen& s) { return s.delivered.contains(message.id) || s.failed.contains(message.id); },
        limit);
    if (!ended || !delivered_us(message)) return ended;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return receiver_->wait([&](const Child::Seen& s) { return s.received.contains(message.word); },
                           std::max(left, std::chrono::milliseconds(0)));
  }

  std::optional<int64_t> delivered_us(const Message& message) {
    return sender_->with_seen([&](const Child::Seen& s) -> std::optional<int64_t> {
      auto it = s.delivered.find(message.id);
      return it == s.delivered.end() ? std::nullopt : std::optional(it->second);
    });
  }
  std::optional<int64_t> received_us(const Message& message) {
    return receiver_->with_seen([&](const Child::Seen& s) -> std::optional<int64_t> {
      auto it = s.received.find(message.word);
      return it == s.received.end() ? std::nullopt : std::optional(it->second);
    });
  }

  Child& sender() { return *sender_; }
  Child& receiver() { return *receiver_; }
  // CPU seconds each of the hub, the sender and the receiver has used so far.
  struct Cpu {
    double hub = 0, sender = 0, receiver = 0;
    double all() const { return hub + sender + receiver; }
    Cpu operator-(const Cpu& o) const { return {hub - o.hub, sender - o.sender, receiver - o.receiver}; }
  };
  Cpu cpu_seconds() const {
    return {process_cpu_seconds(hub_->pid()), process_cpu_seconds(sender_->pid()),
            process_cpu_seconds(receiver_->pid())};
  }
  const std::string& destination() const { return destination_; }
  const std::string& sender_destination() const { return sender_destination_; }

 private:
  base::TempDir dir_{"delivery_bench"};
  std::string destination_;
  std::string sender_destination_;
  std::unique_ptr<Child> hub_;
  std::unique_ptr<Child> sender_;
  std::unique_ptr<Child> receiver_;
};

std::unique_ptr<Pair> g_pair;
std::string g_pair_error;
int g_next_word = 0;

Pair* pair_or_skip(benchmark::State& state) {
  if (!g_pair && g_pair_error.empty()) {
    g_pair = std::make_unique<Pair>();
    g_pair_error = g_pair->start();
    if (!g_pair_error.empty()) g_pair.reset();
  }
  if (!g_pair) state.SkipWithError(g_pair_error.c_str());
  return g_pair.get();
}

// Letters drawn at random: base64's alphabet, which compression cannot shrink much below 6/8.
std::string random_letters(size_t size) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 rng(std::random_device{}());
  std::string out(size, 'A');
  for (auto& c : out) c = kAlphabet[rng() % kAlphabet.size()];
  return out;
}

struct Spans {
  std::vector<double> received;   // seconds from writing the command to B's event
  std::vector<double> delivered;  // to A's "delivered"
  std::vector<double> queued;     // to the command's answer
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void report(benchmark::State& state, const std::string& prefix, const std::vector<double>& spans, double bare) {
  const double m = mean(spans);
  state.counters[prefix + "_mean_ms"] = m * 1e3;
  state.counters[prefix + "_median_ms"] = percentile(spans, 0.5) * 1e3;
  state.counters[prefix + "_max_ms"] = percentile(spans, 1.0) * 1e3;
  state.counters[prefix + "_ratio"] = bare > 0 ? m / bare : 0;
}

// What a message's spans are set against: the bare path and its floor to each end.
struct Floors {
  double bare = 0;         // the bare round trip of the same size
  double to_receiver = 0;  // its floor to B's event: the work, and the bare path's way there
  double delivered = 0;    // its floor to "delivered": all the work, and the bare round trip
  double admission = 0;    // the receiver's admission steps, which come before its event too
};

Floors floors_of(bool megabyte) {
  const double bare = megabyte ? bare_mean(g_bare_megabyte, kMegabyte, 5) : bare_mean(g_bare_round_trip, kSmallPacket, 500);
  const auto& work = floor_mean(megabyte);
  return {bare, work.to_receiver_s + bare / 2, work.whole_s + bare, work.admission_s};
}

// The mean span from a short message's send answer to its "delivered", with the link up: one
// proof round trip as the sender sees it. Measured by BM_MessageToDelivered, or here.
std::optional<double> g_round_trip;

// One message of `body` per iteration; the iteration's time is `timed`'s span.
void run_messages(benchmark::State& state, const std::string& body, bool timed_to_delivered, const Floors& floors,
                  std::chrono::milliseconds limit) {
  Pair* pair = pair_or_skip(state);
  if (!pair) return;
  Spans spans;
  std::vector<double> round_trips;
  for (auto _ : state) {
    auto message = pair->send("m" + std::to_string(g_next_word++) + " " + body);
    if (!message) {
      state.SkipWithError("send not queued");
      return;
    }
    if (!pair->settled(*message, limit)) {
      state.SkipWithError(("message not settled in time: " + pair->sender().log_tail()).c_str());
      return;
    }
    const auto delivered = pair->delivered_us(*message);
    const auto received = pair->received_us(*message);
    if (!delivered || !received) {
      state.SkipWithError(("message failed: " + pair->sender().log_tail()).c_str());
      return;
    }
    spans.delivered.push_back(static_cast<double>(*delivered - message->written_us) / 1e6);
    spans.received.push_back(static_cast<double>(*received - message->written_us) / 1e6);
    spans.queued.push_back(static_cast<double>(message->queued_us - message->written_us) / 1e6);
    round_trips.push_back(static_cast<double>(*delivered - message->queued_us) / 1e6);
    state.SetIterationTime(timed_to_delivered ? spans.delivered.back() : spans.received.back());
  }
  report(state, "received", spans.received, floors.bare);
  report(state, "delivered", spans.delivered, floors.bare);
  state.counters["received_floor_ms"] = floors.to_receiver * 1e3;
  state.counters["delivered_floor_ms"] = floors.delivered * 1e3;
  state.counters["received_floor_ratio"] = mean(spans.received) / floors.to_receiver;
  state.counters["delivered_floor_ratio"] = mean(spans.delivered) / floors.delivered;
  state.counters["received_floor_ratio_median"] = percentile(spans.received, 0.5) / floors.to_receiver;
  state.counters["admission_floor_ms"] = floors.admission * 1e3;
  state.counters["received_admitted_floor_ratio_median"] =
      percentile(spans.received, 0.5) / (floors.to_receiver + floors.admission);
  state.counters["delivered_floor_ratio_median"] = percentile(spans.delivered, 0.5) / floors.delivered;
  state.counters["queued_mean_ms"] = mean(spans.queued) * 1e3;
  state.counters["bare_ms"] = floors.bare * 1e3;
  if (timed_to_delivered && body.size() < 1000) g_round_trip = mean(round_trips);
}

void BM_MessageToReceiverEvent(benchmark::State& state) {
  run_messages(state, kShortText, false, floors_of(false), kMessageLimit);
}
BENCHMARK(BM_MessageToReceiverEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_MessageToDelivered(benchmark::State& state) {
  run_messages(state, kShortText, true, floors_of(false), kMessageLimit);
}
BENCHMARK(BM_MessageToDelivered)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Timed to "delivered"; the counters give the span to B's event too.
void BM_Message1MB(benchmark::State& state) {
  run_messages(state, random_letters(kMegabyte), true, floors_of(true), kLargeMessageLimit);
}
BENCHMARK(BM_Message1MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One line written to `from`; the stamp of its answer, none when nothing was queued.
std::optional<int64_t> queued_at(Child& from, const std::string& line) {
  if (!from.write_line(line)) return std::nullopt;
  auto sent = from.take_sent(30s);
  if (!sent || !sent->id) return std::nullopt;
  return sent->queued_us;
}

// The stamp of `at`'s `n`-th applied action `key` ("session/command"), waited for.
std::optional<int64_t> action_at(Child& at, const std::string& key, size_t n, std::chrono::milliseconds limit) {
  const auto arrived = [&](const Child::Seen& s) {
    auto it = s.actions.find(key);
    return it != s.actions.end() && it->second.size() >= n;
  };
  if (!at.wait(arrived, limit)) return std::nullopt;
  return at.with_seen([&](const Child::Seen& s) { return s.actions.at(key)[n - 1]; });
}

std::optional<int64_t> received_at(Child& at, const std::string& word, std::chrono::milliseconds limit) {
  if (!at.wait([&](const Child::Seen& s) { return s.received.contains(word); }, limit)) return std::nullopt;
  return at.with_seen([&](const Child::Seen& s) { return s.received.at(word); });
}

void report_both_ways(benchmark::State& state, const std::vector<double>& opener, const std::vector<double>& back) {
  report(state, "opener", opener, 0);
  report(state, "other", back, 0);
  // These two are measured against each other, not against a bare path.
  state.counters.erase("opener_ratio");
  state.counters.erase("other_ratio");
  const double opener_median = percentile(opener, 0.5);
  state.counters["other_to_opener_median"] = opener_median > 0 ? percentile(back, 0.5) / opener_median : 0;
  state.counters["other_to_opener_mean"] = mean(opener) > 0 ? mean(back) / mean(opener) : 0;
}

// Each iteration one round: A's message, then B's answer written the moment B shows it.
void BM_ReplyOverPeersLink(benchmark::State& state) {
  Pair* pair = pair_or_skip(state);
  if (!pair) return;
  std::vector<double> opener, back;
  for (auto _ : state) {
    const std::string ask = "m" + std::to_string(g_next_word++);
    const std::string answer = "r" + std::to_string(g_next_word++);
    const auto asked = queued_at(pair->sender(), "send " + pair->destination() + " " + ask + " " + kShortText);
    const auto shown_at_b = asked ? received_at(pair->receiver(), ask, kMessageLimit) : std::nullopt;
    const auto answered = shown_at_b ? queued_at(pair->receiver(), "send " + pair->sender_destination() + " " + answer +
                                                                       " an answer over the link A opened")
                                     : std::nullopt;
    const auto shown_at_a = answered ? received_at(pair->sender(), answer, kMessageLimit) : std::nullopt;
    if (!shown_at_a) {
      state.SkipWithError(("round not completed: " + pair->receiver().log_tail()).c_str());
      return;
    }
    opener.push_back(static_cast<double>(*shown_at_b - *asked) / 1e6);
    back.push_back(static_cast<double>(*shown_at_a - *answered) / 1e6);
    state.SetIterationTime(opener.back() + back.back());
  }
  report_both_ways(state, opener, back);
}
BENCHMARK(BM_ReplyOverPeersLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A challenges, B accepts; then four moves each, in turn, on a board that never ends the game.
void BM_GameMovesBothWays(benchmark::State& state) {
  Pair* pair = pair_or_skip(state);
  if (!pair) return;
  static constexpr int kCells[] = {0, 4, 8, 2, 6, 3, 5, 7};
  std::vector<double> challenger, accepter;
  int game = 0;
  for (auto _ : state) {
    const std::string sid = "bench" + std::to_string(g_next_word++) + "g" + std::to_string(game++);
    const auto act = [&](Child& from, const std::string& to, const std::string& command, const std::string& json) {
      return queued_at(from, "game " + to + " ttt " + sid + " " + command + " " + json);
    };
    bool ok = act(pair->sender(), pair->destination(), "challenge", "{}") &&
              action_at(pair->receiver(), sid + "/challenge", 1, kMessageLimit) &&
              act(pair->receiver(), pair->sender_destination(), "accept", "{}") &&
              action_at(pair->sender(), sid + "/accept", 1, kMessageLimit);
    double span = 0;
    for (size_t i = 0; ok && i < std::size(kCells); ++i) {
      const bool by_challenger = i % 2 == 0;
      Child& mover = by_challenger ? pair->sender() : pair->receiver();
      Child& other = by_challenger ? pair->receiver() : pair->sender();
      const std::string& to = by_challenger ? pair->destination() : pair->sender_destination();
      const auto moved = act(mover, to, "move", R"({"i":)" + std::to_string(kCells[i]) + "}");
      const auto shown = moved ? action_at(other, sid + "/move", i / 2 + 1, kMessageLimit) : std::nullopt;
      if (!shown) {
        ok = false;
        break;
      }
      const double seconds = static_cast<double>(*shown - *moved) / 1e6;
      (by_challenger ? challenger : accepter).push_back(seconds);
      span += seconds;
    }
    if (!ok) {
      state.SkipWithError(("game not played: " + pair->sender().log_tail() + pair->receiver().log_tail()).c_str());
      return;
    }
    state.SetIterationTime(span);
  }
  report_both_ways(state, challenger, accepter);
}
BENCHMARK(BM_GameMovesBothWays)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One proof round trip per message as the sender sees it (BM_MessageToDelivered's, or 20
// short messages sent one after another here).
double queued_round_trip(Pair& pair) {
  if (g_round_trip) return *g_round_trip;
  std::vector<double> spans;
  for (int i = 0; i < 20; ++i) {
    auto message = pair.send("m" + std::to_string(g_next_word++) + " " + kShortText);
    if (!message || !pair.settled(*message, kMessageLimit)) return 0;
    const auto delivered = pair.delivered_us(*message);
    if (!delivered) return 0;
    spans.push_back(static_cast<double>(*delivered - message->queued_us) / 1e6);
  }
  g_round_trip = mean(spans);
  return *g_round_trip;
}

// Messages delivered a second by the smaller queue, the baseline of the larger one.
double g_small_queue_rate = 0;

// All the commands written before any answer is read; the reader thread keeps the pipes flowing.
void BM_Queued(benchmark::State& state) {
  Pair* pair = pair_or_skip(state);
  if (!pair) return;
  const auto queued = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const int first = g_next_word;
    g_next_word += static_cast<int>(queued);
    const auto warnings_before = pair->sender().with_seen([](const Child::Seen& s) { return s.warnings; });
    const size_t steps_before = pair->sender().with_seen([](const Child::Seen& s) { return s.step_events; });
    const Pair::Cpu cpu_before = pair->cpu_seconds();
    const int64_t written_us = micros(Clock::now());
    size_t written = 0;
    for (size_t i = 0; i < queued; ++i) {
      const std::string text = "q" + std::to_string(first + static_cast<int>(i)) + " queued message " +
                               std::to_string(i);
      written += pair->sender().write_line("send " + pair->destination() + " " + text);
    }
    std::vector<std::string> ids;
    size_t not_queued = 0;
    for (size_t i = 0; i < written; ++i) {
      auto sent = pair->sender().take_sent(60s);
      if (!sent) break;
      if (sent->id) {
        ids.push_back(*sent->id);
      } else {
        ++not_queued;
      }
    }
    const int64_t all_queued_us = micros(Clock::now());
    const auto count_ended = [&](const Child::Seen& s) {
      size_t n = 0;
      for (const auto& id : ids) n += s.delivered.contains(id) || s.failed.contains(id);
      return n;
    };
    (void)pair->sender().wait([&](const Child::Seen& s) { return count_ended(s) == ids.size(); }, kQueuedLimit);
    const int64_t waited_until = micros(Clock::now());
    const Pair::Cpu cpu = pair->cpu_seconds() - cpu_before;
    const double cpu_used = cpu.all();
    size_t delivered = 0, failed = 0;
    std::map<std::string, size_t> reasons;
    int64_t last_us = written_us;
    pair->sender().with_seen([&](const Child::Seen& s) {
      for (const auto& id : ids) {
        if (auto it = s.delivered.find(id); it != s.delivered.end()) {
          ++delivered;
          last_us = std::max(last_us, it->second);
        } else if (auto failed_at = s.failed.find(id); failed_at != s.failed.end()) {
          ++failed;
          last_us = std::max(last_us, failed_at->second);
          ++reasons[s.failed_reason.at(id)];
        }
      }
      return 0;
    });
    const size_t unsettled = ids.size() - delivered - failed;
    // The median spacing of the "delivered" steps: what one more message in the queue costs.
    std::vector<int64_t> delivered_at;
    pair->sender().with_seen([&](const Child::Seen& s) {
      for (const auto& id : ids)
        if (auto it = s.delivered.find(id); it != s.delivered.end()) delivered_at.push_back(it->second);
      return 0;
    });
    std::sort(delivered_at.begin(), delivered_at.end());
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < delivered_at.size(); ++i) gaps.push_back(delivered_at[i] - delivered_at[i - 1]);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    const double gap_median_ms = gaps.empty() ? 0.0 : static_cast<double>(gaps[gaps.size() / 2]) / 1000.0;
    // The sender's most frequent warnings of the run.
    auto warnings = pair->sender().with_seen([](const Child::Seen& s) { return s.warnings; });
    for (const auto& [text, n] : warnings_before) warnings[text] -= n;
    std::vector<std::pair<size_t, std::string>> frequent;
    for (const auto& [text, n] : warnings)
      if (n > 0) frequent.emplace_back(n, text);
    std::sort(frequent.rbegin(), frequent.rend());
    frequent.resize(std::min<size_t>(frequent.size(), 3));
    // Not all ended: the span is the whole wait.
    if (unsettled > 0) last_us = waited_until;
    const size_t received = pair->receiver().with_seen([&](const Child::Seen& s) {
      size_t n = 0;
      for (size_t i = 0; i < queued; ++i) n += s.received.contains("q" + std::to_string(first + static_cast<int>(i)));
      return n;
    });
    const double seconds = static_cast<double>(last_us - written_us) / 1e6;
    state.SetIterationTime(seconds);
    state.counters["written"] = static_cast<double>(written);
    state.counters["not_queued"] = static_cast<double>(not_queued);
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["unsettled"] = static_cast<double>(unsettled);
    state.counters["received_at_b"] = static_cast<double>(received);
    const size_t steps = pair->sender().with_seen([](const Child::Seen& s) { return s.step_events; }) - steps_before;
    state.counters["gap_median_ms"] = gap_median_ms;
    state.counters["steps_per_message"] = static_cast<double>(steps) / static_cast<double>(std::max<size_t>(queued, 1));
    state.counters["queue_s"] = static_cast<double>(all_queued_us - written_us) / 1e6;
    state.counters["settle_s"] = seconds;
    const double rate = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    state.counters["delivered_per_s"] = rate;
    if (g_small_queue_rate > 0) state.counters["rate_ratio"] = rate / g_small_queue_rate;
    // One message in flight per link: what a proof round trip per message allows, and the CPU
    // of the hub and both runtimes per message against a message's own work.
    const double round_trip = queued_round_trip(*pair);
    state.counters["round_trip_ms"] = round_trip * 1e3;
    state.counters["round_trip_rate"] = round_trip > 0 ? 1.0 / round_trip : 0;
    state.counters["round_trip_ratio"] = round_trip > 0 ? rate * round_trip : 0;
    const double cpu_per_message = delivered > 0 ? cpu_used / static_cast<double>(delivered) : 0;
    state.counters["cpu_per_message_ms"] = cpu_per_message * 1e3;
    if (delivered > 0) {
      const double per = 1e3 / static_cast<double>(delivered);
      state.counters["cpu_hub_ms"] = cpu.hub * per;
      state.counters["cpu_sender_ms"] = cpu.sender * per;
      state.counters["cpu_receiver_ms"] = cpu.receiver * per;
    }
    state.counters["cpu_floor_ms"] = floor_mean(false).whole_s * 1e3;
    state.counters["cpu_floor_ratio"] = cpu_per_message / floor_mean(false).whole_s;
    state.counters["cpu_admitted_floor_ratio"] =
        cpu_per_message / (floor_mean(false).whole_s + floor_mean(false).admission_s);
    if (g_small_queue_rate == 0) g_small_queue_rate = rate;
    std::string label;
    for (const auto& [reason, n] : reasons) label += (label.empty() ? "failed: " : ", ") + reason + " " + std::to_string(n);
    for (const auto& [n, text] : frequent) label += "; sender warned " + std::to_string(n) + "x: " + text;
    state.SetLabel(label);
  }
}
// The smaller queue first: it is the larger one's baseline.
BENCHMARK(BM_Queued)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The data directories' set-up lines would only break up the table.
  base::log::set_level("", base::log::Level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  g_pair.reset();
  benchmark::Shutdown();
  return 0;
}
