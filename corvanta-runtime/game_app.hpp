#pragma once
// A game application as the runtime state registers it (`game_apps`). The registry stays
// empty until the game protocol brings the applications.

#include <string>

namespace corvanta::runtime {

class GameApp {
 public:
  virtual ~GameApp() = default;
  virtual std::string app_id() const = 0;
};

}  // namespace corvanta::runtime
