#pragma once
// The interface's network log. One-line events go out as "network_event" through a level
// filter; structured events are kept (the latest 200) and re-emitted as "event". Both do
// nothing while the log is off, which is how every process starts: the switch and the level
// live only in the runtime state.
//
//   emit_network_event(state, "announce", "Announce sent", hash_hex, "detailed");
//   record_event(state, {{"category", "system"}, {"message", text}, {"timestamp", secs}});

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {

// The rank of a level text; texts other than the three known ones rank as "standard".
enum class NetworkLogLevel : int { Essential = 0, Standard = 1, Detailed = 2 };
NetworkLogLevel network_log_level(std::string_view text);

// Emits {"details", "level", "message", "timestamp" (ms since the epoch), "type"} as
// "network_event" when the log is on and `level` passes the configured level.
void emit_network_event(RuntimeState& state, std::string_view type, std::string_view message,
                        std::string_view details, std::string_view level);

// Keeps `event` in the log (dropping the oldest beyond the capacity) and emits it as "event",
// when the log is on.
void record_event(RuntimeState& state, nlohmann::json event);

// The log switch; switching off empties the kept events.
void enable_network_log(RuntimeState& state, bool enabled);
void set_network_log_level(RuntimeState& state, std::string level);

}  // namespace corvanta::runtime
