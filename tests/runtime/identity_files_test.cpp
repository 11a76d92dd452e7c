// Identity files cross a process boundary: what one process writes, another loads and uses
// with the same keys.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"
#include "base/temp_dir_testing.hpp"
#include "tests/harness/build_paths.hpp"

// Checks that an identity file carries the same keys between this test and identity_tool, which is
// started as a child process. run_tool passes the arguments in and returns the exit status and the
// printed text, and hex turns that text back into bytes. Two tests create the file on one side,
// then sign and encrypt across the process boundary and check the result on the other side. The
// last one changes the length of a file and expects a refusal.
extern char** environ;

namespace identity_files_test {

namespace fs = std::filesystem;
using base::ByteVec;
using namespace rns::identity;

struct ToolResult {
  int exit_status = -1;
  std::string output;  // stdout without the final newline
};

// Runs identity_tool with `args` and waits for it to exit.
ToolResult run_tool(const std::vector<std::string>& args) {
  ToolResult result;
  int pipe_fds[2];
  // Both ends are close-on-exec, so the tool inherits neither; the copy that dup2 puts on its
  // stdout lacks the flag and stays open. A failure here returns the default status -1.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> all = {TOOL_IDENTITY_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, so `all` must be complete before this and outlive
  // the spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int spawned = ::posix_spawn(&pid, TOOL_IDENTITY_TOOL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return result;
  }

  char buf[4096];
  ssize_t n;
  // A read gives 0 once no write end is open, which is why the parent closed its own copy first.
  // Reading to the end before waitpid also keeps a tool that prints more than the pipe holds from
  // blocking for good.
  while ((n = ::read(pipe_fds[0], buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool killed by a signal gives -1, the same as one that did not start.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result;
}

// Malformed text becomes an empty value, so the check that uses it fails instead of reading a
// missing one.
ByteVec hex(const std::string& text) { return base::from_hex(text).value_or(ByteVec{}); }

class IdentityFilesAcrossProcesses : public ::testing::Test {
 protected:
  base::TempDir temp_{"identity_files_test"};
  const fs::path dir_ = temp_.path();
  // The zero byte would end the message early wherever it was handled as C text; it travels to the
  // tool as hex.
  const ByteVec message_ = {'h', 'e', 'l', 'l', 'o', 0x00, 0xFF};
};

TEST_F(IdentityFilesAcrossProcesses, AFileWrittenByTheToolLoadsHereWithTheSameKeys) {
  fs::path path = dir_ / "identity";
  ToolResult generated = run_tool({"generate", path.string()});
  ASSERT_EQ(generated.exit_status, 0);

  auto loaded = load_identity_file(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(base::to_hex(loaded->public_key()), generated.output);
  auto announced = identity_from_public_key(hex(generated.output));
  ASSERT_TRUE(announced);
  EXPECT_EQ(loaded->hash(), announced->hash());

  // A signature made by the tool verifies against the loaded public key.
  ToolResult signed_message = run_tool({"sign", path.string(), base::to_hex(message_)});
  ASSERT_EQ(signed_message.exit_status, 0);
  auto signature = base::to_array<64>(hex(signed_message.output));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(rns::crypto::ed25519_verify(loaded->ed25519_public(), message_, *signature));
  // Ed25519 signing is deterministic: the same key and message must give the same 64 bytes, not
  // just another valid signature.
  EXPECT_EQ(identity_sign(*loaded, message_), *signature);

  // Encrypted here to the public identity, decrypted by the tool with the file's key.
  auto ciphertext = identity_encrypt(*announced, message_);
  ASSERT_TRUE(ciphertext);
  ToolResult decrypted = run_tool({"decrypt", path.string(), base::to_hex(*ciphertext)});
  ASSERT_EQ(decrypted.exit_status, 0);
  EXPECT_EQ(hex(decrypted.output), message_);

  // Encrypted by the tool to the public key, decrypted here with the loaded identity.
  ToolResult encrypted = run_tool({"encrypt", generated.output, base::to_hex(message_)});
  ASSERT_EQ(encrypted.exit_status, 0);
  auto plaintext = identity_decrypt(*loaded, hex(encrypted.output));
  ASSERT_TRUE(plaintext) << plaintext.error().message();
  EXPECT_EQ(*plaintext, message_);
}

TEST_F(IdentityFilesAcrossProcesses, AFileWrittenHereIsUsedByTheTool) {
  fs::path path = dir_ / "identity";
  Identity identity = identity_generate();
  ASSERT_TRUE(save_identity_file(identity, path));

  ToolResult signed_message = run_tool({"sign", path.string(), base::to_hex(message_)});
  ASSERT_EQ(signed_message.exit_status, 0);
  auto signature = base::to_array<64>(hex(signed_message.output));
  ASSERT_TRUE(signature);
  EXPECT_TRUE(rns::crypto::ed25519_verify(identity.ed25519_public(), message_, *signature));

  auto ciphertext = identity_encrypt(identity, message_);
  ASSERT_TRUE(ciphertext);
  ToolResult decrypted = run_tool({"decrypt", path.string(), base::to_hex(*ciphertext)});
  ASSERT_EQ(decrypted.exit_status, 0);
  EXPECT_EQ(hex(decrypted.output), message_);
}

TEST_F(IdentityFilesAcrossProcesses, TheToolRefusesADamagedFile) {
  fs::path path = dir_ / "identity";
  ASSERT_EQ(run_tool({"generate", path.string()}).exit_status, 0);
  fs::resize_file(path, 63);
  ToolResult signed_message = run_tool({"sign", path.string(), "00"});
  // 1 is the tool's own refusal; -1 from run_tool would mean that it did not start or was killed.
  EXPECT_EQ(signed_message.exit_status, 1);
  EXPECT_TRUE(signed_message.output.empty());
}

}  // namespace identity_files_test
