#pragma once
// Pipe interface: packets travel as HDLC frames over the standard input and output of a
// subprocess the node starts itself. When the subprocess's output ends, the subprocess is
// killed, reaped and started again after a delay, for as long as the interface stays online.
// The subprocess never outlives the interface: removing the interface kills and reaps it.

#include "base/timers.hpp"
#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rns::iface {

inline constexpr uint64_t kPipeBitrate = 1000000;
inline constexpr uint32_t kPipeMtu = 1064;
inline constexpr size_t kPipeTxCapacity = 256;

struct PipeConfig {
  std::string name;
  std::string command;        // program and arguments, split at white space; no shell
  double respawn_delay = 5;   // seconds
  InterfaceMode mode = InterfaceMode::Full;
};

// The pid of the running subprocess, 0 while none runs.
using SharedPid = std::shared_ptr<std::atomic<pid_t>>;

// Everything the pipe task works with; shared parts are shared with the handle.
struct PipeInputs {
  std::string command;
  std::string name;
  double respawn_delay = 5;
  SharedFlag online;
  SharedCounter rx_bytes;
  SharedCounter tx_bytes;
  // The transmit channel, taken in turn by the pump of each subprocess generation.
  std::shared_ptr<base::Receiver<base::Bytes>> transmit;
  TransportInbox inbox;
  uint64_t id = 0;
  base::TimerSource* timers = nullptr;
  SharedPid child_pid;
};

// Splits a command line at runs of Unicode white space (UTF-8); no quoting, no escapes.
std::vector<std::string> split_command_words(std::string_view command);

// Starts the pipe task on `io` and returns the handle at once. Waits before respawning come
// from `timers`, which must outlive the interface. `child_pid`, when given, is kept up to date
// with the running subprocess's pid.
InterfaceHandle start_pipe_interface(asio::any_io_executor io, PipeConfig config, uint64_t id,
                                     TransportInbox inbox,
                                     base::TimerSource& timers = base::steady_timers(),
                                     SharedPid child_pid = nullptr);

// The pipe task: spawns the subprocess, reads its output and respawns it until the interface
// goes offline, the command is empty or the transport inbox closes.
asio::awaitable<void> run_pipe_interface(PipeInputs inputs);

// Frames the packets of `queue` and writes them to the subprocess's input until the queue
// closes, a write fails or the interface goes offline; then closes the input.
asio::awaitable<void> run_pipe_writer(asio::posix::stream_descriptor input,
                                      base::Receiver<base::Bytes> queue, SharedFlag online,
                                      SharedCounter tx_bytes);

}  // namespace rns::iface
