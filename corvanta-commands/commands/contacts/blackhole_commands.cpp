/*
 * Reads the transport's blackhole table and runs the two bulk removals, which differ only in the
 * request sent and the key the count is returned under. Both go through `remove_blackholes`, which
 * awaits the transport, announces a change if there was one, and then answers.
 */
#include "corvanta-commands/commands/contacts/blackhole_commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "corvanta-commands/commands/shared/blackholes.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::commands {
namespace {

// Sends a removal request; the count the transport reports, 0 without an answer of that kind.
asio::awaitable<nlohmann::json> remove_blackholes(std::shared_ptr<runtime::RuntimeState> state,
                                                  rns::transport::RpcRequest request, std::string key) {
  auto asked = query_transport(state, std::move(request));
  auto answer = co_await std::move(asked);
  int64_t removed = 0;
  if (answer) {
    // An answer of another kind leaves the count at 0, just as no answer does, so the caller
    // cannot tell a failed request from an empty removal.
    if (const auto* count = std::get_if<rns::transport::response::IntResult>(&*answer)) removed = count->value;
  }
  // Awaited before returning, so listeners hear of the change before the caller gets its count.
  // Removing nothing sends no update.
  if (removed > 0) {
    auto update = emit_blackhole_update(state);
    co_await std::move(update);
  }
  co_return nlohmann::json{{key, removed}};
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, AppError>> get_blackhole(CommandContext context) {
  auto collecting = collect_blackholes(context.state);
  auto entries = co_await std::move(collecting);
  co_return nlohmann::json{{"entries", std::move(entries)}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> clear_system_blackholes(CommandContext context) {
  auto removing = remove_blackholes(context.state, rns::transport::request::ClearSystemBlackholes{}, "cleared");
  co_return co_await std::move(removing);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> purge_unverified_blackholes(CommandContext context) {
  auto removing = remove_blackholes(context.state, rns::transport::request::PurgeUnverifiedBlackholes{}, "purged");
  co_return co_await std::move(removing);
}

}  // namespace corvanta::commands
