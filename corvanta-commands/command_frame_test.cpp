#include "corvanta-commands/command_frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/mutation_testing.hpp"
#include "base/own_memory_testing.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;

struct Peer {
  std::string hash;
  std::optional<uint32_t> hops;
  static constexpr auto kRecord = record<Peer>("Peer", field("hash", &Peer::hash), field("hops", &Peer::hops));
};

struct KindsArgs {
  std::string text;
  bool flag = false;
  uint8_t small = 0;
  int64_t signed_number = 0;
  uint64_t unsigned_number = 0;
  double real = 0;
  std::vector<std::string> list;
  std::optional<Peer> peer;
  json payload;
  static constexpr auto kRecord = record<KindsArgs>(
      "KindsArgs", field("text", &KindsArgs::text), defaulted_field("flag", &KindsArgs::flag),
      defaulted_field("small", &KindsArgs::small), defaulted_field("signed_number", &KindsArgs::signed_number),
      defaulted_field("unsigned_number", &KindsArgs::unsigned_number), defaulted_field("real", &KindsArgs::real),
      defaulted_field("list", &KindsArgs::list), field("peer", &KindsArgs::peer),
      defaulted_field("payload", &KindsArgs::payload));
};

// Every parameter kind at the top level and inside a record. Text longer than 1 MB meets the
// command's own rule, as a message's content would.
CommandWrapper kinds_command() {
  return plain_command(
      "kinds",
      [](const CommandContext&, std::string hash, std::optional<bool> force, std::optional<uint32_t> level,
         std::optional<double> ratio, std::optional<json> payload, std::optional<std::vector<Peer>> peers,
         std::optional<KindsArgs> args) -> std::expected<json, AppError> {
        if (hash.size() > (1u << 20)) return std::unexpected(app_error_bad_request("Hash too long"));
        if (args && args->text.size() > (1u << 20)) return std::unexpected(app_error_bad_request("Text too long"));
        return json{{"hash", hash},
                    {"force", force.value_or(false)},
                    {"level", level.value_or(0)},
                    {"ratio", ratio.value_or(0)},
                    {"payload", payload.value_or(json())},
                    {"peers", peers ? peers->size() : 0},
                    {"args", args ? args->unsigned_number : 0}};
      },
      param<std::string>("hash"), param<std::optional<bool>>("force"), param<std::optional<uint32_t>>("level"),
      param<std::optional<double>>("ratio"), param<std::optional<json>>("payload"),
      param<std::optional<std::vector<Peer>>>("peers"), param<std::optional<KindsArgs>>("args"));
}

// Runs a plain wrapper and returns every answer it gave.
std::vector<Answer> run(const CommandWrapper& wrapper, std::string_view text) {
  std::vector<Answer> answers;
  Responder responder = [&](Answer answer) { answers.push_back(std::move(answer)); };
  wrapper.run_now(CommandContext{}, text, responder);
  return answers;
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseArguments, RefusesRepeatedKeysAndDeepNestingNamingTheTopLevelMember) {
  struct Case {
    std::string text;
    std::string key;     // empty: parses
    std::string reason;  // prefix
  };
  const Case cases[] = {
      {R"({"a": {"x": 1, "y": {"x": 2}}, "b": [{"x": 1}, {"x": 2}]})", "", ""},
      {R"({"a": 1, "a": 1})", "a", "duplicate field `a`"},
      {R"({"a": 1, "b": [{"x": 1, "x": 2}]})", "b", "duplicate field `x`"},
      {R"({"a": )" + nested(kMaxArgumentDepth - 1) + "}", "", ""},
      {R"({"a": )" + nested(kMaxArgumentDepth) + "}", "a", "recursion limit exceeded"},
      {nested(100000), "", "recursion limit exceeded"},
      {R"({"a": 1e400})", "a", "number overflow"},
      {R"({"a": "\ud800"})", "a", "parse error"},
      {"{\"a\": \"\xff\"}", "a", "parse error"},
      {R"({"a": 1} x)", "", "parse error"},
      {"", "", "parse error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_arguments(c.text);
    if (c.reason.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.text.substr(0, 80) << ": " << parsed.error().reason;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 80);
    EXPECT_EQ(parsed.error().key, c.key) << c.text.substr(0, 80);
    EXPECT_NE(parsed.error().reason.find(c.reason), std::string::npos) << parsed.error().reason;
  }
}

TEST(ParseArguments, StringValuesReadAsTheLibraryReadsThem) {
  const std::string texts[] = {
      R"({"a": "plain", "b": "", "c": ["x", "y", {"d": "z"}]})",
      R"({"esc": "\"\\\/\b\f\n\r\t", "u": "\u00e9\u20ac\ud83d\udd11\u0000end"})",
      "{\"raw\": \"Zo\u00c3\u00ab \xf0\x9f\x94\x91\"}",
      R"({"name with \" quote" : "value", "  spaced"  :  "v" })",
      R"({"stand-in look-alike": "\u0001 0", "n": 1.5, "t": true, "z": null})",
      R"("a top-level text")",
      R"(["one", "two"])",
  };
  for (const auto& text : texts) {
    auto parsed = parse_arguments(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().reason;
    EXPECT_EQ(*parsed, json::parse(text)) << text;
  }
  // Texts the library refuses keep its own error.
  for (const std::string text : {R"({"a": "\x"})", R"({"a": "\ud800x"})", "{\"a\": \"\x01\"}", R"({"a": "open)"}) {
    auto parsed = parse_arguments(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().key, "a") << text;
    EXPECT_NE(parsed.error().reason.find("parse error"), std::string::npos) << parsed.error().reason;
  }
}

struct SecretArgs {
  std::string passcode;
  static constexpr auto kRecord = record<SecretArgs>("SecretArgs", field("passcode", &SecretArgs::passcode));
};

// Scans the whole process: the argument text, the parsed document and the JSON library's
// scratch buffers hold no copy once the body has its arguments; the body's own is the last.
TEST(CommandFrame, APasscodeIsInNoCopyButTheBodysOnceItHasIt) {
  const base::testing::Needle needle("a passcode long enough to scan 5c2e91d7f0");
  std::vector<size_t> seen;
  const CommandWrapper wrapper = task_command(
      "secret",
      [&](CommandContext, SecretArgs args) -> asio::awaitable<std::expected<json, AppError>> {
        seen.push_back(base::testing::copies_in_own_memory(needle));
        base::secure_zero(args.passcode);
        seen.push_back(base::testing::copies_in_own_memory(needle));
        co_return json(nullptr);
      },
      param<SecretArgs>("args"));
  for (const char* shape : {R"({"args": {"passcode": "%"}})", R"({"args": ["%"], "other": "x"})"}) {
    std::string text;
    text.reserve(256);
    for (const char* c = shape; *c != '\0'; ++c) {
      if (*c == '%') needle.append_to(text);
      else text.push_back(*c);
    }
    seen.clear();
    std::vector<Answer> answers;
    {
      asio::io_context io;
      asio::co_spawn(io, wrapper.run_task(CommandContext{}, std::move(text),
                                          [&](Answer answer) { answers.push_back(std::move(answer)); }),
                     asio::detached);
      io.run();
    }
    EXPECT_EQ(answers, (std::vector<Answer>{{true, "null"}})) << shape;
    EXPECT_EQ(seen, (std::vector<size_t>{1, 0})) << shape;
    EXPECT_EQ(base::testing::copies_in_own_memory(needle), 0u) << shape;
  }
}

TEST(CommandFrame, EveryKindReadsItsWholeRangeAndRefusesTheRest) {
  const CommandWrapper kinds = kinds_command();
  struct Case {
    std::string args;
    std::string want;  // the answer's JSON text, or the reason after the frame's prefix
  };
  const std::string refused = R"("invalid args `)";
  const Case cases[] = {
      {R"({"hash": "h", "level": 4294967295, "ratio": 7})",
       R"({"args":0,"force":false,"hash":"h","level":4294967295,"payload":null,"peers":0,"ratio":7.0})"},
      {R"({"hash": "h", "level": 4294967296})", "level` for command `kinds`: invalid value: integer `4294967296`, expected u32"},
      {R"({"hash": "h", "force": 1})", "force` for command `kinds`: invalid type: integer `1`, expected a boolean"},
      {R"({"hash": "h", "ratio": "1"})", "ratio` for command `kinds`: invalid type: a string, expected f64"},
      {R"({"hash": "h", "payload": {"any": [1, "two", null]}, "peers": [{"hash": "p"}, ["q", 2]]})",
       R"({"args":0,"force":false,"hash":"h","level":0,"payload":{"any":[1,"two",null]},"peers":2,"ratio":0.0})"},
      {R"({"hash": "h", "peers": [{"hash": "p", "hops": -1}]})",
       "peers` for command `kinds`: invalid value: integer `-1`, expected u32"},
      {R"({"hash": "h", "peers": {"hash": "p"}})", "peers` for command `kinds`: invalid type: map, expected a sequence"},
      {R"({"hash": "h", "args": {"text": "t", "unsigned_number": 18446744073709551615}})",
       R"({"args":18446744073709551615,"force":false,"hash":"h","level":0,"payload":null,"peers":0,"ratio":0.0})"},
      {R"({"hash": "h", "args": {"text": "t", "unsigned_number": 18446744073709551616}})",
       "args` for command `kinds`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"hash": "h", "args": {"text": "t", "signed_number": -9223372036854775808, "small": 255}})",
       R"({"args":0,"force":false,"hash":"h","level":0,"payload":null,"peers":0,"ratio":0.0})"},
      {R"({"hash": "h", "args": {"text": "t", "small": 256}})",
       "args` for command `kinds`: invalid value: integer `256`, expected u8"},
      {R"({"hash": "h", "args": {"text": "t", "small": -1}})",
       "args` for command `kinds`: invalid value: integer `-1`, expected u8"},
      {R"({"hash": "h", "args": {"text": "t", "small": 1.5}})",
       "args` for command `kinds`: invalid type: floating point `1.5`, expected u8"},
      {R"({"hash": "h", "args": {"text": "t", "list": ["a", 1]}})",
       "args` for command `kinds`: invalid type: integer `1`, expected a string"},
      {R"({"hash": "h", "args": {"text": "t", "peer": ["p", null]}})",
       R"({"args":0,"force":false,"hash":"h","level":0,"payload":null,"peers":0,"ratio":0.0})"},
      {R"({"hash": "h", "args": {"text": "t", "peer": 3}})",
       "args` for command `kinds`: invalid type: integer `3`, expected struct Peer"},
      {R"({"hash": "h", "args": {"text": "t", "payload": null}})",
       R"({"args":0,"force":false,"hash":"h","level":0,"payload":null,"peers":0,"ratio":0.0})"},
  };
  for (const auto& c : cases) {
    auto answers = run(kinds, c.args);
    ASSERT_EQ(answers.size(), 1u) << c.args;
    if (c.want.starts_with("{")) {
      EXPECT_EQ(answers[0], (Answer{true, c.want})) << c.args << " -> " << answers[0].json;
    } else {
      EXPECT_EQ(answers[0], (Answer{false, refused + c.want + "\""})) << c.args;
    }
  }
}

TEST(CommandFrame, HugeTextsReachTheCommandsOwnRule) {
  const CommandWrapper kinds = kinds_command();
  const std::string huge(10u << 20, 'a');
  for (const std::string& args : {R"({"hash": ")" + huge + R"("})", R"({"hash": "h", "args": [")" + huge + R"("]})"}) {
    auto answers = run(kinds, args);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].resolved);
    EXPECT_TRUE(answers[0].json.ends_with(R"( too long"})")) << answers[0].json.substr(0, 200);
  }
}

TEST(CommandFrame, MutatedArgumentsAreAnsweredOnceWithValidJson) {
  const CommandWrapper kinds = kinds_command();
  const std::vector<std::string> corpus = {
      R"({"hash": "h", "force": true, "level": 3, "ratio": 0.5, "payload": {"k": [1, {"z": null}]}})",
      R"({"hash": "héllo \u00e9 \n", "peers": [{"hash": "p", "hops": 2}, ["q"]]})",
      R"({"hash": "h", "args": {"text": "t", "flag": true, "small": 7, "signed_number": -5, "unsigned_number": 9,
          "real": 1e10, "list": ["a", "b"], "peer": {"hash": "x"}, "payload": "p"}})",
      R"({"hash": "h", "args": ["t", false, 1, 2, 3, 4.5, [], null, [[[]]]]})",
  };
  // Pieces that the byte mutations rarely produce on their own.
  const std::vector<std::string> splices = {
      "null", "true", "-1", "1e400", "18446744073709551616", "-9223372036854775809", "0.000001", "\"\\u12\"",
      "\"\\x\"", "\"\\ud800\"", "{\"hash\":1,\"hash\":2}", "[" + nested(200) + "]", nested(127), "{}", "[]", "\"\xc3\"",
  };
  std::vector<base::ByteVec> bytes;
  for (const auto& text : corpus) bytes.emplace_back(text.begin(), text.end());
  base::Mutator mutator(0xC0FFEE, bytes);

  for (int i = 0; i < 4000; ++i) {
    base::ByteVec damaged = mutator.next(1 + static_cast<int>(mutator.below(3)));
    std::string text(damaged.begin(), damaged.end());
    if (mutator.below(3) == 0) {
      const std::string& piece = splices[mutator.below(splices.size())];
      text.insert(mutator.below(text.size() + 1), piece);
    }
    auto answers = run(kinds, text);
    ASSERT_EQ(answers.size(), 1u) << text;
    auto answer = json::parse(answers[0].json, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << answers[0].json;
    if (!answers[0].resolved && answer.is_string()) {
      EXPECT_TRUE(answer.get<std::string>().starts_with("invalid args `")) << answers[0].json;
    }
  }
}

TEST(CommandFrame, CommandWithoutParametersIgnoresItsArgumentText) {
  const CommandWrapper version = plain_command(
      "api_version", [](const CommandContext&) -> std::expected<std::string, std::string> { return "1.0"; });
  for (const std::string& text : {std::string("{}"), std::string("not json"), nested(1000)}) {
    EXPECT_EQ(run(version, text), (std::vector<Answer>{{true, R"("1.0")"}}));
  }
}

struct UnwritableResult {};
void to_json(json& j, const UnwritableResult&) {
  j = json::object();
  j.push_back(1);  // the library refuses: objects take key/value pairs
}

TEST(CommandFrame, ResultThatCannotBeWrittenIsRejectedWithTheSerialisersText) {
  const CommandWrapper broken = plain_command(
      "broken", [](const CommandContext&) -> std::expected<UnwritableResult, AppError> { return UnwritableResult{}; });
  EXPECT_EQ(run(broken, "{}"), (std::vector<Answer>{{false, R"("cannot use push_back() with object")"}}));
}

}  // namespace
}  // namespace corvanta::commands
