#include "tests/harness/loopback_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/file.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"

namespace corvanta::harness {

namespace fs = std::filesystem;

LoopbackRuntime::LoopbackRuntime(const std::string& interface_text, std::map<std::string, std::string> settings)
    : fx(std::make_unique<RuntimeFixture>(RuntimeFixtureOptions{.settings = std::move(settings)})),
      delivery(rns::identity::destination_hash("lxmf.delivery", identity.hash())) {
  const fs::path app = fx->data_dir() / ".corvanta";
  fs::create_directories(app / "reticulum");
  const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + interface_text;
  EXPECT_TRUE(base::write_private_file(app / "reticulum" / "config", base::as_span(config)));
  fs::create_directories(app / "identities" / hash());
  EXPECT_TRUE(rns::identity::save_identity_file(identity, app / "identities" / hash() / "identity"));
  fx->activate_identity(hash(), delivery_hex());
}

std::string LoopbackRuntime::hash() const { return base::to_hex(identity.hash()); }

std::string LoopbackRuntime::delivery_hex() const { return base::to_hex(delivery); }

bool run_both_until(RuntimeFixture& a, RuntimeFixture& b, const std::function<bool()>& done,
                    std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!a.run_until(done, std::chrono::milliseconds(5))) a.advance(std::chrono::milliseconds(20));
    if (!b.run_until(done, std::chrono::milliseconds(5))) b.advance(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvanta::harness
