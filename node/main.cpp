// corvanta-node: one Reticulum node from a configuration directory, logging to the console,
// until SIGINT or SIGTERM.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/signal_set.hpp>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/memory/allocator.hpp"
#include "base/open_file_limit.hpp"
#include "base/runtime.hpp"
#include "lxmf-core/stamp.hpp"
#include "corvanta-db/schema/core_database.hpp"
#include "node/data_directory.hpp"
#include "node/test_destination.hpp"
#include "rns-runtime/config/directory.hpp"
#include "rns-runtime/discovery/tasks.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/transport_client.hpp"

namespace {

constexpr std::string_view kNodeLogTarget = "corvanta_node";
constexpr auto kTaskDrainLimit = std::chrono::seconds(2);
// Measured with a flood through the node: one worker carries as many packets as two, at half
// the CPU per packet, which two spend on hand-offs between threads and on the allocator's locks.
constexpr size_t kNodeWorkerThreads = 1;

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
    "  --version            the program's version\n"
    "\n"
    "Test options:\n"
    "  --announce NAME      announce a destination named NAME at start, when a path to it is\n"
    "                       requested and when the path of --request-path is found\n"
    "  --request-path HEX   ask for the path to a destination hash until it is known\n"
    "  --announce-on-input  with --announce: announce not at start but at each line \"announce\"\n"
    "                       read from standard input\n"
    "  (with either, every announce the node hears is logged)\n";

struct Arguments {
  std::optional<std::string> config_dir;
  std::optional<std::string> data_dir;
  corvanta::node::TestDestinationOptions test;
  bool help = false;
  bool version = false;
};

// What the option that takes a value expects, for the message when it is missing.
std::optional<std::string_view> value_of_option(std::string_view option) {
  if (option == "--config" || option == "--data-dir") return "a directory";
  if (option == "--announce") return "a name";
  if (option == "--request-path") return "a destination hash";
  return std::nullopt;
}

// The arguments, or one line saying which argument is wrong and why.
std::expected<Arguments, std::string> parse_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (arg == "--version") {
      out.version = true;
      continue;
    }
    if (arg == "--announce-on-input") {
      out.test.announce_on_input = true;
      continue;
    }
    const auto wanted = value_of_option(arg);
    if (!wanted) return std::unexpected("unknown argument: " + std::string(arg));
    if (i + 1 == argc) return std::unexpected(std::string(arg) + " needs " + std::string(*wanted));
    const std::string value = argv[++i];
    if (arg == "--config") {
      out.config_dir = value;
    } else if (arg == "--data-dir") {
      out.data_dir = value;
    } else if (arg == "--announce") {
      out.test.announce_name = value;
    } else {
      auto bytes = base::from_hex(value);
      if (!bytes || bytes->size() != base::Hash16{}.size())
        return std::unexpected(std::string(arg) + " " + value + ": not a destination hash (32 hexadecimal digits)");
      base::Hash16 hash{};
      std::copy(bytes->begin(), bytes->end(), hash.begin());
      out.test.wanted_path = hash;
    }
  }
  return out;
}

using StartResult = std::expected<rns::runtime::ReticulumInstance, rns::runtime::ReticulumError>;

rns::runtime::InstanceEnvironment instance_environment(base::Runtime& runtime) {
  return {.executor = runtime.executor(), .blocking_pool = runtime.blocking_pool()};
}

// An exception escaping the start becomes an error like one of a failed file step.
rns::runtime::ReticulumError start_exception(const std::exception_ptr& error) {
  return {rns::runtime::ReticulumError::Io{base::IoError::other(base::exception_text(error))}};
}

StartResult start_instance(base::Runtime& runtime, const std::filesystem::path& config_dir) {
  // Shared with the task: if its frame were ever dropped unresumed, the broken promise still
  // wakes the caller.
  auto result = std::make_shared<std::promise<StartResult>>();
  auto started = result->get_future();
  const rns::runtime::InstanceEnvironment env = instance_environment(runtime);
  runtime.spawn(
      [result, env, config_dir, shutdown = runtime.shutdown_signal()]() -> asio::awaitable<void> {
        try {
          auto foreground = std::make_shared<std::atomic<bool>>(true);
          auto instance =
              co_await rns::runtime::start_reticulum_instance(env, config_dir, std::nullopt, shutdown, foreground);
          result->set_value(std::move(instance));
        } catch (...) {
          result->set_value(std::unexpected(start_exception(std::current_exception())));
        }
      },
      "instance start");
  try {
    return started.get();
  } catch (const std::future_error&) {
    return std::unexpected(start_exception(std::current_exception()));
  }
}

// The failure of the instance start, with the file or directory it concerns.
void log_start_failure(const rns::runtime::ReticulumError& error, const std::filesystem::path& config_dir) {
  if (std::holds_alternative<rns::runtime::ReticulumError::Config>(error.kind)) {
    BASE_LOG(error, kNodeLogTarget, "failed to start Reticulum instance", {"error", error.text()},
             {"config_file", rns::runtime::instance_paths(config_dir).config_file.string()});
  } else {
    BASE_LOG(error, kNodeLogTarget, "failed to start Reticulum instance", {"error", error.text()},
             {"config_dir", config_dir.string()});
  }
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
  if (!args) {
    std::fprintf(stderr, "corvanta-node: %s\n\n%s", args.error().c_str(), kUsage.data());
    return 2;
  }
  if (args->help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (args->version) {
    std::puts("corvanta-node " CORVANTA_VERSION);
    return 0;
  }
  base::log::load_env_levels();
  base::fix_own_mapping_threshold();
  // Each connection a listener serves is a file descriptor.
  base::raise_open_file_limit();

  base::Runtime runtime(kNodeWorkerThreads);
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([shutdown = runtime.shutdown_signal()](const asio::error_code& error, int) {
    if (!error) rns::runtime::trigger_shutdown(shutdown);
  });
  runtime.start();

  // The database comes first: nothing else may touch it before its schema is current.
  std::shared_ptr<corvanta::db::DbPool> database;
  if (auto data_dir = corvanta::node::data_directory(args->data_dir)) {
    auto opened = corvanta::db::open_core_database(runtime, *data_dir);
    if (!opened) {
      std::fprintf(stderr, "Failed to start Corvanta core: %s (data directory %s)\n", opened.error().c_str(),
                   data_dir->c_str());
      signals.cancel();
      stop_runtime(runtime);
      return 1;
    }
    database = std::move(*opened);
  }

  std::optional<std::filesystem::path> given_config_dir;
  if (args->config_dir) given_config_dir = *args->config_dir;
  const std::filesystem::path config_dir = rns::runtime::select_config_dir(given_config_dir);
  auto started = start_instance(runtime, config_dir);
  if (!started) {
    log_start_failure(started.error(), config_dir);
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

  // The task's end wakes this wait; the timeout only keeps it finite, and must not wake an
  // idle node.
  while (!instance.transport_task.wait_for(std::chrono::hours(24))) {
  }
  BASE_LOG(info, kNodeLogTarget, "Reticulum instance stopped");
  signals.cancel();
  stop_instance(runtime, instance);
  stop_runtime(runtime);
  return 0;
}
