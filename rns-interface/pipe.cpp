#include "rns-interface/pipe.hpp"

#include "base/log.hpp"
#include "base/no_throw.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/stream_driver.hpp"
#include "rns-interface/unique_fd.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace rns::iface {

namespace {

constexpr const char* kPipeTarget = "rns_interface::pipe";
constexpr size_t kReadBufferSize = 2048;


std::string os_error_text(int error) { return std::system_category().message(error); }

// Byte length of the Unicode White_Space character that starts at `text[i]` (UTF-8), or 0.
size_t white_space_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) -> unsigned { return k < text.size() ? uint8_t(text[k]) : 0u; };
  const unsigned b0 = byte(i);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  const unsigned b1 = byte(i + 1);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;                 // U+0085, U+00A0
  const unsigned b2 = byte(i + 2);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;                 // U+1680
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;                 // U+3000
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                                       // U+2000..200A, U+2028, U+2029, U+202F
  if (b1 == 0x81 && b2 == 0x9F) return 3;           // U+205F
  return 0;
}

// A pipe whose both ends are close-on-exec and above the standard descriptors, so that
// putting one end at 0 or 1 in the child cannot overwrite the other.
std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int lifted = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (lifted < 0) return std::unexpected(errno);
    end.reset(lifted);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

// Writing to the input of a subprocess that has exited must fail with EPIPE, not end the node.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
  });
}

// The subprocess of one generation. It never outlives its owner: the destructor kills and
// reaps a child not reaped yet, so removing the interface leaves neither a running child nor
// a zombie.
class ChildProcess {
 public:
  // Starts `words[0]`, looked up on the search path, with the other words as its arguments;
  // standard input and output are pipes, standard error is the node's. Error: errno value.
  static std::expected<ChildProcess, int> spawn(const std::vector<std::string>& words);

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)),
        input_(std::move(other.input_)),
        output_(std::move(other.output_)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes; each can be taken once.
  UniqueFd take_input() { return std::move(input_); }
  UniqueFd take_output() { return std::move(output_); }

  // Sends SIGKILL and waits until the child is reaped. SIGKILL makes the blocking wait short;
  // an already exited child is just reaped. (An asynchronous wait on a pidfd is no safer here:
  // the edge-triggered reactor can lose an exit that happens before the wait is queued.)
  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

 private:
  ChildProcess(pid_t pid, UniqueFd input, UniqueFd output)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)) {}

  pid_t pid_ = 0;  // 0 once reaped
  UniqueFd input_;
  UniqueFd output_;
};

std::expected<ChildProcess, int> ChildProcess::spawn(const std::vector<std::string>& words) {
  auto input = make_pipe();
  if (!input) return std::unexpected(input.error());
  auto output = make_pipe();
  if (!output) return std::unexpected(output.error());
  auto& [child_stdin, parent_stdin] = *input;
  auto& [parent_stdout, child_stdout] = *output;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_stdin.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_stdout.get(), STDOUT_FILENO);

  // The child starts with no blocked signals and SIGPIPE at its default, whatever the node set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(error);
  return ChildProcess(pid, std::move(parent_stdin), std::move(parent_stdout));
}

// Publishes the running child's pid for as long as it is alive.
class PublishedPid {
 public:
  PublishedPid(SharedPid slot, pid_t pid) : slot_(std::move(slot)) {
    if (slot_) slot_->store(pid);
  }
  ~PublishedPid() {
    if (slot_) slot_->store(0);
  }
  PublishedPid(const PublishedPid&) = delete;
  PublishedPid& operator=(const PublishedPid&) = delete;

 private:
  SharedPid slot_;
};

// Reads the child's output and hands its packets to the transport until the output ends or
// fails; false when the transport inbox is closed.
asio::awaitable<bool> read_output(const PipeInputs& in, asio::posix::stream_descriptor& output) {
  base::ByteVec buffer(kReadBufferSize);
  HdlcDecoder decoder;
  for (;;) {
    auto [error, n] = co_await output.async_read_some(asio::buffer(buffer), base::kNoThrow);
    end_if_aborted(error);  // the interface is being removed
    if (error == asio::error::eof || (!error && n == 0)) {
      BASE_LOG(info, kPipeTarget, "PipeInterface: subprocess stdout EOF");
      co_return true;
    }
    if (error) {
      BASE_LOG(warn, kPipeTarget, "PipeInterface: read error", {"error", error.message()});
      co_return true;
    }
    in.rx_bytes->fetch_add(n);
    std::vector<base::ByteVec> frames = hdlc_deframe(decoder, base::ByteSpan(buffer.data(), n));
    auto delivery = deliver_inbound_all(in.inbox, in.id, std::move(frames));
    if (!co_await std::move(delivery)) {
      BASE_LOG(warn, kPipeTarget, "transport channel closed", {"id", in.id});
      co_return false;
    }
  }
}

enum class GenerationEnd {
  OutputEnded,  // respawn if still online
  Stop,         // end the pipe task
};

// Runs one spawned child until its output ends, then stops its helper tasks and reaps it.
asio::awaitable<GenerationEnd> run_generation(PipeInputs& in, ChildProcess& child) {
  PublishedPid published(in.child_pid, child.pid());
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  asio::error_code error;

  asio::posix::stream_descriptor output(here);
  UniqueFd output_fd = child.take_output();
  output.assign(output_fd.get(), error);
  if (error) {
    BASE_LOG(error, kPipeTarget, "PipeInterface: no stdout from subprocess");
    co_return GenerationEnd::Stop;
  }
  output_fd.release();
  asio::posix::stream_descriptor input(here);
  UniqueFd input_fd = child.take_input();
  input.assign(input_fd.get(), error);
  if (error) {
    BASE_LOG(error, kPipeTarget, "PipeInterface: no stdin for subprocess");
    co_return GenerationEnd::Stop;
  }
  input_fd.release();

  auto [queue_tx, queue_rx] = base::channel<base::Bytes>(kPipeTxCapacity);
  ConnectionTasks tasks;
  tasks.writer = base::spawn(
      here, run_pipe_writer(std::move(input), std::move(queue_rx), in.online, in.tx_bytes),
      "pipe writer");
  tasks.pump = base::spawn(here, pump_transmit_channel(in.transmit, std::move(queue_tx)), "pipe transmit pump");

  const bool inbox_open = co_await read_output(in, output);
  if (!inbox_open) in.online->store(false);
  co_await tasks.stop();
  child.kill_and_reap();
  co_return inbox_open ? GenerationEnd::OutputEnded : GenerationEnd::Stop;
}

base::MonoDuration seconds(double value) {
  if (!(value > 0)) return base::MonoDuration::zero();
  return std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(value));
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < command.size();) {
    if (size_t space = white_space_length(command, i)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      i += space;
    } else {
      word.push_back(command[i]);
      ++i;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

InterfaceHandle start_pipe_interface(asio::any_io_executor io, PipeConfig config, uint64_t id,
                                     TransportInbox inbox, base::TimerSource& timers,
                                     SharedPid child_pid) {
  ignore_sigpipe();
  NewInterfaceHandle parts =
      new_interface_handle(config.name, id, {kPipeBitrate, kPipeMtu, config.mode}, kPipeTxCapacity);
  InterfaceHandle& handle = parts.handle;
  PipeInputs inputs{
      .command = config.command,
      .name = config.name,
      .respawn_delay = config.respawn_delay,
      .online = handle.online,
      .rx_bytes = handle.rx_bytes,
      .tx_bytes = handle.tx_bytes,
      .transmit = std::make_shared<base::Receiver<base::Bytes>>(std::move(parts.transmit)),
      .inbox = std::move(inbox),
      .id = id,
      .timers = &timers,
      .child_pid = child_pid ? std::move(child_pid) : std::make_shared<std::atomic<pid_t>>(0)};
  handle.driver_task = base::spawn(io, run_pipe_interface(std::move(inputs)), "pipe interface");
  return std::move(parts.handle);
}

asio::awaitable<void> run_pipe_interface(PipeInputs in) {
  ignore_sigpipe();
  for (;;) {
    if (!in.online->load()) co_return;
    const std::vector<std::string> words = split_command_words(in.command);
    if (words.empty()) {
      BASE_LOG(error, kPipeTarget, "PipeInterface: empty command");
      co_return;
    }
    auto child = ChildProcess::spawn(words);
    if (!child) {
      BASE_LOG(warn, kPipeTarget, "PipeInterface: failed to spawn subprocess",
               {"error", os_error_text(child.error())});
      co_await in.timers->sleep_for(seconds(in.respawn_delay));
      continue;
    }
    BASE_LOG(info, kPipeTarget, "PipeInterface: subprocess spawned", {"name", in.name},
             {"cmd", in.command});
    const GenerationEnd end = co_await run_generation(in, *child);
    if (end == GenerationEnd::Stop || !in.online->load()) co_return;
    BASE_LOG(info, kPipeTarget, "PipeInterface: respawning subprocess", {"name", in.name},
             {"delay", in.respawn_delay});
    co_await in.timers->sleep_for(seconds(in.respawn_delay));
  }
}

asio::awaitable<void> run_pipe_writer(asio::posix::stream_descriptor input,
                                      base::Receiver<base::Bytes> queue, SharedFlag online,
                                      SharedCounter tx_bytes) {
  while (auto packet = co_await queue.recv()) {
    if (!online->load()) break;
    const base::ByteVec framed = hdlc_frame(*packet);
    tx_bytes->fetch_add(framed.size());
    auto [error, written] = co_await asio::async_write(input, asio::buffer(framed), base::kNoThrow);
    end_if_aborted(error);
    std::string problem;
    if (error)
      problem = error.message();
    else if (written < framed.size())
      problem = "failed to write whole buffer";  // a write that accepted nothing
    if (!problem.empty()) {
      BASE_LOG(warn, kPipeTarget, "PipeInterface: write error", {"error", problem});
      break;
    }
  }
  asio::error_code ignored;
  input.close(ignored);
}

}  // namespace rns::iface
