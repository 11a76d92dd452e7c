#pragma once
// The runtime node tool as a phone on paced sound devices whose microphone plays a 1 kHz marker
// every `period_ms` (--marker-audio), a TCP client of a hub on loopback, with the instants at
// which markers entered its microphone and left its speaker.
//
//   MarkerPhone a("A", hub_port);
//   a.start(TOOL_RUNTIME_NODE_PATH);
//   a.command("call " + hex, R"({"command":"call",)");
//   marker_delays(a.markers("captured"), b.markers("played"));

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp_dir_testing.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/node_process.hpp"

namespace corvanta::harness {

struct MarkerPhone {
  // Writes the data directory and configuration; `error` says what failed.
  MarkerPhone(std::string name, uint16_t port);
  void start(const std::string& program, uint32_t period_ms = 500);
  // Writes `line` and waits for its answer holding `answer` and "ok":true.
  bool command(const std::string& line, std::string_view answer, std::chrono::milliseconds limit = kLineLimit);
  // Starts it and waits until its runtime is ready; an error holds its log.
  std::expected<void, std::string> start_ready(const std::string& program, uint32_t period_ms = 500);
  // Keeps `other` as a contact named `contact_name`, so that its calls ring here. Before start.
  std::expected<void, std::string> know(const MarkerPhone& other, const std::string& contact_name);
  // The instants of the markers of that kind ("captured" or "played") printed so far, in
  // microseconds of the monotonic clock.
  // Also notes `audio_profile` and `errors` from the lines read.
  const std::vector<int64_t>& markers(std::string_view kind);
  std::string log() const;

  std::string name;
  std::string error;
  base::TempDir dir{"marker_phone"};
  const rns::identity::Identity identity = rns::identity::identity_generate();
  std::optional<NodeProcess> process;
  std::vector<int64_t> captured;
  std::vector<int64_t> played;
  std::string audio_profile;  // of the newest start of the call's audio ("quality_high", ...)
  size_t errors = 0;          // the voice service's error events
};

// `caller` calls `callee` (on `profile`, an LXST profile id, or the tool's own), `callee`
// answers, and both report their audio started; an error holds both logs.
std::expected<void, std::string> call_and_answer(MarkerPhone& caller, MarkerPhone& callee,
                                                 std::optional<uint32_t> profile = std::nullopt);

// The delay of each played marker after the newest captured one before it.
std::vector<int64_t> marker_delays(const std::vector<int64_t>& captured, const std::vector<int64_t>& played);

}  // namespace corvanta::harness
