#pragma once
// Chess between two identities. The player who accepts a challenge tosses for White; each side
// keeps the game as its list of moves and replays the whole game before it accepts a move.
//
//   router.register_app(std::make_shared<kibu::chess::Chess>());

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "kibu/router/app.hpp"
#include "kibu/session/store.hpp"
#include "kibu/session/transitions.hpp"

namespace kibu::chess {

class Chess final : public GameApp {
 public:
  // `coin` gives the 32-bit value whose lowest bit picks White on accept (1: the accepting side).
  explicit Chess(std::shared_ptr<const base::Clock> clock = base::system_clock_ptr(),
                 std::function<uint32_t()> coin = {});

  std::string app_id() const override { return "chess"; }
  uint32_t app_version() const override { return 1; }
  AppManifest manifest() const override;
  AppOutcome handle_incoming(std::string_view session_id, std::string_view command, const TextMap& payload,
                             std::string_view from, std::string_view my) override;
  OutgoingOutcome handle_outgoing(std::string_view session_id, std::string_view command, const TextMap& payload,
                                  std::string_view my) override;
  ActionVerdict validate_action(std::string_view session_id, std::string_view command, const TextMap& payload,
                                std::string_view sender) override;
  JsonMap session_metadata(std::string_view session_id, std::string_view my) const override;
  std::string describe_action(std::string_view command, const TextMap& payload) const override;
  std::string delivery_method(std::string_view command) const override;
  std::optional<GameSession> snapshot_session(std::string_view session_id, std::string_view my) const override;
  void restore_session(std::string_view session_id, std::string_view my, std::optional<GameSession> snapshot) override;

  static const TimeToLive& time_to_live();

 private:
  double now() const;
  // The session an action finds, expired first when its time is up (and then stored so).
  struct Found {
    std::optional<GameSession> session;
    bool expired = false;
  };
  Found find_for_action(std::string_view session_id, std::string_view my);
  AppOutcome store_action(GameSession& session, std::string_view type, std::string_view from);

  AppOutcome incoming_challenge(std::string_view session_id, std::string_view from, std::string_view my);
  AppOutcome incoming_accept(GameSession session, const TextMap& payload, std::string_view from, std::string_view my);
  AppOutcome incoming_move(GameSession session, const TextMap& payload, std::string_view from, std::string_view my);
  AppOutcome incoming_draw_offer(GameSession session, const TextMap& payload, std::string_view from);

  OutgoingOutcome outgoing_accept(std::string_view session_id, std::string_view my);
  OutgoingOutcome outgoing_move(std::string_view session_id, const TextMap& payload, std::string_view my);
  OutgoingOutcome outgoing_draw_offer(std::string_view session_id, const TextMap& payload, std::string_view my);

  std::shared_ptr<const base::Clock> clock_;
  std::function<uint32_t()> coin_;
  SessionStore store_;
};

}  // namespace kibu::chess
