/*
 * Checks the configuration reader and its typed getters from the outside, by feeding text to
 * parse_config and comparing what comes back. Reader results go through dump, which turns a record
 * or an error into one string, so a case is just an input text and an expected picture. Getter
 * results are flattened to strings in a similar way, which lets booleans, integers, floats and
 * errors share one table. A further test feeds generated bytes to the reader and then runs getters
 * over whatever parsed. The remaining tests cover lookups that miss a level and the check on
 * identity hash lists.
 */
#include "rns-runtime/config/config.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

namespace config_test {

using namespace rns::runtime;

// A compact picture of a record: name{key='text';key=[a|b];sub{...}} in file order.
std::string dump_section(const ConfigSection& section) {
  // The walk follows the order lists and looks each name up with at(), which throws when a listed
  // name has no entry in its map. A dump therefore also shows that the listed names exist, and two
  // records with the same content in another order give different strings.
  std::string out;
  for (const auto& key : section.key_order) {
    const ConfigValue& value = section.values.at(key);
    out += key + "=";
    // Text is put in quotes and a list in brackets, so the text value w prints as 'w' and the
    // one-item list as [w]. Without the marks, "k = w" and "k = w," would look alike.
    if (value.is_text()) {
      out += "'" + std::get<ConfigValue::Text>(value.value) + "'";
    } else {
      std::string items;
      for (const auto& item : std::get<ConfigValue::List>(value.value)) items += (items.empty() ? "" : "|") + item;
      out += "[" + items + "]";
    }
    out += ";";
  }
  // Subsections follow all the keys of their parent, wherever they stood in the text, and the
  // recursion carries the picture to any depth.
  for (const auto& name : section.subsection_order) out += name + "{" + dump_section(section.subsections.at(name)) + "}";
  return out;
}

std::string dump(const std::expected<ReticulumConfig, ConfigError>& parsed) {
  // An error is reduced to its line and message; the kind is not part of the picture, so a case
  // here does not pin it.
  if (!parsed) return "error " + std::to_string(parsed.error().line) + ": " + parsed.error().message;
  std::string out;
  for (const auto& name : parsed->section_order) out += name + "{" + dump_section(parsed->sections.at(name)) + "}";
  return out;
}

TEST(ConfigTest, ReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty text", "", ""},
      {"only comments and blanks", "# one\n\n   # two\n", ""},
      {"comments after header and value", "[a] # c\nk = v # c\n", "a{k='v';}"},
      {"hash inside quotes is kept", "[a]\nk = \"x # y\"\n", "a{k='x # y';}"},
      {"nothing after equals", "[a]\nk =\n", "a{k='';}"},
      {"single comma is empty list", "[a]\nk = ,\n", "a{k=[];}"},
      {"word and comma is one-item list", "[a]\nk = w,\n", "a{k=[w];}"},
      {"list with quoted comma", "[a]\nk = a , \"b,c\" ,'d'\n", "a{k=[a|b,c|d];}"},
      {"two commas in a row", "[a]\nk = a,,b\n", "error 2: parse error in value"},
      {"comma at start", "[a]\nk = ,a\n", "error 2: parse error in value"},
      {"unclosed quote", "[a]\nk = \"abc\n", "error 2: parse error in value"},
      {"word after closing quote", "[a]\nk = \"abc\" d\n", "error 2: parse error in value"},
      {"quote inside a word is text", "[a]\nk = ab\"c\n", "a{k='ab\"c';}"},
      {"unicode blanks are trimmed", "[a]\nk =\u00a0v\u3000\n", "a{k='v';}"},
      {"nothing between brackets", "[]\n", "error 1: empty quoted value"},
      {"empty quoted section name", "[\"\"]\n", "error 1: empty section name"},
      {"empty quoted subsection name", "[a]\n[['']]\n", "error 2: empty subsection name"},
      {"mismatched brackets", "[[a]\n", "error 1: mismatched section brackets"},
      {"subsection first", "[[a]]\n", "error 1: subsection without parent section"},
      {"depths 2 3 4 nest", "[a]\n[[b]]\n[[[c]]]\n[[[[d]]]]\nk = v\n[[e]]\n", "a{b{c{d{k='v';}}}e{}}"},
      {"skipped level", "[a]\n[[[c]]]\n", "error 2: section too nested"},
      {"same subsection twice", "[a]\n[[b]]\n[[b]]\n", "error 3: duplicate section name"},
      {"same subsection in two sections", "[a]\n[[b]]\n[c]\n[[b]]\n", "a{b{}}c{b{}}"},
      {"same section twice", "[a]\n[a]\n", "error 2: duplicate section name"},
      {"quoted padded name keeps case", "[  \"My Sec\"  ]\nKey = V\n", "My Sec{Key='V';}"},
      {"repeated key", "[a]\n\nk = 1\n\n\n\n\n\nk = 2\n", "error 9: duplicate keyword name"},
      {"same key in two sections", "[a]\nk = 1\n[b]\nk = 2\n", "a{k='1';}b{k='2';}"},
      {"key before any header", "k = v\n[a]\n", "{k='v';}a{}"},
      {"multiline value", "[a]\n\n# c\nk = \"\"\"one\n  two # kept\nthree\"\"\" ignored\nj = 2\n",
       "a{k='one\n  two # kept\nthree';j='2';}"},
      {"multiline on one line", "[a]\nk = '''x, y''' rest\n", "a{k='x, y';}"},
      {"multiline opening alone", "[a]\nk = \"\"\"\nx\n\"\"\"\n", "a{k='\nx\n';}"},
      {"unterminated multiline", "[a]\n\n\nk = '''one\ntwo\n", "error 4: unterminated multiline value"},
      {"carriage returns", "[a]\r\nk = v\r\n\r\n[[b]]\r\nj = w", "a{k='v';b{j='w';}}"},
      {"line without equals", "[a]\n\nfoo bar # c\n", "error 3: unrecognized line: foo bar"},
      {"blank key", "[a]\n = v\n", "error 2: empty quoted value"},
      {"empty quoted key", "[a]\n'' = v\n", "error 2: empty key"},
      {"final line without line feed counts", "[a]\n\n\nk", "error 4: unrecognized line: k"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse_config(c.text)), c.expected) << c.name;
}

TEST(ConfigTest, GettersReadTextAsTheirType) {
  // The numbers sit on the edges of their types: max is the largest 64-bit unsigned value and big
  // is one more, while imin is the smallest signed 64-bit value and ibig is one above the largest.
  // A getter that wrapped or saturated would return a number for big or ibig, where an error or
  // nothing is expected.
  auto parsed = parse_config(
      "[reticulum]\n"
      "yes = YeS\non = on\ntrue = TRUE\none = 1\nno = No\noff = oFF\nfalse = false\nzero = 0\nmaybe = maybe\n"
      "list = a, b\nplus = +42\nminus = -1\nblank = \"1 2\"\nempty =\nbig = 18446744073709551616\n"
      "max = 18446744073709551615\nfloat = -1.5e3\ninf = Infinity\nnan = NaN\nhex = 0x10\n"
      "frac = 2.5\nimin = -9223372036854775808\nibig = 9223372036854775808\n");
  ASSERT_TRUE(parsed);
  // The reference and the string views taken from it point into parsed, which has to stay alive
  // and unchanged until the last comparison.
  const ConfigSection& s = *get_section(*parsed, "reticulum");
  // A checked getter has three outcomes, tested from the outside in: an error, a key that is
  // absent (none), and a value. The order matters, because reading the inner optional of a failed
  // result is undefined.
  auto show = [](const auto& r) -> std::string {
    if (!r) return "error " + r.error().message;
    if (!*r) return "none";
    std::ostringstream out;
    out << **r;
    return out.str();
  };
  // The unchecked getters have one layer less, so an absent key and an unusable value both show as
  // none: missing and maybe look the same to get_bool. Booleans stream as 1 and 0.
  auto opt = [](const auto& r) -> std::string {
    if (!r) return "none";
    std::ostringstream out;
    out << *r;
    return out.str();
  };
  struct Case {
    std::string got, expected;
  };
  // The last two rows show how the list getter treats both shapes: "a, b" gives two items, and the
  // plain text +42 gives a list holding that one text. The reverse does not hold, since get_str on
  // a list gives nothing.
  const Case cases[] = {
      {opt(get_bool(s, "yes")), "1"},   {opt(get_bool(s, "on")), "1"},     {opt(get_bool(s, "true")), "1"},
      {opt(get_bool(s, "one")), "1"},   {opt(get_bool(s, "no")), "0"},     {opt(get_bool(s, "off")), "0"},
      {opt(get_bool(s, "false")), "0"}, {opt(get_bool(s, "zero")), "0"},   {opt(get_bool(s, "maybe")), "none"},
      {opt(get_bool(s, "list")), "none"}, {opt(get_bool(s, "missing")), "none"},
      {show(get_bool_checked(s, "reticulum", "maybe")), "error value is neither True nor False"},
      {show(get_bool_checked(s, "reticulum", "list")), "error value is neither True nor False"},
      {show(get_bool_checked(s, "reticulum", "missing")), "none"},
      {show(get_u64_checked(s, "plus")), "42"},
      {show(get_u64_checked(s, "max")), "18446744073709551615"},
      {show(get_u64_checked(s, "minus")), "error value is not an unsigned integer"},
      {show(get_u64_checked(s, "blank")), "error value is not an unsigned integer"},
      {show(get_u64_checked(s, "empty")), "error value is not an unsigned integer"},
      {show(get_u64_checked(s, "big")), "error value is not an unsigned integer"},
      {show(get_u64_checked(s, "list")), "error value is not an unsigned integer"},
      {show(get_u64_checked(s, "missing")), "none"},
      {show(get_f64_checked(s, "float")), "-1500"},
      {show(get_f64_checked(s, "inf")), "inf"},
      {show(get_f64_checked(s, "nan")), "nan"},
      {show(get_f64_checked(s, "hex")), "error value is not a float"},
      {show(get_f64_checked(s, "maybe")), "error value is not a float"},
      {opt(get_i64(s, "minus")), "-1"},
      {opt(get_i64(s, "plus")), "42"},
      {opt(get_i64(s, "imin")), "-9223372036854775808"},
      {opt(get_i64(s, "ibig")), "none"},
      {opt(get_i64(s, "frac")), "none"},
      {opt(get_str(s, "list")), "none"},
      {opt(get_str(s, "blank")), "1 2"},
      {std::to_string(get_list(s, "list")->size()), "2"},
      {std::string(get_list(s, "plus")->at(0)), "+42"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
  // Here the whole error is compared, field by field, so the section name is covered as well. The
  // getter takes no section name and has to supply "reticulum" itself.
  EXPECT_EQ(get_u64_checked(s, "big").error(),
            invalid_value_error("reticulum", "big", "value is not an unsigned integer"));
}

TEST(ConfigTest, LookupsGiveNothingWhenALevelIsMissing) {
  // The record has an interfaces section with one subsection and no reticulum section, so each
  // lookup below misses at a different level: the subsection, the section, and the parent of the
  // subsection.
  auto parsed = parse_config("[interfaces]\n[[One]]\ntype = X\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(get_str(*interface_section(*parsed, "One"), "type"), "X");
  EXPECT_EQ(interface_section(*parsed, "Two"), nullptr);
  EXPECT_EQ(get_section(*parsed, "reticulum"), nullptr);
  // The temporary record lives until the comparison is done, and the returned pointer is compared
  // without being followed.
  EXPECT_EQ(interface_section(*parse_config(""), "One"), nullptr);
}

TEST(ConfigTest, RandomInputGivesAValueOrAParseError) {
  // The fixed seed makes each run produce the same texts, so a failing round can be repeated.
  std::mt19937 rng(20261213);
  // Quotes are repeated on purpose: 8 of the 19 characters are quote marks, which makes quoted
  // values and multi-line openings more frequent than an even choice would.
  const std::string syntax = "[]=\"',#\n\r \t'''\"\"\"ab";
  for (int round = 0; round < 3000; ++round) {
    // One round in ten may reach 3999 bytes, the others at most 199. Size 0 is possible and gives
    // an empty text.
    size_t size = rng() % (round % 10 == 0 ? 4000 : 200);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
      // About two characters in three come from the syntax set; the rest may be any byte,
      // including zero and bytes that do not form valid UTF-8.
      text += rng() % 3 ? syntax[rng() % syntax.size()] : static_cast<char>(rng() % 256);
    }
    auto parsed = parse_config(text);
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, ConfigError::Kind::Parse);
      EXPECT_GE(parsed.error().line, 1u);
      // A text of n bytes holds at most n line feeds and so at most n + 1 lines, which bounds the
      // line an error can name. With 2 bytes, both line feeds, the last line is 3.
      EXPECT_LE(parsed.error().line, size + 1);
      continue;
    }
    // The results are dropped: what matters is that each getter returns on arbitrary values. The
    // loop covers the keys directly in top-level sections and does not descend into subsections.
    for (const auto& [name, section] : parsed->sections) {
      for (const auto& key : section.key_order) {
        (void)get_bool_checked(section, name, key);
        (void)get_u64_checked(section, key);
        (void)get_f64_checked(section, key);
        (void)get_i64(section, key);
        (void)validate_identity_hash_list(section, key);
      }
    }
  }
}

TEST(ConfigTest, IdentityHashListsNeed32HexDigits) {
  // The two bad hashes fail for different reasons and expect different messages: hash31 is one
  // digit short, while with_g has the right length of 32 but ends in a letter that is not
  // hexadecimal.
  const std::string hash31 = "0123456789abcdef0123456789abcde";
  const std::string with_g = "0123456789abcdef0123456789abcdeg";
  struct Case {
    std::string value;
    std::string expected;
  };
  // The quoted item keeps its inner blanks when read and is 34 characters long, so it passes
  // because the check trims it first; upper-case digits pass too. A value without a comma is
  // checked as a single item. In the last case the first item is good, and the message names the
  // second.
  const Case cases[] = {
      {hash31, "identity hash " + hash31 + " must be 32 hexadecimal characters (16 bytes)"},
      {with_g, "invalid identity hash: " + with_g},
      {"' 0123456789ABCDEF0123456789abcdef ', 00000000000000000000000000000000", ""},
      {"00000000000000000000000000000000", ""},
      {"00000000000000000000000000000000, " + hash31,
       "identity hash " + hash31 + " must be 32 hexadecimal characters (16 bytes)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config("[reticulum]\nblackhole_sources = " + c.value + "\n");
    ASSERT_TRUE(parsed) << c.value;
    auto valid = validate_identity_hash_list(parsed->sections.at("reticulum"), "blackhole_sources");
    EXPECT_EQ(valid ? "" : valid.error().message, c.expected);
    if (!valid) {
      // The error carries the key that was passed in, which tells a user which list holds the bad
      // item.
      EXPECT_EQ(valid.error().key, "blackhole_sources");
    }
  }
}

}  // namespace config_test
