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
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/runtime.hpp"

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
