#pragma once
// The fixed table of the interface's 171 commands and the dispatcher that starts them.
//
//   Dispatcher dispatcher(shell_runtime, {.state = state});
//   for (auto& wrapper : contact_commands()) check(dispatcher.add(std::move(wrapper)));
//   dispatcher.invoke_handler("mark_read", R"({"hash": "ab..."})", std::move(responder));
//
// A table name with no wrapper registered yet answers like an unknown name, so each command
// module only adds its wrappers.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-commands/command_frame.hpp"

namespace base {
class Runtime;
}

namespace corvanta::app {

inline constexpr size_t kCommandCount = 171;
inline constexpr size_t kShortestCommandName = 9;
inline constexpr size_t kLongestCommandName = 36;

// Every command name, grouped by subsystem.
extern const std::array<std::string_view, kCommandCount> kCommandNames;

// The index of `name` in kCommandNames: an exact, case-sensitive match; allocates nothing.
std::optional<size_t> find_command(std::string_view name);

class Dispatcher {
 public:
  // `runtime` runs the task commands and outlives the dispatcher's calls.
  Dispatcher(base::Runtime& runtime, commands::CommandContext context);

  // Registers a command's wrapper at start-up; fails for a name outside the table, one
  // registered before, or a wrapper of the wrong kind (only `open_external_url` and
  // `save_image_to_photos` are plain).
  std::expected<void, std::string> add(commands::CommandWrapper wrapper);

  // Starts the named command and returns true: a plain command has answered on this thread by
  // then, any other runs as a task that answers later. An unknown name, or one without a
  // wrapper, is rejected with "Command <name> not found" and gives false; the shell must not
  // settle the call again.
  bool invoke_handler(std::string_view name, std::string args, commands::Responder responder);

 private:
  base::Runtime& runtime_;
  const commands::CommandContext context_;
  // Filled at start-up, read-only afterwards.
  std::array<std::shared_ptr<const commands::CommandWrapper>, kCommandCount> wrappers_;
};

}  // namespace corvanta::app
