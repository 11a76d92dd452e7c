/*
 * Runs directive texts through parsing and lookup together, so each row checks the level a target
 * finally gets rather than the filter's fields.
 */
#include "app/logging/filter.hpp"

#include <gtest/gtest.h>

namespace corvanta::app {
namespace {

using base::log::Level;

TEST(LogFilterTest, DirectivesGiveEachTargetItsLevel) {
  struct Case {
    std::optional<std::string> text;
    const char* target;
    Level want;
  };
  // In the "rns_transportx" row the name begins with the directive's target, but "x" follows
  // instead of "::", so the default warn applies. In the row with both trace and error, both names
  // match and the longer one wins.
  const Case cases[] = {
      {std::nullopt, "rns_transport::actor", Level::info},
      {"debug", "corvanta_lib", Level::debug},
      {"WARN", "corvanta_lib", Level::warn},
      {"warn,rns_transport=trace", "rns_transport::actor::inbound", Level::trace},
      {"warn,rns_transport=trace", "rns_transportx", Level::warn},
      {"warn,rns_transport=trace,rns_transport::actor=error", "rns_transport::actor", Level::error},
      {"corvanta_lib=debug", "corvanta_lib", Level::debug},
      {"corvanta_lib=debug", "lxmf_core::router", Level::off},  // no default directive
      {"", "corvanta_lib", Level::off},                          // set but empty
      {"debug,bogus", "corvanta_lib", Level::info},              // one bad directive
      {"corvanta_lib=loud", "corvanta_lib", Level::info},
      {"=debug", "corvanta_lib", Level::info},
      {" info , corvanta_lib = trace ", "corvanta_lib", Level::trace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>") + " " + c.target);
    // Unset and empty text must stay distinct here: the first gives info, the second off.
    const auto filter = LogFilter::from_text(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(filter.level_for(c.target), c.want);
  }
}

}  // namespace
}  // namespace corvanta::app
