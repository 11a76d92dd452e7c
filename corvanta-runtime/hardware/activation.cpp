/*
 * Derives the LXMF delivery address, makes the identity's folder, writes its row, marks it active
 * and reads the active row back before reporting success. The folder comes first, so a failure
 * there leaves the database untouched. Later failures undo nothing: folder and row stay.
 */
#include "corvanta-runtime/hardware/activation.hpp"

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/hardware/provisioning.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "rns-identity/destination.hpp"

namespace corvanta::runtime {

// Both hash forms must name the same identity: hash_hex keys the folder and the row, hash yields
// the address, and they are not compared here.
std::expected<std::string, std::string> activate_hardware_identity(const std::filesystem::path& app_dir,
                                                                   db::DbPool& pool, std::string_view hash_hex,
                                                                   const base::Hash16& hash,
                                                                   std::string_view nickname) {
  const std::string lxmf_hash = base::to_hex(rns::identity::destination_hash("lxmf.delivery", hash));
  const auto folder = identities_folder(app_dir) / std::string(hash_hex) / "lxmf";
  if (auto created = base::create_private_directories(folder); !created)
    return std::unexpected("identity dir: " + created.error().message());
  const std::string display_name = nickname.empty() ? default_identity_display_name(lxmf_hash) : std::string(nickname);
  db::upsert_identity(pool, hash_hex, lxmf_hash, nickname, display_name);
  if (auto activated = db::set_active_identity(pool, hash_hex); !activated)
    return std::unexpected("activate: " + activated.error());
  auto active = db::get_active_identity(pool);
  // Points into active, which must outlive it. Null when there is no active row or it has no hash.
  const nlohmann::json* found =
      active && active->is_object() && active->contains("hash") ? &(*active)["hash"] : nullptr;
  if (!found || !found->is_string()) return std::unexpected(std::string("activate: active identity did not persist"));
  if (found->get<std::string>() != hash_hex) {
    return std::unexpected("activate: active identity did not persist (expected " + std::string(hash_hex) + ", got " +
                           found->get<std::string>() + ")");
  }
  return lxmf_hash;
}

}  // namespace corvanta::runtime
