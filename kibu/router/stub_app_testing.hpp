/*
 * Gives each pure virtual method of GameApp a harmless body, mostly an empty result, so that a
 * derived test game overrides just the calls it watches and can still be registered with a router
 * under the id it was built with.
 */
#pragma once
// A game application that does nothing, for tests that need only a few of its operations:
// derive and override those.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kibu/router/app.hpp"

namespace kibu {

class StubGameApp : public GameApp {
 public:
  explicit StubGameApp(std::string id) : id_(std::move(id)) {}
  std::string app_id() const override { return id_; }
  uint32_t app_version() const override { return 1; }
  AppManifest manifest() const override { return {.app_id = id_}; }
  AppOutcome handle_incoming(std::string_view, std::string_view, const TextMap&, std::string_view,
                             std::string_view) override {
    return {};
  }
  OutgoingOutcome handle_outgoing(std::string_view, std::string_view, const TextMap&, std::string_view) override {
    return {};
  }
  ActionVerdict validate_action(std::string_view, std::string_view, const TextMap&, std::string_view) override {
    // A default verdict has `accepted` set to true, so the stub allows every action.
    return {};
  }
  JsonMap session_metadata(std::string_view, std::string_view) const override { return {}; }
  std::string describe_action(std::string_view, const TextMap&) const override { return {}; }
  std::string delivery_method(std::string_view) const override { return "opportunistic"; }
  // With no snapshot here and a restore that does nothing, a rollback through the router succeeds
  // and changes nothing.
  std::optional<GameSession> snapshot_session(std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  void restore_session(std::string_view, std::string_view, std::optional<GameSession>) override {}

 private:
  std::string id_;
};

}  // namespace kibu
