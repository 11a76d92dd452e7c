#include "corvanta-commands/app_error.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {
namespace {

TEST(AppError, ReachesThePageAsCodeThenMessage) {
  struct Case {
    AppError error;
    std::string want;
  };
  const Case cases[] = {
      {app_error_bad_request("Invalid identity hash"), R"({"code":"bad_request","message":"Invalid identity hash"})"},
      {app_error_internal(""), R"({"code":"internal_error","message":""})"},
      {{"conflict", "say \"hi\" \\ now\n\t\x01"}, R"({"code":"conflict","message":"say \"hi\" \\ now\n\t\u0001"})"},
      {{"not_found", "Identität не найдена ✓"}, R"({"code":"not_found","message":"Identität не найдена ✓"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_json(serialize_app_error(c.error)), c.want);
}

TEST(AppError, InvalidUtf8InAMessageIsReplacedNotFatal) {
  EXPECT_EQ(answer_json(serialize_app_error({"internal_error", "bad \xff byte"})),
            "{\"code\":\"internal_error\",\"message\":\"bad \xef\xbf\xbd byte\"}");
}

struct Unwritable {};
void to_json(nlohmann::json& j, const Unwritable&) {
  j = nlohmann::json::object();
  j.push_back(1);  // the library refuses: objects take key/value pairs
}

struct Row {
  int id;
};
void to_json(nlohmann::json& j, const Row& row) { j = {{"id", row.id}}; }

TEST(AppError, UnconvertibleResultBecomesAnInternalError) {
  auto good = to_json_or_internal_error(Row{7});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, nlohmann::json({{"id", 7}}));

  auto bad = to_json_or_internal_error(Unwritable{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "internal_error");
  EXPECT_EQ(bad.error().message, "cannot use push_back() with object");
}

}  // namespace
}  // namespace corvanta::commands
