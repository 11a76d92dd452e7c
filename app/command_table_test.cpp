/*
 * Tests the name lookup, the registration rules and whole calls through a real runtime and a
 * database in a temporary folder. The fixture registers small test bodies under real command
 * names, and call() invokes one and blocks until its answer arrives. Answers come in on other
 * threads and are gathered in Calls, whose single mutex and condition variable also carry signals
 * from the bodies to the test. TearDown stops and joins the runtime before the fixture's members
 * go away, because responders and bodies hold pointers to Calls.
 */
#include "app/command_table.hpp"
#include "app/command_modules.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::app {
namespace {

using commands::Answer;
using commands::AppError;
using commands::CommandContext;
using commands::param;
using nlohmann::json;
using Json = std::expected<json, AppError>;

// Upper bound for each wait in these tests. The waits end as soon as their condition holds, so
// only a failing run takes this long.
constexpr auto kLimit = std::chrono::seconds(20);

// Arguments of the block_contact test body, with one required and one defaulted field. The cases
// below cover the default being used for ["h"] and an explicit null for the flag being refused.
struct BlockContactArgs {
  std::string hash;
  bool escalate_to_blackhole = false;
  static constexpr auto kRecord =
      commands::record<BlockContactArgs>("BlockContactArgs", commands::field("hash", &BlockContactArgs::hash),
                                         commands::defaulted_field("escalate_to_blackhole",
                                                                   &BlockContactArgs::escalate_to_blackhole));
};

// Every answer each call got, by call number, and what the test bodies saw.
class Calls {
 public:
  // The returned callback captures `this`, so the Calls object has to outlive every call it is
  // given to. Each answer is appended rather than overwriting the last, which keeps a second
  // settlement of the same call visible to not_settled_once.
  commands::Responder responder(int call) {
    return [this, call](Answer answer) {
      std::lock_guard lock(mu_);
      answers_[call].push_back(std::move(answer));
      changed_.notify_all();
    };
  }
  // Returns the first answer and leaves it stored; nullopt means that none came within kLimit.
  std::optional<Answer> wait(int call) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kLimit, [&] { return !answers_[call].empty(); })) return std::nullopt;
    return answers_[call].front();
  }
  // Looks at the present state without waiting, so a test can state that a call has, or has not,
  // been answered yet.
  bool answered(int call) {
    std::lock_guard lock(mu_);
    return !answers_[call].empty();
  }
  // Calls settled other than exactly once.
  std::vector<int> not_settled_once(int calls) {
    std::lock_guard lock(mu_);
    std::vector<int> wrong;
    // Call numbers are taken to run from 0 without gaps. A number that was never answered counts
    // as wrong too, since operator[] gives it an empty list.
    for (int i = 0; i < calls; ++i)
      if (answers_[i].size() != 1) wrong.push_back(i);
    return wrong;
  }

  void body_ran(const std::string& name) {
    std::lock_guard lock(mu_);
    ++bodies_[name];
  }
  // Gives 0 for a body that never ran, as the lookup creates a zero entry.
  int bodies(const std::string& name) {
    std::lock_guard lock(mu_);
    return bodies_[name];
  }

  // A database write has begun on the blocking pool.
  void write_started() {
    std::lock_guard lock(mu_);
    ++writes_started_;
    // The condition variable is shared with wait(), so all waiters are woken and each checks its
    // own condition again.
    changed_.notify_all();
  }
  // False means that no write started within kLimit. The counter is never reset, so this sees a
  // write from any earlier call of the same test as well.
  bool wait_write_started() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kLimit, [&] { return writes_started_ > 0; });
  }

 private:
  // Guards all the members below; bodies and responders reach them from runtime threads while the
  // test thread reads.
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, std::vector<Answer>> answers_;
  std::map<std::string, int> bodies_;
  int writes_started_ = 0;
};

// The plain test command tells where it ran; the frame converts it to JSON.
struct RanOn {
  bool calling_thread;
};
// Found by the JSON library through argument-dependent lookup, which lets the body return a plain
// struct and still be answered as a JSON string.
void to_json(json& j, const RanOn& ran) { j = ran.calling_thread ? "calling thread" : "other thread"; }

// Test bodies under real command names; built on the thread that will call invoke_handler.
std::vector<commands::CommandWrapper> test_commands(Calls* calls) {
  std::vector<commands::CommandWrapper> wrappers;
  // A real write on the blocking pool; "throw" makes the worker end abnormally.
  wrappers.push_back(commands::task_command(
      "mark_read",
      [calls](CommandContext ctx, std::string hash) -> asio::awaitable<Json> {
        // The work runs on a blocking thread, so it captures what it needs by value instead of
        // referring to the coroutine's parameters.
        auto work = [db = ctx.state->db, hash, calls] {
          // Thrown before write_started, so a "throw" call never counts as a write that has begun.
          if (hash == "throw") throw std::runtime_error("disk on fire");
          // Signalled before the connection is taken and the statement runs: a test that sees it
          // knows the worker is busy, not that the write has reached the database.
          calls->write_started();
          auto conn = db->get();
          if (!conn) return false;
          // Needs the write lock even when the table holds no matching rows, which the
          // locked-database test relies on. "written" therefore says that the statement succeeded,
          // not that a row changed.
          return (*conn)->exec("UPDATE messages SET state = 'read' WHERE direction = 'inbound'").has_value();
        };
        auto step = commands::run_db_step(ctx.state->blocking, "mark_read", std::move(work));
        auto written = co_await std::move(step);
        // Passes on the error of the step itself, which is how the exception thrown above becomes
        // the call's internal_error answer.
        if (!written) co_return std::unexpected(written.error());
        co_return json{{"marked", hash}, {"written", *written}};
      },
      param<std::string>("hash")));
  wrappers.push_back(commands::task_command(
      "get_conversation",
      [calls](CommandContext, std::string hash) -> asio::awaitable<Json> {
        // Counted so that tests can tell a call refused while its arguments were decoded from one
        // that reached the body.
        calls->body_ran("get_conversation");
        co_return json(hash);
      },
      param<std::string>("hash")));
  wrappers.push_back(commands::task_command(
      "api_contact_card",
      [](CommandContext, std::optional<std::string> hash) -> asio::awaitable<Json> {
        // A missing key and an explicit null both arrive as an empty optional, and "absent" makes
        // that visible in the answer.
        co_return hash ? json(*hash) : json("absent");
      },
      param<std::optional<std::string>>("hashHex")));
  wrappers.push_back(commands::task_command(
      "send_lxmf_message",
      [](CommandContext, commands::SendLxmfArgs args) -> asio::awaitable<Json> {
        // Writes an omitted optional field as null, so the expected answers show which fields were
        // left out and which were given.
        const auto or_null = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
        co_return json{{"dest_hash", args.dest_hash},
                       {"content", args.content},
                       {"title", or_null(args.title)},
                       {"delivery_method", or_null(args.delivery_method)},
                       {"client_msg_id", or_null(args.client_msg_id)}};
      },
      param<commands::SendLxmfArgs>("args")));
  wrappers.push_back(commands::task_command(
      "block_contact",
      [](CommandContext, BlockContactArgs args) -> asio::awaitable<Json> {
        co_return json{{"hash", args.hash}, {"escalate", args.escalate_to_blackhole}};
      },
      param<BlockContactArgs>("args")));
  wrappers.push_back(commands::task_command(
      "hide_conversation",
      [](CommandContext, std::string) -> asio::awaitable<std::expected<void, AppError>> {
        // A body with no value to return; the caller receives the JSON text null.
        co_return std::expected<void, AppError>();
      },
      param<std::string>("hash")));
  wrappers.push_back(commands::task_command(
      "delete_conversation",
      [](CommandContext, std::string) -> asio::awaitable<Json> {
        // An AppError is answered as an object with a code and a message, unlike the plain string
        // errors of commands such as open_external_url.
        co_return std::unexpected(commands::app_error_bad_request("Invalid identity hash"));
      },
      param<std::string>("hash")));
  wrappers.push_back(commands::task_command(
      "api_export_identity_reticulum_base64",
      [](CommandContext) -> asio::awaitable<std::expected<std::string, std::string>> { co_return "exported"; }));
  wrappers.push_back(commands::task_command(
      "api_files",
      [](CommandContext) -> asio::awaitable<Json> {
        throw std::runtime_error("body failed");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would be
        // thrown while the task is being created instead of while it runs.
        co_return json(nullptr);
      }));
  wrappers.push_back(commands::plain_command(
      "open_external_url",
      [caller = std::this_thread::get_id()](const CommandContext&, std::string url) -> std::expected<RanOn, std::string> {
        if (url.empty()) return std::unexpected("empty url");
        return RanOn{std::this_thread::get_id() == caller};
      },
      param<std::string>("url")));
  return wrappers;
}

class DispatchTest : public ::testing::Test {
 protected:
  // The runtime starts first, as the state created below is given its executor and blocking pool.
  // The schema is in place before the test bodies that write to the database are registered.
  void SetUp() override {
    runtime_.start();
    auto pool = db::open_database(dir_.path());
    ASSERT_TRUE(pool.has_value()) << pool.error();
    pool_ = *pool;
    auto schema = db::init_schema(*pool_);
    ASSERT_TRUE(schema.has_value()) << schema.error().message;
    runtime::RuntimeStateOptions options;
    options.data_dir = dir_.path();
    options.db = pool_;
    options.executor = runtime_.executor();
    options.blocking = &runtime_.blocking_pool();
    dispatcher_ = std::make_unique<Dispatcher>(runtime_, CommandContext{runtime::create_runtime_state(options)});
    for (auto& wrapper : test_commands(&calls_)) ASSERT_TRUE(dispatcher_->add(std::move(wrapper)).has_value());
  }
  // Joining here matters because calls_ is declared after runtime_ and so is destroyed before it;
  // a task still running then would answer into a dead object.
  void TearDown() override {
    runtime_.stop();
    EXPECT_TRUE(runtime_.join_for(kLimit));
  }

  // Invokes and waits for the answer.
  Answer call(std::string_view name, std::string args, bool* handled = nullptr) {
    // Numbers count up from 0 in each test. Tests that call invoke_handler themselves use high
    // numbers, 99 and 1000, to stay clear of these.
    const int id = next_call_++;
    bool started = dispatcher_->invoke_handler(name, std::move(args), calls_.responder(id));
    if (handled) *handled = started;
    auto answer = calls_.wait(id);
    EXPECT_TRUE(answer.has_value()) << name << " was not answered";
    // The failed expectation above has already marked the test, so an empty Answer is enough to
    // let the caller go on to its own comparison.
    return answer.value_or(Answer{});
  }

  // Declared first and so destroyed last, after the pool and the runtime that use the folder.
  base::TempDir dir_{"dispatch_test"};
  base::Runtime runtime_{2, 4};
  std::shared_ptr<db::DbPool> pool_;
  Calls calls_;
  std::unique_ptr<Dispatcher> dispatcher_;
  int next_call_ = 0;
};

Answer ok(std::string json) { return {true, std::move(json)}; }
Answer refused(std::string json) { return {false, std::move(json)}; }

TEST(CommandTable, EveryNameIsFoundAtItsOwnIndexAndNothingElse) {
  std::set<std::string_view> distinct(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(distinct.size(), kCommandCount);
  for (size_t i = 0; i < kCommandCount; ++i) {
    EXPECT_EQ(find_command(kCommandNames[i]), i) << kCommandNames[i];
    std::string name(kCommandNames[i]);
    // At 36 bytes the extra character takes the name past the upper length limit, and for a 9-byte
    // name the shortened form below falls under the lower one; the other names go through the
    // search itself.
    EXPECT_FALSE(find_command(name + "_")) << name;
    // Holds only while no command is another one minus its last letter: adding "api_alert" beside
    // "api_alerts" would fail here although the lookup was right.
    EXPECT_FALSE(find_command(name.substr(0, name.size() - 1))) << name;
    // Turns the first letter into upper case, "mark_read" into "Mark_read"; this needs every name
    // to begin with a lower-case letter.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    EXPECT_FALSE(find_command(name)) << name;
  }
  EXPECT_FALSE(find_command(""));
  EXPECT_FALSE(find_command(std::string(1000, 'a')));
}

TEST_F(DispatchTest, RegistrationRefusesNamesOutsideTheTableRepeatsAndTheWrongKind) {
  auto task = [](CommandContext) -> asio::awaitable<Json> { co_return json(); };
  auto plain = [](const CommandContext&) -> Json { return json(); };
  EXPECT_EQ(dispatcher_->add(commands::task_command("no_such_command", task)).error(),
            "command no_such_command is not in the command table");
  // SetUp has already registered mark_read, so this first addition in the test is a repeat.
  EXPECT_EQ(dispatcher_->add(commands::task_command("mark_read", task)).error(), "command mark_read is registered twice");
  EXPECT_EQ(dispatcher_->add(commands::task_command("save_image_to_photos", task)).error(),
            "command save_image_to_photos must run on the calling thread");
  // api_version is in the table and has no wrapper in this fixture, so add gets past the first two
  // checks and refuses the kind.
  EXPECT_EQ(dispatcher_->add(commands::plain_command("api_version", plain)).error(),
            "command api_version must run as a task");
  // Succeeds although the same name was refused as a task above, which shows that a refusal leaves
  // the slot empty.
  EXPECT_TRUE(dispatcher_->add(commands::plain_command("save_image_to_photos", plain)).has_value());
}

TEST_F(DispatchTest, CallsAreDecodedDispatchedAndAnswered) {
  struct Case {
    std::string name;
    std::string args;
    Answer want;
  };
  // Expected for both {} and []: an array at the top level is reported as a missing key, not as a
  // wrong type.
  const std::string missing_hash =
      R"("invalid args `hash` for command `get_conversation`: command get_conversation missing required key hash")";
  // Inside `args` a record may be an object or an array in field order. The SendLxmfArgs rows show
  // that an array may leave out trailing optional fields (two of five elements pass), while one
  // element or six are refused, and that unknown object keys are ignored.
  const Case cases[] = {
      {"mark_read", R"({"hash": "p1"})", ok(R"({"marked":"p1","written":true})")},
      {"Mark_read", R"({"hash": "p1"})", refused(R"("Command Mark_read not found")")},
      {"mark_read ", R"({"hash": "p1"})", refused(R"("Command mark_read  not found")")},
      {"mark_rea", R"({"hash": "p1"})", refused(R"("Command mark_rea not found")")},
      {"api_export_identity_reticulum_base64", "{}", ok(R"("exported")")},
      {"api_export_identity_reticulum_base64x", "{}",
       refused(R"("Command api_export_identity_reticulum_base64x not found")")},
      // In the table, but no wrapper yet.
      {"api_version", "{}", refused(R"("Command api_version not found")")},
      {"get_conversation", "{}", refused(missing_hash)},
      {"get_conversation", "[]", refused(missing_hash)},
      {"get_conversation", R"({"hash": "p", "extra": [1, 2]})", ok(R"("p")")},
      {"get_conversation", R"({"hash": 5})",
       refused(R"("invalid args `hash` for command `get_conversation`: invalid type: integer `5`, expected a string")")},
      {"get_conversation", R"({"hash": "a", "hash": "b"})",
       refused(R"("invalid args `hash` for command `get_conversation`: duplicate field `hash`")")},
      {"api_contact_card", R"({"hashHex": null})", ok(R"("absent")")},
      {"api_contact_card", "{}", ok(R"("absent")")},
      {"api_contact_card", R"({"hashHex": "ab"})", ok(R"("ab")")},
      {"send_lxmf_message", R"({"args": {"dest_hash": "d"}})",
       refused(R"("invalid args `args` for command `send_lxmf_message`: missing field `content`")")},
      {"send_lxmf_message", R"({"args": {"dest_hash": "d", "content": "hi", "delivery_method": "direct", "other": 1}})",
       ok(R"({"client_msg_id":null,"content":"hi","delivery_method":"direct","dest_hash":"d","title":null})")},
      {"send_lxmf_message", R"({"args": ["d", "hi", "t", "opportunistic", "c1"]})",
       ok(R"({"client_msg_id":"c1","content":"hi","delivery_method":"opportunistic","dest_hash":"d","title":"t"})")},
      {"send_lxmf_message", R"({"args": ["d", "hi"]})",
       ok(R"({"client_msg_id":null,"content":"hi","delivery_method":null,"dest_hash":"d","title":null})")},
      {"send_lxmf_message", R"({"args": ["d", "hi", null, null, null]})",
       ok(R"({"client_msg_id":null,"content":"hi","delivery_method":null,"dest_hash":"d","title":null})")},
      {"send_lxmf_message", R"({"args": ["d"]})",
       refused(R"("invalid args `args` for command `send_lxmf_message`: invalid length 1, expected struct SendLxmfArgs with 5 elements")")},
      {"send_lxmf_message", R"({"args": ["d", "hi", null, "direct", "c1", "surplus"]})",
       refused(R"("invalid args `args` for command `send_lxmf_message`: invalid length 6, expected struct SendLxmfArgs with 5 elements")")},
      {"send_lxmf_message", R"({"args": {"dest_hash": "d", "content": "a", "content": "b"}})",
       refused(R"("invalid args `args` for command `send_lxmf_message`: duplicate field `content`")")},
      {"send_lxmf_message", R"({"args": {"dest_hash": "d", "content": "a", "delivery_method": 2}})",
       refused(R"("invalid args `args` for command `send_lxmf_message`: invalid type: integer `2`, expected a string")")},
      {"send_lxmf_message", R"({"args": "d"})",
       refused(R"("invalid args `args` for command `send_lxmf_message`: invalid type: a string, expected struct SendLxmfArgs")")},
      {"block_contact", R"({"args": ["h"]})", ok(R"({"escalate":false,"hash":"h"})")},
      {"block_contact", R"({"args": {"hash": "h", "escalate_to_blackhole": true}})", ok(R"({"escalate":true,"hash":"h"})")},
      {"block_contact", R"({"args": {"hash": "h", "escalate_to_blackhole": null}})",
       refused(R"("invalid args `args` for command `block_contact`: invalid type: null, expected a boolean")")},
      {"hide_conversation", R"({"hash": "p"})", ok("null")},
      {"delete_conversation", R"({"hash": "p"})", refused(R"({"code":"bad_request","message":"Invalid identity hash"})")},
      {"open_external_url", R"({"url": "https://example.org"})", ok(R"("calling thread")")},
      {"open_external_url", R"({"url": ""})", refused(R"("empty url")")},
  };
  for (const auto& c : cases) {
    bool handled = false;
    Answer got = call(c.name, c.args, &handled);
    EXPECT_EQ(got, c.want) << c.name << " " << c.args << " -> " << got.json;
    // Refused arguments still count as handled, because the command was started. Only the "Command
    // ... not found" answers give false, including the one for api_version, which is in the table
    // but has no wrapper here.
    EXPECT_EQ(handled, find_command(c.name) && !c.want.json.starts_with("\"Command ")) << c.name;
  }
  EXPECT_EQ(calls_.bodies("get_conversation"), 1);  // only the call with valid arguments ran
  // next_call_ is the number of calls made so far, so this checks each of them for exactly one
  // answer.
  EXPECT_EQ(calls_.not_settled_once(next_call_), std::vector<int>{});
}

TEST_F(DispatchTest, BrokenArgumentTextIsRefusedWithTheFrameText) {
  // Balanced brackets 200 arrays deep, next to a text that breaks off and one with an invalid
  // escape.
  std::string deep = R"({"hash": )" + std::string(200, '[') + std::string(200, ']') + "}";
  for (const std::string& args : {std::string(R"({"hash": )"), std::string(R"({"hash": "\x"})"), deep}) {
    Answer got = call("get_conversation", args);
    EXPECT_FALSE(got.resolved);
    // Compares only the fixed start of the message; the reason that follows differs between the
    // three texts.
    EXPECT_TRUE(got.json.starts_with(R"("invalid args `hash` for command `get_conversation`: )")) << got.json;
  }
  // None of the three texts may get as far as the body.
  EXPECT_EQ(calls_.bodies("get_conversation"), 0);
}

TEST_F(DispatchTest, TheProgramsCommandModulesAreServedOnce) {
  // The program's own dispatcher, without this file's test bodies.
  runtime::RuntimeStateOptions options;
  options.data_dir = dir_.path();
  options.db = pool_;
  options.executor = runtime_.executor();
  options.blocking = &runtime_.blocking_pool();
  // Replaces the fixture's dispatcher, whose slots for names such as mark_read are already taken
  // by test bodies and would make the modules' own registration fail.
  dispatcher_ = std::make_unique<Dispatcher>(runtime_, CommandContext{runtime::create_runtime_state(options)});
  ASSERT_TRUE(add_command_modules(*dispatcher_).has_value());
  bool handled = false;
  // The modules share the fixture's new database, which has its schema but no rows, hence the
  // empty lists here and below.
  const Answer contacts = call("api_contacts", "{}", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(contacts, ok("[]"));
  for (const char* name : {"api_blocked_contacts", "api_get_peers_snapshot", "api_search_messages"}) {
    EXPECT_EQ(call(name, "{}", &handled), ok("[]")) << name;
    EXPECT_TRUE(handled);
  }
  // The setup, status and identity commands on a fresh folder.
  for (const auto& [name, args, want] : std::vector<std::tuple<std::string, std::string, Answer>>{
           {"api_version", "{}", ok(R"({"name":"Corvanta","version":"1.0.25"})")},
           {"api_setup_status", "{}", ok(R"({"needs_setup":true})")},
           {"api_list_identities", "{}", ok("[]")},
           {"api_identity", "{}", ok(R"({"display_name":"","exists":false,"hash":null,"is_hardware":false,)"
                                     R"("lxmf_destination":null,"nickname":"","status":""})")},
           {"api_startup_progress", "{}", ok(R"({"hw_locked":null,"hw_locked_kind":null,"stage":"checking"})")},
           {"dismiss_alert", R"({"index": 0})", refused(R"({"code":"bad_request","message":"index out of range"})")},
           {"api_set_foreground", R"({"args": {}})", ok(R"({"foreground":true})")},
           {"set_propagation_mode", R"({"mode": "Auto"})",
            refused(R"({"code":"bad_request","message":"mode must be off | auto | manual"})")},
           {"api_setup_complete", R"({"args": ["a", "b"]})",
            refused(R"("invalid args `args` for command `api_setup_complete`: invalid length 2, expected struct SetupCompleteArgs with 1 elements")")},
           {"api_app_settings", "{}",
            ok(R"({"announce_corvanta_usage":true,"auto_announce_interval":1800,"developer_mode":false,)"
               R"("hardware_session_timeout":0,"peers_sort":"last_seen","window_decorations":"auto"})")},
           {"api_notification_settings", "{}", ok(R"({"enabled":true,"ios_stubbed":false})")},
           {"set_peers_sort", R"({"sort": "size"})",
            refused(R"({"code":"bad_request","message":"peers sort must be name | hops | last_seen"})")},
           {"api_database_stats", "{}", ok(R"({"connection_history":0,"contacts":0,"messages":0})")},
           {"api_unread_count", "{}", ok(R"({"ble_peer_count":0,"count":0,"foreground":true,"senders":[]})")},
           {"restore_seed_identity", R"({"args": {"phrase": "one two"}})",
            refused(std::string(R"({"code":"bad_request","message":"Invalid recovery phrase )") + "\u2014" +
                    R"( expected 12 valid BIP-39 words"})")},
           {"voice_status", "{}", ok(R"({"enabled":true,"microphone_muted":false,"running":false})")},
           {"voice_hangup", "{}", ok(R"({"ok":true,"running":false})")},
           {"get_available_games", "{}", ok("[]")},
           {"delete_game_session", R"({"sessionId": " "})",
            refused(R"({"code":"bad_request","message":"session_id required"})")},
       }) {
    // The rows run in order against one shared state, so a row that changes a setting can affect
    // the answers of those after it. Refused requests count as handled here as well, since their
    // commands exist and were started.
    EXPECT_EQ(call(name, args, &handled), want) << name;
    EXPECT_TRUE(handled) << name;
  }
  // All slots filled by the first pass are still taken, so the second one ends at its first
  // repeated name.
  EXPECT_FALSE(add_command_modules(*dispatcher_).has_value()) << "a second registration is refused";
}

TEST_F(DispatchTest, PlainCommandAnswersBeforeInvokeReturns) {
  ASSERT_TRUE(dispatcher_->invoke_handler("open_external_url", R"({"url": "x"})", calls_.responder(99)));
  // Must stay a check without waiting: wait() would also accept an answer that arrived after
  // invoke_handler had returned.
  EXPECT_TRUE(calls_.answered(99));
}

TEST_F(DispatchTest, PanickedDatabaseStepAnswersInternalErrorAndTheNextCallWorks) {
  // The exception is thrown on the blocking pool, inside the database step, and the message names
  // that step rather than the whole task.
  EXPECT_EQ(call("mark_read", R"({"hash": "throw"})"),
            refused(R"({"code":"internal_error","message":"mark_read db task panicked"})"));
  // A normal write afterwards shows that the failed step did not leave the pool or the database
  // unusable.
  EXPECT_EQ(call("mark_read", R"({"hash": "p"})"), ok(R"({"marked":"p","written":true})"));
}

TEST_F(DispatchTest, BodyThatThrowsIsSettledAsInternalErrorOnEitherPath) {
  // Together with api_files this covers both routes through invoke_handler: one body throws inside
  // a spawned task, the other on the calling thread within run_now.
  ASSERT_TRUE(dispatcher_
                  ->add(commands::plain_command(
                      "save_image_to_photos",
                      [](const CommandContext&) -> Json { throw std::runtime_error("body failed"); }))
                  .has_value());
  EXPECT_EQ(call("api_files", "{}"), refused(R"({"code":"internal_error","message":"api_files task panicked"})"));
  // The exception has to be turned into an answer before it leaves invoke_handler; if it escaped,
  // it would end this test instead of settling the call.
  EXPECT_EQ(call("save_image_to_photos", "{}"),
            refused(R"({"code":"internal_error","message":"save_image_to_photos task panicked"})"));
  EXPECT_EQ(call("mark_read", R"({"hash": "p"})"), ok(R"({"marked":"p","written":true})"));
}

TEST_F(DispatchTest, CallWaitingOnALockedDatabaseDoesNotHoldUpTheNext) {
  auto holder = pool_->get();
  ASSERT_TRUE(holder.has_value());
  // An immediate transaction takes SQLite's write lock at once, so the UPDATE of mark_read has to
  // wait until the commit below.
  auto transaction = db::Transaction::begin(**holder, db::Transaction::Mode::Immediate);
  ASSERT_TRUE(transaction.has_value());

  ASSERT_TRUE(dispatcher_->invoke_handler("mark_read", R"({"hash": "slow"})", calls_.responder(1000)));
  // Makes sure a blocking thread has picked up the slow call before the fast one is sent;
  // otherwise the fast call might simply have been served first.
  ASSERT_TRUE(calls_.wait_write_started());
  EXPECT_EQ(call("get_conversation", R"({"hash": "fast"})"), ok(R"("fast")"));
  // Not a matter of timing luck: the write cannot succeed while this test holds the lock, so an
  // answer here would mean that it had failed or had not waited.
  EXPECT_FALSE(calls_.answered(1000));

  // Releases the lock, after which the waiting UPDATE can finish.
  ASSERT_TRUE(transaction->commit().has_value());
  // Both sides are compared as optionals, so a call that is never answered fails here as nullopt
  // after kLimit.
  EXPECT_EQ(calls_.wait(1000), ok(R"({"marked":"slow","written":true})"));
}

}  // namespace
}  // namespace corvanta::app
