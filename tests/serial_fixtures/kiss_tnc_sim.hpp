#pragma once
// Two simulated KISS TNCs joined by a simulated radio channel, each on a pseudo-terminal whose
// slave path the code under test opens as its modem. Each TNC records every frame it receives
// and the line settings it saw, answers READY after each data frame as scripted and passes the
// data frames to the other TNC. In AX.25 mode a data frame goes on only when its 16-byte UI
// header is well formed; the others are kept as rejected.
//
//   serial_fixtures::KissTncSim sim({.mode = serial_fixtures::TncMode::Kiss});
//   start_kiss_interface(..., config with port = sim.device(0), ...);
//   sim.wait_for_data_frames(0, 1);

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/termios.hpp"
#include "rns-interface/unique_fd.hpp"

namespace rns::serial_fixtures {

enum class TncMode { Kiss, Ax25 };
// What a TNC reports after each data frame it received: nothing, READY 0x00 or READY 0x01.
enum class ReadyScript { Never, NotReady, Ready };

struct TncFrame {
  uint8_t command = 0;
  base::ByteVec payload;
};

struct KissTncSimConfig {
  TncMode mode = TncMode::Kiss;
  ReadyScript ready = ReadyScript::Never;
};

class KissTncSim {
 public:
  // Opens both pseudo-terminals and starts the simulation thread; ok() tells whether it could.
  explicit KissTncSim(KissTncSimConfig config);
  ~KissTncSim();
  KissTncSim(const KissTncSim&) = delete;
  KissTncSim& operator=(const KissTncSim&) = delete;

  bool ok() const { return ok_; }
  // The slave device of TNC `side` (0 or 1).
  std::string device(int side) const;
  // Every frame TNC `side` received, in order (commands as received).
  std::vector<TncFrame> frames(int side) const;
  // The AX.25 data frames TNC `side` refused to pass on.
  std::vector<base::ByteVec> rejected(int side) const;
  // The line settings TNC `side` last saw on its terminal (after its last frame).
  std::optional<iface::SerialTermios> line_settings(int side) const;
  // Waits (real time, bounded) until TNC `side` received `count` data frames.
  bool wait_for_data_frames(int side, size_t count) const;
  // Closes TNC `side`'s terminal: the device hangs up and its path goes away.
  void unplug(int side);

 private:
  struct Side {
    iface::UniqueFd master;
    iface::UniqueFd slave;
    std::string path;
    iface::KissDeframer deframer;
    std::vector<TncFrame> frames;
    std::vector<base::ByteVec> rejected;
    std::optional<iface::SerialTermios> line;
    size_t data_frames = 0;
  };

  void run();
  void handle_frame(int side, iface::KissFrame frame);
  static void write_all(int fd, const base::ByteVec& bytes);

  KissTncSimConfig config_;
  bool ok_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Side sides_[2];
  iface::UniqueFd wake_read_;
  iface::UniqueFd wake_write_;
  std::thread thread_;
};

// True when `frame` starts with a UI header to "APZRNS" from a well formed source address.
bool ax25_header_valid(base::ByteSpan frame);

}  // namespace rns::serial_fixtures
