// corvanta-node: one Reticulum node from a configuration directory, logging to the console,
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <asio/signal_set.hpp>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "lxmf-core/stamp.hpp"
#include "node/core_database.hpp"
#include "node/test_destination.hpp"
#include "rns-runtime/discovery/tasks.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/transport_client.hpp"

namespace {

constexpr std::string_view kNodeLogTarget = "corvanta_node";
constexpr auto kTaskDrainLimit = std::chrono::seconds(2);

constexpr std::string_view kUsage =
    "Usage: corvanta-node [--config DIR] [--data-dir DIR]\n"
    "\n"
    "Runs a Reticulum node from the configuration directory DIR (by default /etc/Tarnwick,\n"
    "~/.config/Tarnwick or ~/.Tarnwick, whichever holds a config file first) until SIGINT or\n"
    "SIGTERM. SPDLOG_LEVEL sets the log level (for example \"debug\").\n"
    "\n"
    "Options:\n"
    "  --config DIR         the configuration directory\n"
    "  --data-dir DIR       open the messenger database under DIR/.corvanta at start and bring\n"
    "                       it to the current schema (default: $CORVANTA_DATA_DIR when set)\n"
    "  --help               this text\n"
    "\n"
    "Test options:\n"
    "  --announce NAME      announce a destination named NAME at start, when a path to it is\n"
    "                       requested and when the path of --request-path is found\n"
    "  --request-path HEX   ask for the path to a destination hash until it is known\n"
    "  (with either, every announce the node hears is logged)\n";

struct Arguments {
  std::optional<std::string> config_dir;
  std::optional<std::string> data_dir;
  corvanta::node::TestDestinationOptions test;
  bool help = false;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--config" && has_value) {
      out.config_dir = argv[++i];
    } else if (arg == "--data-dir" && has_value) {
      out.data_dir = argv[++i];
    } else if (arg == "--announce" && has_value) {
      out.test.announce_name = argv[++i];
    } else if (arg == "--request-path" && has_value) {
      auto bytes = base::from_hex(argv[++i]);
      if (!bytes || bytes->size() != 16) return std::nullopt;
      base::Hash16 hash{};
      std::copy(bytes->begin(), bytes->end(), hash.begin());
      out.test.wanted_path = hash;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

using StartResult = std::expected<rns::runtime::ReticulumInstance, rns::runtime::ReticulumError>;

rns::runtime::InstanceEnvironment instance_environment(base::Runtime& runtime) {
  return {.executor = runtime.executor(), .blocking_pool = runtime.blocking_pool()};
}

StartResult start_instance(base::Runtime& runtime, const Arguments& args) {
  std::promise<StartResult> result;
  auto started = result.get_future();
  const rns::runtime::InstanceEnvironment env = instance_environment(runtime);
  std::optional<std::filesystem::path> config_dir;
  if (args.config_dir) config_dir = *args.config_dir;
  runtime.spawn(
      [&result, env, config_dir, shutdown = runtime.shutdown_signal()]() -> asio::awaitable<void> {
        auto instance = co_await rns::runtime::start_reticulum_instance(
            env, config_dir, std::nullopt, shutdown, std::make_shared<std::atomic<bool>>(true));
        result.set_value(std::move(instance));
      },
      "instance start");
  return started.get();
}

// Ends the interfaces once the transport has saved and stopped.
void stop_instance(base::Runtime& runtime, const rns::runtime::ReticulumInstance& instance) {
  std::promise<void> stopped;
  runtime.spawn(
      [&stopped, &instance]() -> asio::awaitable<void> {
        co_await rns::runtime::stop_reticulum_instance(instance);
        stopped.set_value();
      },
      "instance stop");
  stopped.get_future().wait();
}

void stop_runtime(base::Runtime& runtime) {
  runtime.stop();
  if (!runtime.join_for(kTaskDrainLimit)) BASE_LOG(warn, kNodeLogTarget, "tasks still running at exit were dropped");
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_arguments(argc, argv);
  if (!args || args->help) {
    std::fputs(kUsage.data(), args ? stdout : stderr);
    return args ? 0 : 2;
  }
  base::log::load_env_levels();

  base::Runtime runtime;
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([shutdown = runtime.shutdown_signal()](const asio::error_code& error, int) {
    if (!error) rns::runtime::trigger_shutdown(shutdown);
  });
  runtime.start();

  // The database comes first: nothing else may touch it before its schema is current.
  std::shared_ptr<corvanta::db::DbPool> database;
  if (auto data_dir = corvanta::node::data_directory(args->data_dir)) {
    auto opened = corvanta::node::open_core_database(runtime, *data_dir);
    if (!opened) {
      std::fprintf(stderr, "Failed to start Corvanta core: %s\n", opened.error().c_str());
      signals.cancel();
      stop_runtime(runtime);
      return 1;
    }
    database = std::move(*opened);
  }

  auto started = start_instance(runtime, *args);
  if (!started) {
    BASE_LOG(error, kNodeLogTarget, "failed to start Reticulum instance", {"error", started.error().text()});
    signals.cancel();
    stop_runtime(runtime);
    return 1;
  }
  const rns::runtime::ReticulumInstance instance = std::move(*started);
  BASE_LOG(info, kNodeLogTarget, "Reticulum instance started", {"mode", rns::runtime::instance_mode_name(instance.mode)},
           {"config_dir", instance.config_dir.string()});
  // Until the messenger runtime exists, this program is the one that runs interface discovery.
  auto stamps = std::make_shared<lxmf::NetworkStamper>(0);
  runtime.spawn(rns::runtime::run_interface_discovery(instance, instance_environment(runtime), std::move(stamps)),
                "interface discovery");
  if (args->test.announce_name || args->test.wanted_path) {
    runtime.spawn(corvanta::node::run_test_destination(rns::transport::TransportClient(instance.inbox), args->test,
                                                       instance.shutdown),
                  "test destination");
  }

  while (!instance.transport_task.wait_for(std::chrono::seconds(1))) {
  }
  BASE_LOG(info, kNodeLogTarget, "Reticulum instance stopped");
  signals.cancel();
  stop_instance(runtime, instance);
  stop_runtime(runtime);
  return 0;
}
