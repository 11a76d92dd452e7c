// An identity carried between installations in a PIN-protected backup: exported by one
// runtime, previewed and imported on a fresh data folder, and run there, where a third
// runtime's message to its address arrives. Three runtimes meet through a corvanta-node hub.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using corvanta::harness::CommandRuntime;
using corvanta::harness::LoopbackHub;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
using namespace std::chrono_literals;

// Carries one identity from installation A to installation B and proves the move by use: A exports
// while it runs and is then stopped, B previews and imports the backup before its own runtime
// starts, and finally B and C start together. The small readers look at the outcome from outside
// the commands, in files, database rows and the loaded LXMF state. The order matters: A is stopped
// before B takes up its address, so that one runtime holds it when C sends, and B is emptied
// before the preview, so that what the import adds can be told apart.
constexpr const char* kPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives the first column of the first row with ?1 bound to arg. A query that yields no row gives
// -1, which no COUNT can equal, so the checks fail instead of passing by chance.
int64_t count(RuntimeFixture& fx, const std::string& sql, const std::string& arg) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  stmt->bind(1, arg);
  return stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
}

// The answer's JSON; {"error": ...} when the command refused.
json answer_of(const corvanta::commands::Answer& answer) {
  // The JSON parser throws on empty text, so such an answer becomes a plain JSON string;
  // contains() is false on a string, and the caller's assertion then prints it.
  if (answer.json.empty()) return json("no answer");
  return answer.resolved ? json::parse(answer.json) : json{{"error", json::parse(answer.json)}};
}

std::string loaded_identity(RuntimeFixture& fx) {
  std::lock_guard lock(fx.state().lxmf.mutex);
  return fx.state().lxmf.value ? fx.state().lxmf.value->identity_hash_hex : "";
}

TEST(IdentityTransfer, ABackupExportedOnOneInstallationRunsOnAnother) {
  LoopbackHub hub;
  CommandRuntime& a = hub.add("A", {.commands = corvanta::commands::testing::all_identity_commands()});
  CommandRuntime& b = hub.add("B", {.commands = corvanta::commands::testing::all_identity_commands()});
  CommandRuntime& c = hub.add("C", {.commands = corvanta::commands::send_commands()});
  const fs::path a_folder = a.fx->data_dir() / ".corvanta" / "identities" / a.hash();
  // The temporary stream is closed at the end of this statement, so the phrase is on disk before A
  // starts.
  std::ofstream(a_folder / "identity.seed") << kPhrase;

  ASSERT_NO_FATAL_FAILURE(hub.start({&a}));
  // The passcode has blanks around it here and none in the import below, so the test passes only
  // if they do not count.
  const json exported = answer_of(hub.invoke(a, "api_export_identity_backup_base64",
                                             {{"hashHex", a.hash()}, {"passcode", "  123456  "}}));
  ASSERT_TRUE(exported.contains("backup_base64")) << exported;
  hub.stop(a);

  // B's data folder holds no identity yet.
  const fs::path b_identities = b.fx->data_dir() / ".corvanta" / "identities";
  // Only the folder of B's own hash goes; its parent stays, because fs::is_empty below throws on a
  // missing path.
  fs::remove_all(b_identities / b.hash());
  b.fx->exec("DELETE FROM identities");
  const json import_args = {{"args", {{"key", exported["backup_base64"]}, {"passcode", "123456"}}}};
  const json preview =
      answer_of(corvanta::harness::call_command(b.dispatcher, {b.fx.get()}, "api_preview_identity_import_base64", import_args, 120s));
  EXPECT_EQ(preview, (json{{"activatable", true},
                           {"format", "corvanta.identity.v2"},
                           {"identity_hash", a.hash()},
                           {"kind", "private"},
                           {"lxmf_hash", a.delivery_hex()}}));
  EXPECT_TRUE(fs::is_empty(b_identities));
  EXPECT_EQ(count(*b.fx, "SELECT COUNT(*) FROM identities WHERE hash <> ?1", ""), 0);

  const json imported =
      answer_of(corvanta::harness::call_command(b.dispatcher, {b.fx.get()}, "api_import_identity_base64", import_args, 120s));
  EXPECT_EQ(imported, (json{{"activated", true},
                            {"format", "corvanta.identity.v2"},
                            {"hash", a.hash()},
                            {"lxmf_hash", a.delivery_hex()}}));
  EXPECT_EQ(read_file(b_identities / a.hash() / "identity.seed"), kPhrase);
  EXPECT_EQ(read_file(b_identities / a.hash() / "identity"), read_file(a_folder / "identity"));

  // B starts on A's identity; C's message to A's address reaches B.
  ASSERT_NO_FATAL_FAILURE(hub.start({&b, &c}));
  EXPECT_EQ(loaded_identity(*b.fx), a.hash());
  hub.report_online(b);
  ASSERT_TRUE(hub.run_until([&] { return corvanta::harness::knows(*c.fx, a.delivery_hex()); }, 120s));
  const json sent = answer_of(hub.invoke(c, "send_lxmf_message",
                                         {{"args",
                                           {{"dest_hash", a.delivery_hex()},
                                            {"content", "hello again"},
                                            {"delivery_method", "direct"},
                                            {"client_msg_id", "transfer-1"}}}},
                                         120s));
  ASSERT_TRUE(sent.contains("msg_id")) << sent;
  EXPECT_TRUE(hub.run_until(
      [&] {
        // COUNT gives a row even when nothing matches, so 0 means the message has not arrived and
        // the hub runs on, for 180 seconds at the longest.
        return count(*b.fx, "SELECT COUNT(*) FROM messages WHERE direction = 'inbound' AND content = ?1",
                     "hello again") == 1;
      },
      180s));
}

}  // namespace
