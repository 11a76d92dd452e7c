/*
 * Puts on disk what a runtime node needs before its first start: an identity file, a database with
 * that identity active and, for the tool, a config folder. prepare_runtime_tool_dirs builds on
 * prepare_runtime_data_dir and turns the folders into command-line arguments. The first step found
 * to fail ends the work with a text that names it, and what earlier steps wrote stays on disk.
 */
#include "tests/harness/runtime_data_dir.hpp"

#include <system_error>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"

namespace corvanta::harness {

std::expected<void, std::string> prepare_runtime_data_dir(const std::filesystem::path& data_dir,
                                                          const rns::identity::Identity& identity) {
  const std::string hash = base::to_hex(identity.hash());
  const std::filesystem::path folder = data_dir / ".corvanta" / "identities" / hash;
  std::error_code made;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(folder, made);
  if (made) return std::unexpected("identity folder: " + made.message());
  if (!rns::identity::save_identity_file(identity, folder / "identity")) return std::unexpected("identity file not written");
  auto pool = db::open_database(data_dir);
  if (!pool) return std::unexpected("database: " + pool.error());
  // The tables must exist before the identity row is written, and the row before it is made
  // active.
  if (auto ready = db::init_schema(**pool); !ready) return std::unexpected("schema: " + ready.error().message);
  // The second hash is the identity's "lxmf.delivery" destination, computed from the same identity
  // as the file, so row and file agree.
  db::upsert_identity(**pool, hash, base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash())),
                      "Default", "");
  if (auto active = db::set_active_identity(**pool, hash); !active) return std::unexpected("active identity: " + active.error());
  return {};
}

std::expected<std::vector<std::string>, std::string> prepare_runtime_tool_dirs(const std::filesystem::path& root,
                                                                               const rns::identity::Identity& identity,
                                                                               std::string_view config) {
  if (auto made = prepare_runtime_data_dir(root / "data", identity); !made) return std::unexpected(made.error());
  std::error_code made;
  std::filesystem::create_directories(root / "config", made);
  if (made) return std::unexpected("config folder: " + made.message());
  if (!base::write_private_file(root / "config" / "config", base::as_span(config))) {
    return std::unexpected("config file not written");
  }
  // Each flag is followed by its value; --config names the folder, not the file inside it.
  return std::vector<std::string>{"--data-dir", (root / "data").string(), "--config", (root / "config").string()};
}

}  // namespace corvanta::harness
