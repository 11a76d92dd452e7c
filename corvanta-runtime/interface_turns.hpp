#pragma once
// Turns for the background work of interface commands. Each piece of work names the interfaces
// it touches; it starts once every piece queued earlier for any of those names has ended, so that
// an edit's restart and a removal right after it never interleave (a restart that fails after the
// removal would otherwise put the removed section back). Work on other names runs alongside.
//
//   state.interface_turns.run(state.executor, {"Radio"}, remove_task(...), "remove_lora");

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace corvanta::runtime {

class InterfaceTurns {
 public:
  InterfaceTurns();

  // Queues `task` in the order of the calls; `what` names it in the log if it fails. Work that
  // names nothing runs at once.
  void run(const asio::any_io_executor& executor, std::vector<std::string> names, asio::awaitable<void> task,
           const char* what);

  // Work queued or running; for tests.
  size_t pending() const;

 private:
  struct Core;
  // Shared with the running work, which may end after the record that queued it.
  std::shared_ptr<Core> core_;
};

}  // namespace corvanta::runtime
