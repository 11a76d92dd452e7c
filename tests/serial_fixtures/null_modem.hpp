#pragma once
// A null modem cable between two pseudo-terminals: whatever is written to one side's device is
// read from the other's. Either side can be unplugged, which hangs that device up as pulling
// its USB cable would. Bytes towards a device that no program has open are lost, as on a
// cable. A thread of its own copies the bytes; the destructor stops it.
//
//   testing::NullModem modem;
//   start_serial_interface(..., new_serial_interface_config("A", modem.path(Side::A)), ...);
//   start_serial_interface(..., new_serial_interface_config("B", modem.path(Side::B)), ...);
//   modem.unplug(Side::B);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace rns::serial_fixtures {

class NullModem {
 public:
  enum class Side : uint8_t { A = 0, B = 1 };

  // Opens both pseudo-terminals raw and starts copying; throws std::runtime_error when the
  // system has no pseudo-terminal to give.
  NullModem();
  ~NullModem();
  NullModem(const NullModem&) = delete;
  NullModem& operator=(const NullModem&) = delete;

  // The device path of one side.
  const std::string& path(Side side) const;
  // Hangs one side up for good: its device reads end and writes fail; returns once done.
  void unplug(Side side);
  // Bytes carried so far from `from` to the other side.
  uint64_t carried(Side from) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rns::serial_fixtures
