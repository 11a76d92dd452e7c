// One messenger runtime in a process of its own, for tests that need two runtimes apart:
//
//   tool_runtime_node --data-dir DIR --config DIR
//
// Starts the runtime for the data directory's active identity (the Reticulum configuration
// from --config), prints every event as one JSON line {"event": ..., "payload": ..., "mono_us": ...}
// on standard output, and reads one command per line on standard input:
//   quit                       stops the runtime and exits
//   send DEST_HEX TEXT         queues TEXT for the destination, Direct, as the send commands
//                              queue a message (the tick task woken at once), and prints
//                              {"command": "send", "id": ..., "mono_us": ...} ("id" null when
//                              nothing was queued)
//   game DEST APP SESSION COMMAND JSON
//                              one game action as the game commands send it: the game's
//                              session snapshot, the action dispatched into an envelope, the
//                              game fields queued for DEST (Direct), the session row written,
//                              or the snapshot put back when nothing was queued; prints
//                              {"command": "game", "id": ..., "text": ..., "session": ...}
//                              ("id" null when nothing was queued, "session" the game's view,
//                              "payload" the queued LXMF payload in hexadecimal)
//   forge DEST APP SESSION COMMAND JSON
//                              the same envelope built from JSON as the payload without asking
//                              the game (a peer that does not check its own moves); prints
//                              {"command": "forge", "id": ...}
// "mono_us" is the monotonic clock in microseconds when the line was printed, so that tests
// and benchmarks can time what they see; the lines are printed in its order.
// SIGTERM, SIGINT and the end of standard input stop it as "quit" does.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "corvanta-commands/commands/messaging/send_sequence.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/events.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-runtime/lxmf/game_send.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/router.hpp"
#include "kibu/envelope/json.hpp"
#include "kibu/random.hpp"
#include "kibu/router/router.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage = "usage: tool_runtime_node --data-dir DIR --config DIR\n";

// Every event as one line; the lines of concurrent emitters never interleave.
class PrintingEmitter final : public corvanta::runtime::EventEmitter {
 public:
  void emit(std::string_view event, nlohmann::json payload) override {
    print(nlohmann::json{{"event", std::string(event)}, {"payload", std::move(payload)}});
  }
  // Stamped under the lock, so the stamps rise line by line.
  void print(nlohmann::json line) {
    std::lock_guard lock(mutex_);
    const auto since_boot = base::system_clock().now_mono().time_since_epoch();
    line["mono_us"] = std::chrono::duration_cast<std::chrono::microseconds>(since_boot).count();
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class SilentNotifier final : public corvanta::runtime::DesktopNotifier {
 public:
  void show(const corvanta::runtime::DesktopNotification&) override {}
};

struct Arguments {
  fs::path data_dir;
  fs::path config_dir;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--data-dir") {
      args.data_dir = argv[i + 1];
    } else if (flag == "--config") {
      args.config_dir = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || args.data_dir.empty() || args.config_dir.empty()) return std::nullopt;
  return args;
}

// "DEST_HEX TEXT" queued Direct by the send commands' own queue step, then noted as they note
// it, which wakes the tick task. Runs on the reader thread, which may block.
nlohmann::json send_text(corvanta::runtime::RuntimeState& state, const std::shared_ptr<corvanta::db::DbPool>& pool,
                         std::string_view args) {
  const auto space = args.find(' ');
  corvanta::runtime::OutboundLxmfRequest request;
  request.destination = std::string(args.substr(0, space));
  request.content = space == std::string_view::npos ? "" : std::string(args.substr(space + 1));
  request.db = pool;
  request.method = corvanta::runtime::kMethodDirect;
  request.requested_method = corvanta::runtime::kMethodDirect;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (state.lxmf.value) request.identity_id = state.lxmf.value->identity_hash_hex;
  }
  auto id = corvanta::commands::queue_send_on(state.lxmf, *state.clock, std::move(request), false);
  if (id) corvanta::commands::note_queued_send(state, *id, std::nullopt);
  return nlohmann::json{{"command", "send"}, {"id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)}};
}

// The row the game commands write after a sent action: the game's session, the destination as
// its contact, read by the user.
void save_session_row(corvanta::db::DbPool& pool, const kibu::JsonMap& view, const std::string& dest) {
  auto session = kibu::session_from_json(view);
  if (!session || session->session_id.empty()) return;
  corvanta::db::upsert_app_session(pool, {.session_id = session->session_id,
                                          .identity_id = session->identity_id,
                                          .app_id = session->app_id,
                                          .app_version = session->app_version,
                                          .contact_hash = dest,
                                          .initiator = session->initiator,
                                          .status = session->status,
                                          .metadata = session->metadata,
                                          .unread = 0,
                                          .created_at = session->created_at,
                                          .updated_at = session->updated_at,
                                          .last_action_at = session->last_action_at});
}

struct GameLine {
  std::string dest, app, sid, command;
  nlohmann::json payload;
};

GameLine parse_game_line(std::string_view args) {
  std::string words[4];
  for (auto& word : words) {
    const auto space = args.find(' ');
    word = std::string(args.substr(0, space));
    args = space == std::string_view::npos ? std::string_view() : args.substr(space + 1);
  }
  return {words[0], words[1], words[2], words[3], nlohmann::json::parse(args, nullptr, false)};
}

nlohmann::json forge_game_action(corvanta::runtime::RuntimeState& state, std::string_view args) {
  const GameLine g = parse_game_line(args);
  const auto nonce = kibu::random_nonce();
  const kibu::GameEnvelope envelope{{"a", kibu::Value(g.app + ".1")},
                                    {"c", kibu::Value(g.command)},
                                    {"s", kibu::Value(g.sid)},
                                    {"p", kibu::encode_string_map(kibu::json_to_string_map(g.payload))},
                                    {"n", kibu::Value(kibu::Binary{base::ByteVec(nonce.begin(), nonce.end())})}};
  auto id = corvanta::runtime::send_message_with_kibu_fields(state.lxmf, g.dest, "", kibu::build_game_fields(envelope),
                                                             nullptr, corvanta::runtime::kMethodDirect);
  if (id) state.tick_wakeup.notify_one();
  return nlohmann::json{{"command", "forge"}, {"id", id ? nlohmann::json(*id) : nlohmann::json(nullptr)}};
}

// "DEST APP SESSION COMMAND JSON"; runs on the reader thread, which may block.
nlohmann::json send_game_action(corvanta::runtime::RuntimeState& state,
                                const std::shared_ptr<corvanta::db::DbPool>& pool, std::string_view args) {
  const GameLine g = parse_game_line(args);
  const auto& [dest, app, sid, command, json] = g;
  nlohmann::json line{{"command", "game"}, {"id", nullptr}};
  std::string my;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (state.lxmf.value) my = base::to_hex(state.lxmf.value->delivery_destination_hash);
  }
  auto& router = *state.game_router;
  auto snapshot = router.snapshot_before_outgoing(app, sid, my);
  auto dispatched = router.dispatch_outgoing(app, sid, command, kibu::json_to_string_map(json), my);
  if (!dispatched) {
    line["error"] = dispatched.error().message();
    return line;
  }
  line["text"] = dispatched->text;
  const auto* payload = dispatched->envelope.at("p").get_if<kibu::ValueMap>();
  std::optional<std::string> id;
  if (command != "move" || (payload && !payload->empty())) {
    id = corvanta::runtime::send_message_with_kibu_fields(state.lxmf, dest, dispatched->text,
                                                          kibu::build_game_fields(dispatched->envelope), pool.get(),
                                                          corvanta::runtime::kMethodDirect);
  }
  if (id) {
    // The payload as it goes on the wire (fields included), for readers of the test's own.
    {
      std::lock_guard lock(state.lxmf.mutex);
      if (state.lxmf.value) {
        for (const auto& queued : state.lxmf.value->router.pending_outbound) {
          if (!queued.hash || base::to_hex(*queued.hash) != *id) continue;
          if (auto packed = lxmf::pack_lxmf_payload(queued)) line["payload"] = base::to_hex(*packed);
        }
      }
    }
    state.tick_wakeup.notify_one();
    line["id"] = *id;
  } else {
    (void)router.rollback_outgoing(app, sid, my, std::move(snapshot));
  }
  auto view = router.session_metadata(app, sid, my).value_or(kibu::JsonMap{});
  if (id) save_session_row(*pool, view, dest);
  line["session"] = std::move(view);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  base::log::load_env_levels();
  // The runtime reads its Reticulum configuration directory from here.
  ::setenv("CORVANTA_RNS_CONFIG_DIR", args->config_dir.c_str(), 1);

  auto pool = corvanta::db::open_database(args->data_dir);
  if (!pool) {
    std::fprintf(stderr, "database: %s\n", pool.error().c_str());
    return 1;
  }
  if (auto ready = corvanta::db::init_schema(**pool); !ready) {
    std::fprintf(stderr, "database schema: %s\n", ready.error().message.c_str());
    return 1;
  }

  base::Runtime runtime;
  corvanta::runtime::RuntimeStateOptions options;
  options.data_dir = args->data_dir;
  options.db = *pool;
  auto printer = std::make_shared<PrintingEmitter>();
  options.emitter = printer;
  options.notifier = std::make_shared<SilentNotifier>();
  options.executor = runtime.executor();
  options.blocking = &runtime.blocking_pool();
  auto state = corvanta::runtime::create_runtime_state(std::move(options));
  state->game_router->register_app(std::make_shared<kibu::tictactoe::TicTacToe>(state->clock));

  // Stops once, whichever asks first: a signal, "quit" or the end of standard input.
  std::promise<void> stopped;
  std::atomic<bool> stopping{false};
  auto stop = [&] {
    if (stopping.exchange(true)) return;
    runtime.spawn(
        [&stopped, state]() -> asio::awaitable<void> {
          co_await corvanta::runtime::shutdown_runtime(state);
          stopped.set_value();
        },
        "runtime stop");
  };
  // A stop asked for during the start waits for its end.
  std::atomic<bool> start_done{false};
  std::atomic<bool> stop_requested{false};
  auto request_stop = [&] {
    stop_requested = true;
    if (start_done) stop();
  };
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& error, int) {
    if (!error) request_stop();
  });
  runtime.start();

  std::promise<void> started;
  runtime.spawn(
      [&started, state, dir = args->data_dir]() -> asio::awaitable<void> {
        co_await corvanta::runtime::start_runtime(dir, state);
        started.set_value();
      },
      "runtime start");
  started.get_future().wait();
  start_done = true;
  if (stop_requested) stop();

  // The reader thread is left blocked in its read at exit: standard input has no portable
  // way to be woken.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line.starts_with("forge ")) {
        printer->print(forge_game_action(*state, line.substr(6)));
        continue;
      }
      if (line.starts_with("game ")) {
        printer->print(send_game_action(*state, *pool, line.substr(5)));
        continue;
      }
      if (line.starts_with("send ")) {
        printer->print(send_text(*state, *pool, line.substr(5)));
        continue;
      }
      std::fprintf(stderr, "unknown command: %s\n", line.c_str());
    }
    asio::post(runtime.context(), stop);
  });
  reader.detach();

  stopped.get_future().wait();
  signals.cancel();
  runtime.stop();
  if (!runtime.join_for(std::chrono::seconds(5))) std::fputs("tasks still running at exit were dropped\n", stderr);
  state.reset();
  std::_Exit(0);
}
