#include "tests/harness/runtime_data_dir.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-db/schema/migrations.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"

namespace corvanta::harness {

void prepare_runtime_data_dir(const std::filesystem::path& data_dir, const rns::identity::Identity& identity) {
  const std::string hash = base::to_hex(identity.hash());
  const std::filesystem::path folder = data_dir / ".corvanta" / "identities" / hash;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(rns::identity::save_identity_file(identity, folder / "identity"));
  auto pool = db::open_database(data_dir);
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE(db::init_schema(**pool));
  db::upsert_identity(**pool, hash, base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash())),
                      "Default", "");
  ASSERT_TRUE(db::set_active_identity(**pool, hash));
}

}  // namespace corvanta::harness
