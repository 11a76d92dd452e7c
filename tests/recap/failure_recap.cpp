// Every test program links this: at its end, the failed assertions are printed again, each with
// its place and message. A long program's log is often shown only by its start and its end, and
// a failure in the middle of it would otherwise be a name without a reason.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace failure_recap {
namespace {

class Recap : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& info) override {
    current_ = std::string(info.test_suite_name()) + "." + info.name();
  }

  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    // A message can be long (a whole command answer): its start says what failed.
    std::string message = result.message();
    if (message.size() > 2000) message = message.substr(0, 2000) + " [...]";
    failures_.push_back(current_ + " at " + (result.file_name() ? result.file_name() : "?") + ":" +
                        std::to_string(result.line_number()) + "\n" + message);
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (failures_.empty()) return;
    std::printf("\n[  RECAP   ] %zu failed assertion(s):\n", failures_.size());
    for (const auto& failure : failures_) std::printf("[  RECAP   ] %s\n", failure.c_str());
    std::fflush(stdout);
  }

 private:
  std::string current_ = "(outside a test)";
  std::vector<std::string> failures_;
};

// Registered before main: the listeners list owns and deletes it.
[[maybe_unused]] const bool kRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Recap);
  return true;
}();

}  // namespace
}  // namespace failure_recap
