/*
 * Deletes a stored identity in a fixed order: check the hash, refuse the active identity, collect
 * file names, delete rows, then remove files. The names must be collected first because the
 * message rows that hold them are gone after the next step. Database work goes through run_db_task
 * as closures with their own copies of the hash and pool, and each step starts only if the one
 * before it succeeded. File removal comes last, so a database failure leaves the files in place.
 */
#include "corvanta-commands/commands/identity/deletion.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>
#include <utility>

#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/files_dir.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<nlohmann::json, AppError>;

// Only these names are removed without cascade, in this order, so other entries such as
// "identity.hwid" or a user's own file survive.
constexpr std::array kStateFolders = {"ratchets", "known_identities", "lxmf", "reticulum", "cache", "propagation"};
constexpr std::array kKeyFiles = {"identity", "identity.enc", "identity.seed"};

// The stored attachment and image names of the identity's messages; what cannot be read is
// left out.
std::vector<std::string> stored_file_names(db::DbPool& pool, const std::string& hash) {
  std::vector<std::string> names;
  auto conn = pool.get();
  if (!conn) return names;
  auto stmt = (*conn)->prepare("SELECT attachment_stored_name, image_stored_name FROM messages WHERE identity_id = ?1");
  if (!stmt) return names;
  // Parameters are numbered from 1, while the columns read below are numbered from 0.
  stmt->bind(1, hash);
  for (;;) {
    auto row = stmt->step();
    // A step error ends the loop just like the last row does, and the names gathered so far are
    // kept.
    if (!row || !*row) break;
    for (int column : {0, 1}) {
      // A row with "k_a.bin" and "k_b.png" adds two names; a row with NULL and an empty text adds
      // none.
      auto name = stmt->column_text(column);
      if (name && !name->empty()) names.push_back(std::move(*name));
    }
  }
  return names;
}

std::expected<void, std::string> remove_identity_files(const fs::path& dir, bool cascade) {
  std::error_code ec;
  if (cascade) {
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  for (const char* name : kStateFolders) {
    // Entries already gone are passed over, so a call after a partial failure carries on with what
    // remains.
    if (!identity_entry_exists(dir / name)) continue;
    fs::remove_all(dir / name, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // Key files go after the state folders: if "lxmf" cannot be removed, "identity.enc" is still
  // there.
  for (const char* name : kKeyFiles) {
    if (!identity_entry_exists(dir / name)) continue;
    fs::remove(dir / name, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace

asio::awaitable<Result> api_delete_identity(CommandContext context, std::string hash_hex,
                                            std::optional<bool> cascade_arg) {
  auto state = context.state;
  auto hash = identity_hash_argument(hash_hex);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  const bool cascade = cascade_arg.value_or(false);
  auto reading = runtime::active_identity_hashes_async(state);
  auto active = co_await std::move(reading);
  // Compares the parsed hash, not the caller's text, so a spelling in capitals is refused too.
  if (active && active->identity_hash == *hash)
    co_return std::unexpected(app_error_bad_request("Cannot delete active identity"));

  std::vector<std::string> names;
  if (cascade) {
    auto collect = [pool = state->db, hash = *hash] { return stored_file_names(*pool, hash); };
    auto pending = db::run_db_task(state->blocking, std::move(collect));
    auto collected = co_await std::move(pending);
    if (!collected) co_return std::unexpected(app_error_internal("identity file refs db task panicked"));
    names = std::move(*collected);
  }

  auto remove_rows = [pool = state->db, hash = *hash, cascade] { return db::delete_identity(*pool, hash, cascade); };
  auto pending_rows = db::run_db_task(state->blocking, std::move(remove_rows));
  auto removed = co_await std::move(pending_rows);
  if (!removed) co_return std::unexpected(app_error_internal("delete_identity db task panicked"));
  // The outer result covers the task itself, the inner one the database error whose text is passed
  // on.
  if (!*removed) co_return std::unexpected(app_error_internal("Failed to delete: " + removed->error()));

  if (!names.empty()) remove_stored_attachment_files(runtime::files_dir(state->app_dir), names);
  const fs::path dir = stored_identity_folder(state->app_dir, *hash);
  // A missing folder is not an error, so deleting the same identity twice returns null both times.
  if (identity_entry_exists(dir)) {
    if (auto done = remove_identity_files(dir, cascade); !done)
      co_return std::unexpected(app_error_internal("Failed to remove identity files: " + done.error()));
  }
  co_return nlohmann::json(nullptr);
}

std::vector<CommandWrapper> identity_deletion_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_delete_identity", api_delete_identity, param<std::string>("hashHex"),
                             param<std::optional<bool>>("cascade")));
  return out;
}

}  // namespace corvanta::commands
