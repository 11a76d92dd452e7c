#pragma once
// Commands called by name with JSON argument text on a runtime fixture, as the dispatcher
// calls them: each call's task is driven to its answer.
//
//   CommandCaller commands(fx, system_commands());
//   EXPECT_EQ(commands.ok("api_version", "{}"), json{...});

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::testing {

class CommandCaller {
 public:
  CommandCaller(harness::RuntimeFixture& fx, std::vector<CommandWrapper> wrappers) : fx_(fx) {
    for (auto& wrapper : wrappers) wrappers_.emplace(wrapper.name, std::move(wrapper));
  }

  // Starts the call; the answer is in the slot once the fixture's loop has run it.
  std::shared_ptr<std::optional<Answer>> start(const std::string& name, const std::string& args) {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    fx_.start(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, args, std::move(responder)));
    return answer;
  }

  Answer call(const std::string& name, const std::string& args) {
    auto answer = start(name, args);
    fx_.drive_until([&] { return answer->has_value(); });
    return answer->value_or(Answer{});
  }

  // The resolved value; a failure when the call was rejected.
  nlohmann::json ok(const std::string& name, const std::string& args) {
    const Answer answer = call(name, args);
    EXPECT_TRUE(answer.resolved) << name << " " << args << " -> " << answer.json;
    return answer.resolved ? nlohmann::json::parse(answer.json) : nlohmann::json();
  }

  // The rejection's JSON ({"code", "message"} or the frame's text); null when it resolved.
  nlohmann::json refused(const std::string& name, const std::string& args) {
    const Answer answer = call(name, args);
    EXPECT_FALSE(answer.resolved) << name << " " << args << " -> " << answer.json;
    return answer.resolved ? nlohmann::json() : nlohmann::json::parse(answer.json);
  }

 private:
  harness::RuntimeFixture& fx_;
  std::map<std::string, CommandWrapper> wrappers_;
};

}  // namespace corvanta::commands::testing
