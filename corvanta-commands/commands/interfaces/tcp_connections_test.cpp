/*
 * Runs the TCP connection commands by name with JSON arguments and compares what they leave
 * behind: the answer, the config text and its backup, the emitted events and the history row. The
 * config file is the state that the cases share, so tables either write it afresh before each case
 * or rely on it growing from one to the next. Most tests run with the node stopped, where an add
 * or update ends at the saved file. One test puts a fake transport in the state to follow an add
 * through to the live interface, and a second fixture turns transport mode on for the public hub
 * guard.
 */
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <string>
#include <vector>

#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-runtime/config/config.hpp"

namespace corvanta::commands {
namespace {

using interfaces_testing::client_section;
using interfaces_testing::InterfaceCommandTest;
using nlohmann::json;

// One client entry named Keep, so that a test can show an edit leaving its neighbour in place.
// Tests append further sections straight after this text and compare the file with it byte for
// byte, so it must go on ending with a newline and inside the interfaces section.
const std::string kBase =
    "[reticulum]\n  share_instance = No\n\n[interfaces]\n" + client_section("Keep", "10.9.9.9", 4000);

std::string history_name(harness::RuntimeFixture& fx, const std::string& host) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT name FROM connection_history WHERE host = ?1");
  stmt->bind(1, host);
  if (!stmt->step().value_or(false)) return "<none>";
  return stmt->column_text(0).value_or("NULL");
}

// The file is written in the constructor, so it is in place before a test body runs; a test that
// needs other content overwrites it with write_config.
class TcpConnectionCommands : public InterfaceCommandTest {
 protected:
  TcpConnectionCommands() { write_config(kBase); }
};

TEST_F(TcpConnectionCommands, AddWhileStoppedWritesTheTemplateAndReportsNotRunning) {
  const auto answer = call("add_tcp_connection", {{"args", {{"host", " 127.0.0.1 "}, {"port", 4242}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}, {"iface_name", "127.0.0.1:4242"}}));
  // The whole file is compared, not just the new section, so a change in the indentation, key
  // order or separating blank line of the written template fails here too.
  EXPECT_EQ(config(), kBase +
                          "\n  [[127.0.0.1:4242]]\n    type = TCPClientInterface\n    target_host = 127.0.0.1\n"
                          "    target_port = 4242\n    enabled = true\n");
  // The backup holds the text from before the edit, not a copy of the new file.
  EXPECT_EQ(backup(), kBase);
  const auto last = final_step("add_tcp");
  EXPECT_EQ(last["step"], "Config saved (RNS not running)");
  // Saving without a running node counts as success, so the final step carries a null error.
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["node"], "hub");
  EXPECT_EQ(fx_.emitter().count("hub_interfaces_update"), 2u) << "the command and its task publish";
  // The last snapshot is the one to look at: it lists Keep and the new entry, which makes two
  // clients.
  const auto snapshot = fx_.emitter().named("hub_interfaces_update").back().payload;
  EXPECT_EQ(snapshot["tcp_client"].size(), 2u);
  EXPECT_EQ(snapshot["transport"]["mode"], "off");
}

// Covers two layers of refusal. Arguments that do not decode are answered with plain text and emit
// no status event. Arguments that decode but that the command turns down are answered with a code
// and message and emit one finished status event. An empty code and an empty step mark the first
// kind in the table.
TEST_F(TcpConnectionCommands, ArgumentsAreCheckedWithTheirMessagesAndAFailureWritesNothing) {
  struct Case {
    std::string what;
    std::string args;  // argument text
    std::string code;  // "" for a frame rejection (text)
    std::string message;
    std::string step;  // "" for no status event
  };
  // Arguments stay raw text here because a json object could not carry the duplicate host key, and
  // the test needs the number spellings to reach the decoder as written.
  const auto with = [](const std::string& args_object) { return R"({"args": )" + args_object + "}"; };
  // U+0085 as its two UTF-8 bytes. It is spliced in between raw string literals, since an escape
  // such as \x is not processed inside them.
  const std::string c1 = "\xc2\x85";
  // The port cases sit on both sides of the decoder. 0, 65536 and -1 fit the signed 64-bit field,
  // so they decode and are then refused by the range check of 1 to 65535. 4242.0, true, null and
  // the twenty-digit number do not decode as that type and are refused earlier, with the other
  // message. A negative ifac_size fails at decoding as well, because its field is unsigned.
  const std::vector<Case> cases = {
      {"port 0", with(R"({"host": "h", "port": 0})"), "bad_request", "Host and port required", "Invalid parameters"},
      {"port 65536", with(R"({"host": "h", "port": 65536})"), "bad_request", "Host and port required",
       "Invalid parameters"},
      {"port -1", with(R"({"host": "h", "port": -1})"), "bad_request", "Host and port required", "Invalid parameters"},
      {"blank host", with(R"({"host": "   ", "port": 1})"), "bad_request", "Host and port required",
       "Invalid parameters"},
      {"port 4242.0", with(R"({"host": "h", "port": 4242.0})"), "", "invalid args `args`", ""},
      {"port as text", with(R"({"host": "h", "port": "4242"})"), "", "invalid args `args`", ""},
      {"port true", with(R"({"host": "h", "port": true})"), "", "invalid args `args`", ""},
      {"port null", with(R"({"host": "h", "port": null})"), "", "invalid args `args`", ""},
      {"port object", with(R"({"host": "h", "port": {}})"), "", "invalid args `args`", ""},
      {"port beyond 64 bits", with(R"({"host": "h", "port": 99999999999999999999})"), "", "invalid args `args`", ""},
      {"missing host", with(R"({"port": 1})"), "", "missing field `host`", ""},
      {"duplicate key", with(R"({"host": "h", "host": "g", "port": 1})"), "", "invalid args `args`", ""},
      {"negative ifac size", with(R"({"host": "h", "port": 1, "ifac_size": -1})"), "", "invalid args `args`", ""},
      {"host with #", with(R"({"host": "a#b", "port": 1})"), "internal_error", "Config write error",
       "Failed to save config"},
      {"host with NUL", with(R"({"host": "a\u0000b", "port": 1})"), "internal_error", "Config write error",
       "Failed to save config"},
      {"host with a comma reads as a list", with(R"({"host": "a,b", "port": 1})"), "internal_error",
       "Config write error", "Failed to save config"},
      {"host with an unbalanced quote", with(R"({"host": "\"a", "port": 1})"), "internal_error",
       "Config write error", "Failed to save config"},
      {"host opening a multi-line value", with(R"({"host": "'''a", "port": 1})"), "internal_error",
       "Config write error", "Failed to save config"},
      {"name with =", with(R"({"host": "h", "port": 1, "name": "a=b"})"), "internal_error", "Config write error",
       "Failed to save config"},
      {"name with [", with(R"({"host": "h", "port": 1, "name": "a[b"})"), "internal_error", "Config write error",
       "Failed to save config"},
      {"name with a C1 control", with(R"({"host": "h", "port": 1, "name": "a)" + c1 + R"(b"})"), "internal_error",
       "Config write error", "Failed to save config"},
      {"host with a C1 control", with(R"({"host": "a)" + c1 + R"(b", "port": 1})"), "internal_error",
       "Config write error", "Failed to save config"},
      {"name with a quote", with(R"({"host": "h", "port": 1, "name": "\"q\""})"), "internal_error",
       "Config write error", "Failed to save config"},
      {"passphrase with a comma",
       with(R"({"host": "h", "port": 1, "ifac_enabled": true, "ifac_passphrase": "a,b"})"), "internal_error",
       "Config write error", "Failed to save config"},
      {"passphrase with LF", with(R"({"host": "h", "port": 1, "ifac_enabled": true, "ifac_passphrase": "a\nb"})"),
       "internal_error", "Config write error", "Failed to save config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Events of the case before would otherwise be counted in this one's steps.
    fx_.emitter().clear();
    const auto answer = call_text("add_tcp_connection", c.args);
    ASSERT_FALSE(answer.resolved) << answer.json;
    const auto rejection = json::parse(answer.json);
    if (c.code.empty()) {
      ASSERT_TRUE(rejection.is_string()) << answer.json;
      // A decoding refusal carries more text around the expected words, so it is searched and not
      // compared whole.
      EXPECT_NE(rejection.get<std::string>().find(c.message), std::string::npos) << answer.json;
    } else {
      EXPECT_EQ(rejection, (json{{"code", c.code}, {"message", c.message}}));
    }
    const auto reported = steps("add_tcp");
    if (c.step.empty()) {
      EXPECT_TRUE(reported.empty());
    } else {
      // A refusal is a single event that is already done; a listener waiting for the operation to
      // end gets its end and its error together.
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0]["step"], c.step);
      EXPECT_EQ(reported[0]["error"], c.message);
      EXPECT_EQ(reported[0]["done"], true);
    }
    // Checked inside the loop, so a stray write is pinned to the case that made it. The backup
    // must be absent as well, which shows that the refusal came before the backup step.
    EXPECT_EQ(config(), kBase) << "nothing written";
    EXPECT_FALSE(backup());
    EXPECT_EQ(fx_.emitter().count("hub_interfaces_update"), 0u);
  }
}

// Checks the other side of the refusals above: odd but writable texts must come back from the
// parser exactly as given, apart from the length limits.
TEST_F(TcpConnectionCommands, UnusualTextsAreWrittenWholeAndReadBackAsGiven) {
  struct Case {
    std::string what;
    json args;
    std::string iface_name;
    std::string host;
  };
  // 10 * 1024 is 10240 characters, far beyond both limits: the host is cut to 256 and the name to
  // 64.
  const std::string big(10 * 1024, 'h');
  // The cases run on one growing file, so their section names must differ or a later case would
  // replace an earlier one. A name of "TCP" and an empty name both fall back to host and port,
  // which gives "n1:4" and "n2:5". U+2028 is a line separator in Unicode but must not end the
  // config line.
  const std::vector<Case> cases = {
      {"10 KB host and name are cut", {{"host", big}, {"port", 1}, {"name", std::string(10 * 1024, 'n')}},
       std::string(64, 'n'), std::string(256, 'h')},
      {"U+2028 inside the host", {{"host", "a\u2028b"}, {"port", 2}}, "a\u2028b:2", "a\u2028b"},
      {"name TCP", {{"host", "n1"}, {"port", 4}, {"name", "TCP"}}, "n1:4", "n1"},
      {"empty name", {{"host", "n2"}, {"port", 5}, {"name", ""}}, "n2:5", "n2"},
      {"unknown keys are ignored", {{"host", "n3"}, {"port", 6}, {"extra", [] { return json::array(); }()}}, "n3:6",
       "n3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = call("add_tcp_connection", {{"args", c.args}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json)["iface_name"], c.iface_name);
    const auto parsed = rns::runtime::parse_config(config().value());
    ASSERT_TRUE(parsed);
    // The section points into the parsed config, so that object has to outlive the checks below.
    const auto* section = rns::runtime::interface_section(*parsed, c.iface_name);
    ASSERT_TRUE(section);
    EXPECT_EQ(rns::runtime::get_str(*section, "target_host"), c.host);
    EXPECT_TRUE(rns::runtime::interface_section(*parsed, "Keep"));
  }
  EXPECT_EQ(history_name(fx_, "n1"), "TCP") << "the history keeps the name argument";
  EXPECT_EQ(history_name(fx_, "n2"), "");
}

// A name may be reused by the same interface type, which replaces the entry, but not by another
// type, whose entry would be lost without the user asking for it.
TEST_F(TcpConnectionCommands, AddOntoAnotherKindsNameIsRefusedAndTheSameKindIsReplaced) {
  write_config(kBase + "  [[Srv]]\n    type = TCPServerInterface\n    listen_port = 4000\n    passphrase = keep\n");
  const auto before = config();
  const auto taken = call("add_tcp_connection", {{"args", {{"host", "h"}, {"port", 1}, {"name", "Srv"}}}});
  ASSERT_FALSE(taken.resolved);
  EXPECT_EQ(json::parse(taken.json), (json{{"code", "conflict"}, {"message", "An interface with this name already exists"}}));
  // Renaming Keep to Srv must meet the same refusal as adding Srv, as it would also overwrite the
  // server entry.
  const auto renamed =
      call("update_tcp_connection", {{"args", {{"old_name", "Keep"}, {"host", "h"}, {"port", 1}, {"name", "Srv"}}}});
  ASSERT_FALSE(renamed.resolved);
  EXPECT_EQ(json::parse(renamed.json)["code"], "conflict");
  EXPECT_EQ(config(), before);
  // A name conflict is told by the answer alone and emits no add_tcp step, unlike a parameter or
  // write error.
  EXPECT_TRUE(steps("add_tcp").empty());

  const auto replaced = call("add_tcp_connection", {{"args", {{"host", "10.1.1.1"}, {"port", 9}, {"name", "Keep"}}}});
  ASSERT_TRUE(replaced.resolved) << replaced.json;
  const auto parsed = rns::runtime::parse_config(config().value());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(rns::runtime::get_str(*rns::runtime::interface_section(*parsed, "Keep"), "target_host"), "10.1.1.1");
  EXPECT_TRUE(rns::runtime::interface_section(*parsed, "Srv"));
}

// The optional ifac_enabled flag has three meanings in an update: absent keeps the stored access
// code lines, false removes them, and true writes the ones given in the arguments.
TEST_F(TcpConnectionCommands, UpdateFindsItsEntryAndCarriesTheAccessCodeByTheFlag) {
  // ingress_control stands for a line the command has no argument for, so it must survive
  // whichever way the flag is set. Hand lacks a target_port: it can be found by name but not read
  // as a complete connection, which is a different refusal from a missing entry.
  const std::string with_code = kBase + "  [[Coded]]\n    type = TCPClientInterface\n    target_host = c\n"
                                        "    target_port = 7\n    network_name = net\n    passphrase = pw\n"
                                        "    ifac_size = 16\n    ingress_control = No\n"
                                        "  [[Hand]]\n    type = TCPClientInterface\n    target_host = x\n";
  struct Case {
    std::string what;
    json args;
    // Empty when the update is expected to succeed; otherwise the exact answer.
    std::optional<json> refusal;
    std::vector<std::pair<std::string, std::optional<std::string>>> expected;  // key -> value (none: absent)
  };
  // The base update keeps the name and moves the entry from c:7 to c2:8. Calling it with {} passes
  // a json null, which update would throw on, hence the object check.
  const auto args = [](json extra) {
    json a = {{"old_name", "Coded"}, {"host", "c2"}, {"port", 8}, {"name", "Coded"}};
    if (extra.is_object()) a.update(extra);
    return a;
  };
  // The last case shows how true treats each value by itself: the network name becomes n2, the
  // passphrase that was not given is dropped, and a size of 0 counts as not set, so the stored 16
  // stays.
  const std::vector<Case> cases = {
      {"missing entry", {{"old_name", "Nope"}, {"host", "h"}, {"port", 1}},
       json{{"code", "bad_request"}, {"message", "Interface not found"}}, {}},
      {"hand-written entry without port", {{"old_name", "Hand"}, {"host", "h"}, {"port", 1}},
       json{{"code", "bad_request"}, {"message", "Invalid TCP config"}}, {}},
      {"empty old name", {{"old_name", " "}, {"host", "h"}, {"port", 1}},
       json{{"code", "bad_request"}, {"message", "Host and port required"}}, {}},
      {"flag absent keeps the lines", args({}), std::nullopt,
       {{"network_name", "net"}, {"passphrase", "pw"}, {"ifac_size", "16"}, {"target_host", "c2"},
        {"ingress_control", "No"}}},
      {"flag false drops them", args({{"ifac_enabled", false}}), std::nullopt,
       {{"network_name", std::nullopt}, {"passphrase", std::nullopt}, {"ifac_size", std::nullopt},
        {"ingress_control", "No"}}},
      {"flag true with size 0 keeps the old size", args({{"ifac_enabled", true}, {"ifac_network_name", "n2"},
                                                         {"ifac_size", 0}}),
       std::nullopt, {{"network_name", "n2"}, {"passphrase", std::nullopt}, {"ifac_size", "16"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A successful case rewrites Coded, so each one starts again from the same text.
    write_config(with_code);
    fx_.emitter().clear();
    const auto answer = call("update_tcp_connection", {{"args", c.args}});
    if (c.refusal) {
      ASSERT_FALSE(answer.resolved);
      EXPECT_EQ(json::parse(answer.json), *c.refusal);
      EXPECT_EQ(config(), with_code);
      // Refusals that come from looking up the entry emit no events; the empty name is a parameter
      // error and is left out of this check.
      if (c.refusal->at("message") != "Host and port required") {
        EXPECT_TRUE(fx_.emitter().events().empty());
      }
      continue;
    }
    ASSERT_TRUE(answer.resolved) << answer.json;
    const auto parsed = rns::runtime::parse_config(config().value());
    ASSERT_TRUE(parsed);
    const auto* section = rns::runtime::interface_section(*parsed, "Coded");
    ASSERT_TRUE(section);
    for (const auto& [key, value] : c.expected) {
      const auto got = rns::runtime::get_str(*section, key);
      // The value is copied into an optional string so that an absent key compares equal to the
      // empty optional and differs from a key with an empty value.
      EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, value) << key;
    }
    EXPECT_EQ(final_step("update_tcp")["step"], "Config saved (RNS not running)");
    // An update records the new endpoint in the history too, under the host it moved to.
    EXPECT_EQ(history_name(fx_, "c2"), "Coded");
  }
}

// The add has to cope with files it did not write: other line endings, a missing interfaces
// section, and comments between the keys. The surviving line shows that the rest of the file was
// edited around and not regenerated.
TEST_F(TcpConnectionCommands, ExistingFilesOfEveryShapeAreEditedOrLeftAlone) {
  struct Case {
    std::string what;
    std::string text;
    bool accepted;
    std::string survives;  // a line that must still be there
  };
  const std::vector<Case> cases = {
      {"CRLF lines", "[reticulum]\r\n  share_instance = No\r\n[interfaces]\r\n  [[A]]\r\n    type = TCPClientInterface\r\n"
                     "    target_host = a\r\n    target_port = 1\r\n",
       true, "[[A]]"},
      {"no interfaces section", "[reticulum]\n  share_instance = No\n", true, "share_instance = No"},
      {"comments inside a subsection",
       "[interfaces]\n  [[A]]\n    # my hub\n    type = TCPClientInterface\n    target_host = a\n    target_port = 1\n",
       true, "# my hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(c.text);
    const auto answer = call("add_tcp_connection", {{"args", {{"host", "new"}, {"port", 2}}}});
    ASSERT_EQ(answer.resolved, c.accepted) << answer.json;
    const auto text = config().value();
    EXPECT_NE(text.find(c.survives), std::string::npos) << text;
    const auto parsed = rns::runtime::parse_config(text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(rns::runtime::interface_section(*parsed, "new:2"));
    // Compared with the original text in full, so the CRLF line ends must reach the backup
    // unchanged.
    EXPECT_EQ(backup(), c.text);
  }

  // The loop left regular files here, and a directory cannot be created beneath a regular file.
  // The directory gets a child because a non-empty one can be neither overwritten by a rename nor
  // deleted by a plain remove.
  std::filesystem::remove(dir() / "config");
  std::filesystem::remove(dir() / "config.backup");
  std::filesystem::create_directories(dir() / "config" / "inside");
  const auto refused = call("add_tcp_connection", {{"args", {{"host", "new"}, {"port", 2}}}});
  ASSERT_FALSE(refused.resolved);
  EXPECT_EQ(json::parse(refused.json)["message"], "Config write error");
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "config" / "inside"));
}

// The backup is made before the new config takes the old one's place, so when that step fails the
// config must still hold its former text.
TEST_F(TcpConnectionCommands, AFailureBeforeTheRenameLeavesBothFilesAsTheyWere) {
  // A non-empty directory under the backup's name blocks the backup without touching the config
  // itself.
  std::filesystem::create_directories(dir() / "config.backup" / "held");
  const auto answer = call("add_tcp_connection", {{"args", {{"host", "h"}, {"port", 1}}}});
  ASSERT_FALSE(answer.resolved);
  EXPECT_EQ(json::parse(answer.json), (json{{"code", "internal_error"}, {"message", "Config write error"}}));
  EXPECT_EQ(config(), kBase);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "config.backup" / "held"));
}

TEST_F(TcpConnectionCommands, RemoveDropsTheSectionAndKeepsTheHistory) {
  ASSERT_TRUE(call("add_tcp_connection", {{"args", {{"host", "gone"}, {"port", 3}, {"name", "Gone"}}}}).resolved);
  // The result is not used; the call brings the add to its final step before the removal starts,
  // so that their edits and events do not mix.
  final_step("add_tcp");
  const auto answer = call("remove_tcp_connection", {{"name", " Gone "}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}}));
  EXPECT_EQ(final_step("remove_tcp")["step"], "Connection removed.");
  EXPECT_EQ(config(), kBase) << "the blank line the add wrote before the section goes with it";
  EXPECT_EQ(history_name(fx_, "gone"), "Gone");

  // A name that could not stand in a section header is refused on removal too, with "Failed" as
  // its last step.
  const auto refused = call("remove_tcp_connection", {{"name", "a=b"}});
  ASSERT_FALSE(refused.resolved);
  EXPECT_EQ(steps("remove_tcp").back()["step"], "Failed");
}

TEST_F(TcpConnectionCommands, AddWhileRunningReplacesTheLiveInterfaceOfItsNameAndLogsTheConnect) {
  const auto config_dir = dir();  // the identity's, before an instance stands in the state
  testing::FakeTransport transport(fx_.state(), 64);
  std::shared_ptr<rns::runtime::InterfaceTables> tables;
  {
    // The lock covers just the setup and is released before the command runs. The tables are kept
    // through their own shared pointer, so the test can reach them later without taking the lock
    // again.
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->config_dir = config_dir;
    fx_.state().rns.value->next_interface_id = rns::iface::new_interface_id_counter();
    tables = fx_.state().rns.value->interface_tables;
  }
  // Switched on before the call, since the test expects the connect to be logged as a network
  // event.
  runtime::enable_network_log(fx_.state(), true);
  const auto answer = call("add_tcp_connection", {{"args", {{"host", "127.0.0.1"}, {"port", 9}, {"name", "Live"}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  // The add asks the transport for its interfaces while it runs, so requests must be served
  // between turns or it would wait. Each reply lists one live interface, id 3 with the name Live,
  // and the loop ends when the latest step is marked done.
  fx_.drive_until([&] {
    transport.serve([](const rns::transport::RpcRequest&) -> std::optional<rns::transport::RpcResponse> {
      rns::transport::response::InterfaceStats stats;
      stats.rows.push_back({.id = 3, .name = "Live"});
      return rns::transport::RpcResponse{stats};
    });
    const auto all = steps("add_tcp");
    return !all.empty() && all.back()["done"] == true;
  });
  // Stops the tasks of the interface the add started, so they do not run on while the results are
  // examined and the fixture is torn down.
  tables->abort_all_tasks();
  EXPECT_EQ(steps("add_tcp").back()["step"], "Connection added");
  std::vector<uint64_t> dropped;
  // Collects the ids that were deregistered. Comparing with the exact list {3} proves that the id
  // was found through the name Live and dropped once.
  for (const auto& command : transport.others)
    if (const auto* d = std::get_if<rns::transport::cmd::DeregisterInterface>(&command)) dropped.push_back(d->interface_id);
  EXPECT_EQ(dropped, std::vector<uint64_t>{3}) << "the live interface of that name goes first";
  const auto logged = fx_.emitter().named("network_event");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().payload["message"], "TCP connection added: 127.0.0.1:9");
  EXPECT_EQ(logged.back().payload["details"], "Live");
  EXPECT_EQ(logged.back().payload["type"], "interface");
}

// Starts with transport mode on and one public hub already configured, so that one more hub is
// enough to trigger the guard.
class PublicHubGuard : public InterfaceCommandTest {
 protected:
  PublicHubGuard() : InterfaceCommandTest({.settings = {{"transport_mode", "on"}}}) {
    const auto hubs = runtime::public_hubs();
    write_config("[interfaces]\n" + client_section("Hub", std::string(hubs[0].host), hubs[0].port));
  }
};

TEST_F(PublicHubGuard, ASecondPublicHubIsRefusedWhileTransportIsOn) {
  // The cases depend on the order of this table: entries 0 and 1 must be two hosts of one hub, and
  // entry 2 a different hub. The assertion below guards the first half; reordering the table means
  // choosing new indexes here.
  const auto hubs = runtime::public_hubs();
  const auto other = hubs[2];
  const auto same_hub_other_host = hubs[1];
  ASSERT_EQ(hubs[0].label, same_hub_other_host.label);
  struct Case {
    std::string what;
    std::string command;
    json args;
    bool conflict;
  };
  // Hubs are told apart by label and not by host, so a second host of the same hub passes. Scheme,
  // letter case and path do not hide a hub. An update does not count the entry it is replacing:
  // moving Hub elsewhere still leaves one public hub, so it is allowed.
  const std::vector<Case> cases = {
      {"second hub", "add_tcp_connection", {{"host", std::string(other.host)}, {"port", other.port}}, true},
      {"second hub with scheme and case", "add_tcp_connection",
       {{"host", "TCP://" + std::string(other.host) + "/x"}, {"port", other.port}, {"name", "Two"}}, true},
      {"another host of the same hub", "add_tcp_connection",
       {{"host", std::string(same_hub_other_host.host)}, {"port", same_hub_other_host.port}}, false},
      {"a non-hub", "add_tcp_connection", {{"host", "example.org"}, {"port", other.port}}, false},
      {"the hub's own entry moved to another hub", "update_tcp_connection",
       {{"old_name", "Hub"}, {"host", std::string(other.host)}, {"port", other.port}, {"name", "Hub"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = config();
    fx_.emitter().clear();
    const auto answer = call(c.command, {{"args", c.args}});
    if (c.conflict) {
      ASSERT_FALSE(answer.resolved);
      EXPECT_EQ(json::parse(answer.json),
                (json{{"code", "conflict"},
                      {"message", "Disable Transport Mode before connecting to more than 1 public server."}}));
      EXPECT_EQ(config(), before);
      EXPECT_TRUE(fx_.emitter().named("node_operation_status").empty());
    } else {
      EXPECT_TRUE(answer.resolved) << answer.json;
      // An accepted case has changed the file; putting the old text back lets the next one start
      // from a single hub again.
      write_config(*before);
    }
  }
}

}  // namespace
}  // namespace corvanta::commands
