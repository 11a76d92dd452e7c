#pragma once
// A simulated RNode radio set for tests: each radio sits behind a pseudo-terminal or a loopback
// TCP connection, answers the host's queries, applies its radio frames and airs each data frame
// (after RSSI and SNR frames) to every other radio that is on with the same frequency,
// bandwidth, spreading factor and coding rate. Runs on a thread of its own.

#include "base/bytes.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rns::harness {

// One frame the host sent to a radio.
struct SimFrame {
  uint8_t command = 0;
  base::ByteVec payload;
};

struct SimRadioState {
  uint32_t frequency = 0;
  uint32_t bandwidth = 0;
  uint8_t txpower = 0;
  uint8_t spreading_factor = 0;
  uint8_t coding_rate = 0;
  bool on = false;
  std::optional<uint16_t> airtime_short;
  std::optional<uint16_t> airtime_long;
};

enum class SimRadioMode : uint8_t {
  Answering,  // answers queries and reports READY around each frame on air
  HoldReady,  // as Answering, but after a frame on air READY stays 0
  Silent,     // takes everything, answers nothing
};

// Where a hosted radio's answers and receptions go: whole KISS frames.
using SimHostSink = std::function<void(const base::ByteVec&)>;

// Reserved for a multi-radio device; a single-radio set serves only `Single`.
enum class SimDeviceKind : uint8_t { Single, Multi };

class RNodeSimulator {
 public:
  RNodeSimulator();
  ~RNodeSimulator();
  RNodeSimulator(const RNodeSimulator&) = delete;
  RNodeSimulator& operator=(const RNodeSimulator&) = delete;

  // A new radio behind a pseudo-terminal; its index. The slave's path comes from pty_path().
  size_t add_pty_radio();
  // Listens on 127.0.0.1; every accepted connection is a new radio. Returns the port.
  uint16_t listen_tcp();

  // Radios known so far (a TCP radio appears when its connection is accepted).
  size_t radio_count() const;
  // Blocks until `count` radios exist; false after 10 s.
  bool wait_for_radios(size_t count) const;
  std::string pty_path(size_t radio) const;

  // Every frame radio `radio` received from its host, in order, and its raw bytes.
  std::vector<SimFrame> frames(size_t radio) const;
  base::ByteVec transcript(size_t radio) const;
  // Blocks until radio `radio` has received `count` frames; false after 10 s.
  bool wait_for_frames(size_t radio, size_t count) const;
  SimRadioState state(size_t radio) const;
  // Baud rate the host set on a pty radio's line (0 for TCP).
  uint32_t line_speed(size_t radio) const;

  void set_firmware(uint8_t major, uint8_t minor);  // for radios added later
  void set_mode(size_t radio, SimRadioMode mode);
  // The signal values the receivers of radio `radio` report for frames it airs.
  void set_signal(size_t radio, uint8_t rssi_byte, int8_t snr_byte);
  // Sends raw bytes to the host of radio `radio` (a READY frame, an error report...).
  void inject(size_t radio, const base::ByteVec& bytes);
  // A radio without a line of its own (a port of a multi-radio device, rnode_sim_multi.hpp):
  // what it sends its host goes to `to_host`, called on the simulator's thread.
  size_t add_hosted_radio(SimHostSink to_host);
  // A frame the host of a hosted radio sent it.
  void host_frame(size_t radio, uint8_t command, const base::ByteVec& payload);
  // The device goes away: the pty's path vanishes, the TCP connection closes.
  void hang_up(size_t radio);
  // A new pty for radio `radio` after a hang-up (same radio state); its new path.
  std::string replug(size_t radio);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rns::harness
