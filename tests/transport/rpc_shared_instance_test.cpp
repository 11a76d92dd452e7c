// A node process shares its instance; a second process starts as its client and asks its
// transport questions over the local RPC; a Python client checks the wire on its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/temp_dir_testing.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"

namespace rpc_shared_instance_test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The node, the client and the Python check all get this key of 32 hex digits. The second test
// gives one client a different key of the same length, so only the value differs.
constexpr const char* kKeyHex = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
constexpr std::string_view kRpcDebug = "info,rns_runtime::rpc=debug";

// A child process with a pipe to its stdin and one from its stdout and stderr together, logging
// at `log_level`.
class Child {
 public:
  explicit Child(std::vector<std::string> args, std::string_view log_level = "info") {
    int out[2];
    int in[2];
    // O_CLOEXEC keeps these descriptors out of other children spawned later; a stray copy of
    // out[1] there would delay the end of output. The adddup2 copies on 0, 1 and 2 do not carry
    // the flag, so the child keeps those.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // argv and envp hold bare pointers into args and env_text, so both vectors of strings must
    // stay alive and unchanged until the spawn call returns.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = corvanta::harness::child_environment(log_level);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp searches PATH, which the bare name "python3" needs. On failure pid_ is set to
    // -1, so neither kill_now nor the destructor signals anything.
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    // The parent keeps just its own two ends. Had it kept out[1] open, read would not report the
    // end when the child exits, and line_with would sit out its 30 s.
    out_ = out[0];
    in_ = in[1];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(in_);
  }
  // The object owns a process and two descriptors; a copy would kill and close them a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line (after those already taken) that contains `part`; nothing after 30 s or at the end.
  std::optional<std::string> line_with(std::string_view part) {
    // One deadline covers the whole search, so a child that keeps logging unrelated lines cannot
    // extend it.
    const auto deadline = SteadyClock::now() + 30s;
    for (;;) {
      // Lines that do not match are passed over for good, so callers must ask in the order the
      // child prints. In return, asking for the same text twice finds two different lines, as with
      // the two link_count queries.
      for (; next_ < lines_.size(); ++next_) {
        if (lines_[next_].find(part) != std::string::npos) return lines_[next_++];
      }
      if (!read_more(deadline)) return std::nullopt;
    }
  }
  void send_line() { (void)!::write(in_, "\n", 1); }
  // Only a started child: kill(-1, ...) would reach every process on the machine.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // After waitpid the system may give the number to another process, so it is forgotten here and
    // the destructor does not signal it.
    pid_ = -1;
  }
  // Holds the complete lines read so far, whether matched or passed over. Output still in the pipe
  // is absent, so a check that some text is missing covers the child only up to the last line
  // searched for.
  std::string all() const {
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return text;
  }

 private:
  // Does one read of up to 4096 bytes and returns true even if that completed no line; line_with
  // calls again. False means deadline, error or end of output.
  bool read_more(SteadyClock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // A negative timeout would make poll wait without limit, so a passed deadline must return
    // here.
    if (left <= 0ms) return false;
    pollfd watched{out_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<size_t>(n));
    // Reads do not stop at line ends: "ab\ncd" stores "ab" and leaves "cd" in partial_ until its
    // newline arrives.
    for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::string partial_;
};

// The process id separates test processes running at once, the counter separates tests within one
// process; a shared name would let a client reach another test's node.
std::string fresh_instance_name() {
  static std::atomic<int> counter{0};
  return "corvanta-rpc-shared-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// The stream is a temporary, so the file is flushed and closed at the end of this statement,
// before a process is started on it. The directory is returned, not the file, as --config is given
// the directory.
std::filesystem::path write_config(const base::TempDir& dir, const std::string& name, const std::string& key) {
  std::ofstream(dir.path() / "config") << "[reticulum]\n  instance_name = " << name << "\n  rpc_key = " << key
                                       << "\n[interfaces]\n";
  return dir.path();
}

// The closing quote in the search text keeps a query from matching a longer one that begins the
// same. A missing line yields a null JSON value, which would satisfy the next_hop check, so the
// EXPECT records the failure first.
nlohmann::json json_line(Child& child, std::string_view query) {
  auto line = child.line_with("\"query\":\"" + std::string(query) + "\"");
  EXPECT_TRUE(line) << child.all();
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

TEST(RpcSharedInstanceTest, ClientProcessAsksTheSharedNodeAndFallsBackWhenItIsGone) {
  const std::string name = fresh_instance_name();
  base::TempDir node_dir("rpc_shared_node");
  base::TempDir client_dir("rpc_shared_client");
  Child node({CORVANTA_NODE_PATH, "--config", write_config(node_dir, name, kKeyHex).string()});
  // The doubled backslash matches a printed backslash and zero, not a NUL byte. Waiting for this
  // line ensures the node is listening before a client starts.
  ASSERT_TRUE(node.line_with("RPC server listening on \\0rns/" + name + "/rpc")) << node.all();

  const std::string destination(32, 'd');
  const std::string identity = "0123456789abcdef0123456789abcdef";
  // The answers are read below in the order of these arguments. The link_count after "pause" is
  // read once the node has been killed and a newline sent.
  Child client({TOOL_RPC_QUERY_PATH, "--config", write_config(client_dir, name, kKeyHex).string(), "interface_stats",
                "path_table", "link_count", "next_hop:" + destination, "blackhole:" + identity, "blackholes",
                "drop_path:" + destination, "pause", "link_count"},
               kRpcDebug);
  ASSERT_TRUE(client.line_with("{\"mode\":\"Client\"}")) << client.all();
  const auto stats = json_line(client, "interface_stats");
  ASSERT_EQ(stats["kind"], "interface_stats");
  bool shared_server_seen = false;
  for (const auto& n : stats["names"]) shared_server_seen |= n.get<std::string>() == "SharedInstanceServer";
  EXPECT_TRUE(shared_server_seen) << stats.dump();  // the node's interfaces, not the client's own
  EXPECT_EQ(json_line(client, "path_table")["rows"], nlohmann::json::array());
  EXPECT_EQ(json_line(client, "link_count")["value"], 0);
  EXPECT_EQ(json_line(client, "next_hop:" + destination)["value"], nullptr);
  EXPECT_EQ(json_line(client, "blackhole:" + identity)["kind"], "ok");
  const auto listed = json_line(client, "blackholes");
  ASSERT_EQ(listed["rows"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["rows"][0]["identity"], identity);
  EXPECT_EQ(listed["rows"][0]["reason"], "rate_limit");
  EXPECT_EQ(json_line(client, "drop_path:" + destination)["kind"], "ok");
  // This must come before the kill, after which a fallback is expected.
  EXPECT_EQ(client.all().find("falling back"), std::string::npos);

  // The blackhole went to the node itself: a client that knows only the wire sees it there.
  Child python({"python3", RPC_WIRE_CHECK_PATH, name, kKeyHex});
  EXPECT_TRUE(python.line_with("link_count 0")) << python.all();
  EXPECT_TRUE(python.line_with("legacy welcome")) << python.all();
  EXPECT_TRUE(python.line_with("wrong key refused")) << python.all();
  EXPECT_TRUE(python.line_with("blackholes " + identity + ":rate_limit")) << python.all();

  // kill_now returns after the node has been reaped, so the newline reaches the client when no
  // node is left to answer.
  node.kill_now();
  client.send_line();
  EXPECT_TRUE(client.line_with("shared instance control RPC failed; falling back to local actor")) << client.all();
  // The search resumes after the fallback line, so this is the second link_count answer, given
  // without the node.
  EXPECT_EQ(json_line(client, "link_count")["kind"], "int");
}

TEST(RpcSharedInstanceTest, ClientWithAnotherKeyFallsBackAndTheNextClientIsServed) {
  const std::string name = fresh_instance_name();
  base::TempDir node_dir("rpc_shared_node");
  base::TempDir wrong_dir("rpc_shared_wrong");
  base::TempDir right_dir("rpc_shared_right");
  Child node({CORVANTA_NODE_PATH, "--config", write_config(node_dir, name, kKeyHex).string()});
  ASSERT_TRUE(node.line_with("RPC server listening on")) << node.all();
  Child wrong({TOOL_RPC_QUERY_PATH, "--config", write_config(wrong_dir, name, std::string(32, 'e')).string(),
               "link_count"},
              kRpcDebug);
  // Both texts must stand in the same log line: the search takes the fallback line and the next
  // check looks for the cause inside it.
  auto fallback = wrong.line_with("falling back to local actor");
  ASSERT_TRUE(fallback) << wrong.all();
  EXPECT_NE(fallback->find("authentication failed"), std::string::npos);
  // Started after the refusal was logged, so this client shows that the node still serves others
  // afterwards.
  Child right({TOOL_RPC_QUERY_PATH, "--config", write_config(right_dir, name, kKeyHex).string(), "interface_stats"},
              kRpcDebug);
  const auto stats = json_line(right, "interface_stats");
  EXPECT_NE(stats.dump().find("SharedInstanceServer"), std::string::npos) << stats.dump();
  EXPECT_EQ(right.all().find("falling back"), std::string::npos);
}

}  // namespace
}  // namespace rpc_shared_instance_test
