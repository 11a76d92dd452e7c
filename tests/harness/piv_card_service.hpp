#pragma once
// The real PC/SC service with a simulated PIV key in it: pcscd in a mount namespace of its own
// (its socket in a private folder, so it never meets the machine's pcscd or another test
// process's), vpcd's virtual reader named like a YubiKey, and tests/fakes/piv_card.py on it.
// pcsc-lite reads the socket's path once per process, so a process has one service.
//
//   auto& service = corvanta::harness::piv_card_service();
//   ASSERT_TRUE(service.ready()) << service.failure();
//   service.control({{"op", "factory"}});

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace corvanta::harness {

// The failure() of a machine that refuses private namespaces: a reason to skip, not to fail.
inline constexpr std::string_view kNoNamespaces = "private mount and PID namespaces are not permitted here";

class PivCardService {
 public:
  virtual ~PivCardService() = default;
  // False when the service or the card did not come up (the reason in failure()).
  virtual bool ready() const = 0;
  virtual std::string failure() const = 0;
  // One request to the card's control socket and its answer (see tests/fakes/piv_card.py).
  virtual nlohmann::json control(const nlohmann::json& request) = 0;
  // Waits until PC/SC sees the card in its reader (or sees it gone); false after 20 s.
  virtual bool wait_card(bool present) = 0;
};

// The process's service, started on first use.
PivCardService& piv_card_service();

}  // namespace corvanta::harness
