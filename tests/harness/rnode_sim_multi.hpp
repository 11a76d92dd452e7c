#pragma once
// A simulated multi-radio RNode: one pseudo-terminal carrying several radios of an
// RNodeSimulator, chosen by the select frame. It answers detect, firmware, platform, MCU and the
// radio-list query itself, hands each port's radio frames and data to that port's radio, and
// reports what the radios receive behind a select frame with the port's own data command.

#include "base/bytes.hpp"
#include "tests/harness/rnode_sim.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rns::harness {

class RNodeMultiSimulator {
 public:
  // A device with radios on virtual ports 0 .. ports-1, each a radio of `sim` (which outlives it).
  explicit RNodeMultiSimulator(RNodeSimulator& sim, uint8_t ports = 2);
  ~RNodeMultiSimulator();
  RNodeMultiSimulator(const RNodeMultiSimulator&) = delete;
  RNodeMultiSimulator& operator=(const RNodeMultiSimulator&) = delete;

  std::string pty_path() const;
  // The simulator's index of the radio on `vport`.
  size_t radio(uint8_t vport) const;
  // Every frame the host sent the device, in order, and its raw bytes.
  std::vector<SimFrame> frames() const;
  base::ByteVec transcript() const;
  // Blocks until the device has received `count` frames; false after 10 s.
  bool wait_for_frames(size_t count) const;
  // Reports a device reset (0x55 0xF8).
  void reset();
  // Sends raw bytes to the host.
  void inject(const base::ByteVec& bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rns::harness
