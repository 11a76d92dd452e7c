/*
 * Runs queued coroutines so that those sharing a name go one after another in call order. Each
 * piece gets a rising ticket that joins one line per name, and it starts once it heads all its
 * lines. When a piece ends, its ticket leaves the lines and the work this frees is started. One
 * mutex guards the lines and both ticket maps, while coroutines are spawned and discarded outside
 * it.
 */
#include "corvanta-runtime/interface_turns.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/task.hpp"

namespace corvanta::runtime {

struct InterfaceTurns::Core : std::enable_shared_from_this<Core> {
  struct Entry {
    std::vector<std::string> names;
    std::optional<asio::awaitable<void>> task;
    asio::any_io_executor executor;
    // Held as a bare pointer, so the text must outlive the wait; a string literal does.
    const char* what = "interface task";
  };
  using Ready = std::vector<std::pair<uint64_t, Entry>>;

  // Ends the ticket's turn however the work ended. Work dropped unrun means the executor is
  // going away: what waits behind it is dropped too rather than started on it.
  struct TurnEnd {
    std::shared_ptr<Core> core;
    uint64_t ticket;
    bool ended = false;
    TurnEnd(std::shared_ptr<Core> c, uint64_t t) : core(std::move(c)), ticket(t) {}
    TurnEnd(const TurnEnd&) = delete;
    TurnEnd& operator=(const TurnEnd&) = delete;
    ~TurnEnd() { core->finish(ticket, ended); }
  };

  // The flag is set on a normal return and on an exception, which is passed on. If the suspended
  // frame is destroyed instead, neither path runs and `end` reports the turn as not ended.
  static asio::awaitable<void> take_turn(std::shared_ptr<Core> core, uint64_t ticket, asio::awaitable<void> task) {
    TurnEnd end(std::move(core), ticket);
    try {
      co_await std::move(task);
    } catch (...) {
      end.ended = true;
      throw;
    }
    end.ended = true;
  }

  // Needs the mutex held. A running ticket stays at the front of its lines until finish(), which
  // is what holds back later ones. With lines Old: 0, 2 and New: 1, 2, ticket 2 becomes ready only
  // when 0 and 1 are both gone. Empty names pass the test at once.
  Ready take_ready_locked() {
    Ready ready;
    for (auto it = waiting.begin(); it != waiting.end();) {
      const bool first_everywhere = std::ranges::all_of(it->second.names, [&](const std::string& name) {
        const auto line = lines.find(name);
        return line != lines.end() && !line->second.empty() && line->second.front() == it->first;
      });
      if (!first_everywhere) {
        ++it;
        continue;
      }
      ready.emplace_back(it->first, std::move(it->second));
      it = waiting.erase(it);
    }
    return ready;
  }

  // Call with the mutex released, because work that ends takes it again in finish().
  void start(Ready ready) {
    for (auto& [ticket, entry] : ready)
      (void)base::spawn(entry.executor, take_turn(shared_from_this(), ticket, std::move(*entry.task)), entry.what);
  }

  void finish(uint64_t ticket, bool ended) {
    Ready ready;
    // Declared outside the locked block so that the discarded coroutines are destroyed after the
    // mutex is released; their destructors may release objects of the callers.
    std::map<uint64_t, Entry> dropped;
    {
      std::lock_guard lock(mutex);
      const auto names = running.find(ticket);
      if (names == running.end()) return;
      for (const auto& name : names->second) {
        auto line = lines.find(name);
        if (line == lines.end()) continue;
        std::erase(line->second, ticket);
        if (line->second.empty()) lines.erase(line);
      }
      running.erase(names);
      if (ended) {
        ready = take_ready_locked();
        // Recorded before the work is spawned, since finish() ignores a ticket it does not find
        // here.
        for (const auto& [t, entry] : ready) running.emplace(t, entry.names);
      } else {
        // Everything waiting is dropped, whatever its names; tickets still running keep their
        // places.
        dropped.swap(waiting);
        for (auto& [name, line] : lines)
          std::erase_if(line, [&](uint64_t t) { return dropped.contains(t); });
        std::erase_if(lines, [](const auto& line) { return line.second.empty(); });
      }
    }
    start(std::move(ready));
  }

  mutable std::mutex mutex;
  uint64_t next_ticket = 0;
  std::map<uint64_t, Entry> waiting;
  std::map<uint64_t, std::vector<std::string>> running;
  // Tickets stand in rising order, and a line that empties is removed.
  std::map<std::string, std::deque<uint64_t>> lines;
};

InterfaceTurns::InterfaceTurns() : core_(std::make_shared<Core>()) {}

void InterfaceTurns::run(const asio::any_io_executor& executor, std::vector<std::string> names,
                         asio::awaitable<void> task, const char* what) {
  // Sorting brings duplicates together for unique(), so {"Radio", "Radio"} joins one line once.
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  Core::Ready ready;
  {
    std::lock_guard lock(core_->mutex);
    // Numbering and joining all lines under one lock gives every line the same order, so two
    // pieces that share several names cannot end up waiting for each other.
    const uint64_t ticket = core_->next_ticket++;
    for (const auto& name : names) core_->lines[name].push_back(ticket);
    core_->waiting.emplace(ticket, Core::Entry{.names = std::move(names),
                                               .task = std::move(task),
                                               .executor = executor,
                                               .what = what});
    ready = core_->take_ready_locked();
    for (const auto& [t, entry] : ready) core_->running.emplace(t, entry.names);
  }
  core_->start(std::move(ready));
}

size_t InterfaceTurns::pending() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting.size() + core_->running.size();
}

}  // namespace corvanta::runtime
