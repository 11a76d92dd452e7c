/*
 * Runs a program as a child process and turns its merged standard output and error into lines that
 * tests search, count or take in order. The constructors build an argument list and hand it to
 * spawn; after that, output moves only when a caller asks for it. The waiting and counting calls
 * go through read_more or read_arrived into read_chunk, which stores finished lines in lines_ and
 * keeps the unfinished tail in partial_. Lines are never removed, so a search sees the whole
 * history whatever next_line has taken. A failed spawn leaves the pid and both descriptors at -1,
 * which reading, writing and signalling treat as no child.
 */
#include "tests/harness/node_process.hpp"
#include "tests/harness/build_paths.hpp"

#include "base/loopback_port_testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <utility>


extern char** environ;

namespace corvanta::harness {

using namespace std::chrono_literals;

uint16_t free_port() { return base::reserved_loopback_port(); }

// The pid tells apart test processes running at once, the counter the calls within one of them:
// pid 4711 gets names ending in -4711-0, then -4711-1.
std::string unique_instance_name() {
  static std::atomic<int> counter{0};
  return "corvanta-node-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string tcp_server(std::string_view name, uint16_t port) {
  return "  [[" + std::string(name) + "]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n" +
         "    listen_port = " + std::to_string(port) + "\n";
}

std::string tcp_client(std::string_view name, uint16_t port) {
  return "  [[" + std::string(name) + "]]\n    type = TCPClientInterface\n    target_host = 127.0.0.1\n" +
         "    target_port = " + std::to_string(port) + "\n";
}

// Takes the first match. In "link up id=ab12 hops=3" the field "id" is found at 8, its value
// begins at 11 and the space is at 15, which gives "ab12". For "hops" no space follows, and the
// huge length left by npos is cut by substr to the end of the line. A missing field and an empty
// value both give an empty string.
std::string field_of(std::string_view line, std::string_view field) {
  const std::string key = std::string(field) + "=";
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  const size_t begin = at + key.size();
  return std::string(line.substr(begin, line.find(' ', begin) - begin));
}

std::vector<std::string> child_environment(std::string_view log_level) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    // The inherited entry is dropped rather than overridden, because with two entries of one name
    // the child could pick the old one.
    if (!std::string_view(*entry).starts_with("SPDLOG_LEVEL=")) out.emplace_back(*entry);
  }
  out.push_back("SPDLOG_LEVEL=" + std::string(log_level));
  return out;
}

NodeProcess::NodeProcess(const std::string& reticulum, const std::string& interfaces, std::vector<std::string> args,
                         std::vector<std::string> launcher, std::string_view log_level)
    : dir_("node_process_test") {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(dir_ / "config") << "[reticulum]\n" << reticulum << "\n[interfaces]\n" << interfaces;
  std::vector<std::string> all = std::move(launcher);
  for (std::string arg : {std::string(CORVANTA_NODE_PATH), std::string("--config"), dir_.path().string()})
    all.push_back(std::move(arg));
  all.insert(all.end(), args.begin(), args.end());
  spawn(std::move(all), log_level);
}

NodeProcess::NodeProcess(std::vector<std::string> args) : dir_("node_process_test") {
  args.insert(args.begin(), CORVANTA_NODE_PATH);
  spawn(std::move(args));
}

NodeProcess::NodeProcess(std::vector<std::string> args, std::string_view log_level) : dir_("node_process_test") {
  args.insert(args.begin(), CORVANTA_NODE_PATH);
  spawn(std::move(args), log_level);
}

NodeProcess::NodeProcess(Program program, std::vector<std::string> args) : dir_("node_process_test") {
  args.insert(args.begin(), std::move(program.path));
  spawn(std::move(args));
}

NodeProcess::~NodeProcess() {
  // A positive pid means a child not yet reaped. SIGKILL cannot be caught, so the reap that
  // follows collects it and leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap();
  }
  if (output_fd_ >= 0) ::close(output_fd_);
  if (input_fd_ >= 0) ::close(input_fd_);
}

std::optional<std::string> NodeProcess::wait_for_parts(const std::vector<std::string_view>& parts,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Kept across reads so that each line is tested once per call. Starting at zero lets a line that
  // came earlier match at once, even with no time left.
  size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      bool all = true;
      for (auto part : parts) all = all && lines_[checked].find(part) != std::string::npos;
      if (all) return lines_[checked];
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

// The deadline is renewed for each read, so the loop ends at the first quiet gap of about 5 ms or
// at the end of the output, not 5 ms after the call.
size_t NodeProcess::count_lines(std::initializer_list<std::string_view> parts) {
  // A whole millisecond left, or poll would not be asked at all.
  while (read_more(Clock::now() + 5ms)) {
  }
  return count_read(parts);
}

size_t NodeProcess::count_lines_now(std::initializer_list<std::string_view> parts) {
  while (read_arrived()) {
  }
  return count_read(parts);
}

std::optional<std::string> NodeProcess::next_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (taken_ == lines_.size()) {
    // Tried first because read_more gives up without polling when no time is left, as with a limit
    // of zero. A chunk may hold no line end, hence the loop.
    if (read_arrived()) continue;
    if (!read_more(deadline)) return std::nullopt;
  }
  return lines_[taken_++];
}

size_t NodeProcess::count_read(std::initializer_list<std::string_view> parts) const {
  size_t n = 0;
  for (const auto& line : lines_) {
    bool all = true;
    for (auto part : parts) all = all && line.find(part) != std::string::npos;
    n += all;
  }
  return n;
}

// Never with a pid of -1 or 0: as root, kill(-1, ...) signals every process on the machine.
void NodeProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

bool NodeProcess::write_line(std::string_view line) const {
  if (input_fd_ < 0) return false;
  const std::string text = std::string(line) + "\n";
  for (size_t sent = 0; sent < text.size();) {
    // A send may take only part of the text, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a gone reader into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(input_fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<int> NodeProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!eof_) {
    // read_more also returns false at the end of the output, so only false without eof_ means that
    // time ran out. Reading comes before reaping because a child blocked on a full pipe would
    // never exit.
    if (!read_more(deadline) && !eof_) return std::nullopt;
  }
  const int status = reap();
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string NodeProcess::log() const {
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  // The unfinished last line is included, though searches over lines_ do not see it.
  return all + partial_;
}

// One call reads at most 1024 chunks of up to 65536 bytes, 64 MiB.
std::string NodeProcess::drained_log() {
  // Bounded, for a child that writes as fast as it is read.
  for (int chunk = 0; chunk < 1024 && read_arrived(); ++chunk) {
  }
  return log();
}

bool NodeProcess::read_more(Clock::time_point deadline) {
  if (eof_ || output_fd_ < 0) return false;
  // The cast drops fractions: with 0.9 ms left this is zero and counts as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return false;
  pollfd watched{output_fd_, POLLIN, 0};
  const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
  // True here means "try again", not "something was read"; the caller comes back with its own
  // deadline.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  return read_chunk();
}

bool NodeProcess::read_arrived() {
  if (eof_ || output_fd_ < 0) return false;
  pollfd watched{output_fd_, POLLIN, 0};
  const int ready = ::poll(&watched, 1, 0);
  if (ready < 0) return errno == EINTR;
  return ready > 0 && read_chunk();
}

bool NodeProcess::read_chunk() {
  // Lines of a megabyte come whole in a few hundred reads; only the new part is searched.
  char buffer[65536];
  const ssize_t n = ::read(output_fd_, buffer, sizeof(buffer));
  if (n < 0 && errno == EINTR) return true;
  // A read of zero comes only when every holder of the write end has closed it, including
  // processes the child started with the same output.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  size_t searched = partial_.size();
  partial_.append(buffer, static_cast<size_t>(n));
  size_t begin = 0;
  // With "ab" kept and "c\nde\nf" arriving, the search starts at 2, finds the line end at 3 and
  // stores "abc", then finds the one at 6 and stores "de"; erasing 7 characters leaves "f".
  for (size_t end; (end = partial_.find('\n', searched)) != std::string::npos; searched = begin) {
    lines_.push_back(partial_.substr(begin, end - begin));
    begin = end + 1;
  }
  partial_.erase(0, begin);
  return true;
}

void NodeProcess::spawn(std::vector<std::string> all, std::string_view log_level) {
  int fds[2];
  // Close-on-exec keeps these ends out of the child and of other programs started meanwhile; the
  // dup2 copies below do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // These pointers refer into the strings of `all` and `environment`, which must stay unchanged
  // until the spawn call returns.
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(log_level);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent's copies of the child's ends are closed right after this. With the write end still
  // open here, reading would never reach the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(input[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ::close(input[0]);
    // After a failed spawn the stored pid is unspecified, so it is set back to "no child".
    pid_ = -1;
    return;
  }
  output_fd_ = fds[0];
  input_fd_ = input[0];
}

int NodeProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be given to another process; clearing it keeps signal and the
  // destructor from hitting that one.
  pid_ = -1;
  return status;
}

}  // namespace corvanta::harness
