#pragma once
// What the test tools that run a node on a runtime of their own share: a step run to its end
// from the main thread, and the start of the node from a configuration directory.

#include <atomic>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "rns-runtime/reticulum.hpp"

namespace corvanta::harness {

// Runs `task()` on `runtime` and waits for its value; never call it from a runtime thread.
template <typename T, typename Task>
T run_on(base::Runtime& runtime, Task task) {
  std::promise<T> result;
  auto future = result.get_future();
  runtime.spawn(
      [&result, task = std::move(task)]() mutable -> asio::awaitable<void> { result.set_value(co_await task()); },
      "tool step");
  return future.get();
}

using ToolInstance = std::expected<rns::runtime::ReticulumInstance, rns::runtime::ReticulumError>;

// The node of the configuration in `config_dir`, in the foreground, on `runtime`.
inline ToolInstance start_tool_instance(base::Runtime& runtime, const std::filesystem::path& config_dir) {
  rns::runtime::InstanceEnvironment env{.executor = runtime.executor(), .blocking_pool = runtime.blocking_pool()};
  return run_on<ToolInstance>(runtime, [env, config_dir, shutdown = runtime.shutdown_signal()] {
    return rns::runtime::start_reticulum_instance(env, config_dir, std::nullopt, shutdown,
                                                  std::make_shared<std::atomic<bool>>(true));
  });
}

}  // namespace corvanta::harness
