/*
 * Checks asset serving and the application context, partly on a small handmade table and partly on
 * the table embedded by the build. Fixture compresses a few short files and wires them into an
 * index, so a request passes through path parsing, lookup, decompression, typing and policy
 * together. The embedded table is compared with the interface directory on disk, which must be
 * present when the tests run. The last test pins the fixed values of the context, its call grants
 * and the version parser.
 */
#include "app/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "app/app_context.hpp"

namespace corvanta::app {
namespace {

constexpr std::string_view kOrigin = "corvanta://app";
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// size goes in as the buffer's capacity and comes back as the number of bytes written, to which
// the string is then cut. An encoder failure is recorded as a test failure without stopping the
// test.
std::string compress(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const std::string kPage = "<!DOCTYPE html>\n<html><head><title>Corvanta</title></head></html>\n";
const std::string kState = "window.CV = window.CV || {};\n";
// The count of 8 is needed because the literal contains zero bytes: without it the string would
// end after "wOF2".
const std::string kFont = std::string("wOF2\0\1\0\0", 8) + "font bytes";
// The XML declaration is not among the leading bytes that sniffing knows, so the SVG type rests on
// the path's extension.
const std::string kPieces = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n";
const std::string kScript = "#!/usr/bin/env node\nconsole.log(1);\n";

// A small table like the real one: a page, a script, a font, a picture and a shell script.
struct Fixture {
  // The order of the members matters, as they are initialised in order of declaration: assets
  // holds views into stored, table holds spans over the vectors, and index refers to table. The
  // vectors must not grow afterwards, and a copied Fixture would still point into the one it was
  // copied from.
  std::vector<std::string> stored = {compress(kPage), compress(kState), compress(kFont), compress(kPieces),
                                     compress(kScript)};
  std::vector<StoredAsset> assets = {
      {"/index.html", stored[0], kPage.size()},
      {"/static/js/state.js", stored[1], kState.size()},
      {"/static/fonts/Outfit-latin.woff2", stored[2], kFont.size()},
      {"/static/assets/chess-pieces.svg", stored[3], kPieces.size()},
      {"/scripts/run.js", stored[4], 0},  // no size hint: the output grows as needed
  };
  std::vector<std::string_view> hashes = {"'sha256-AAAA'", "'sha256-BBBB'"};
  std::vector<std::string_view> page_scripts = {"'sha256-PAGE'"};
  // The page has a script hash of its own but no style hashes, so style-src should come through
  // unchanged.
  std::vector<PageHashes> pages = {{"/index.html", page_scripts, {}}};
  AssetTable table{assets, hashes, pages};
  Assets index{table};
};

// Each row goes through serve_asset from URL to response. Rows that expect kPage for an unknown
// path exercise the last fallback of resolve, which is why even a missing file is expected to give
// status 200.
TEST(AssetsTest, RequestsAreAnsweredByTheLookupRules) {
  Fixture f;
  const std::string html = "text/html";
  struct Case {
    std::string url;
    std::string body;
    std::string type;
  } cases[] = {
      {"corvanta://app/", kPage, html},
      {"corvanta://app", kPage, html},
      {"corvanta://app/index.html", kPage, html},
      {"corvanta://app/index", kPage, html},  // path + ".html"
      {"corvanta://app/static/js/state.js", kState, "text/javascript"},
      {"corvanta://app/static/js/state.js?v=2", kState, "text/javascript"},
      {"corvanta://app/static/js/state.js#x", kState, "text/javascript"},
      {"corvanta://app/static/js/state.js/", kState, "text/javascript"},
      {"corvanta://app/static%2Fjs%2Fstate.js", kState, "text/javascript"},
      {"corvanta://app/static/js/%zz.js", kPage, html},  // the malformed escape stays, then the page
      {"corvanta://app/static/../index.html", kPage, html},  // not normalised: the last fallback
      {"corvanta://app/static/js/missing.js", kPage, html},
      {"corvanta://app/settings", kPage, html},
      {"corvanta://app/unknown/picture.svg", kPage, "image/svg+xml"},  // the path decides for ".svg"
      {"corvanta://app/static/fonts/Outfit-latin.woff2", kFont, "application/font-woff"},
      {"corvanta://app/static/assets/chess-pieces.svg", kPieces, "image/svg+xml"},
      {"corvanta://app/scripts/run.js", kScript, "text/x-shellscript"},  // sniffed "#!" wins over ".js"
      {"https://example.org/static/js/state.js", kPage, html},  // another origin has an empty path
      {"corvanta://apple/static/js/state.js", kPage, html},
  };
  for (const Case& c : cases) {
    // Adds the URL to any failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.url);
    AssetResponse r = serve_asset(f.index, kPolicy, kOrigin, c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, c.type);
    // The policy goes with the page only, whatever the request looked like.
    EXPECT_EQ(r.content_security_policy.has_value(), c.body == kPage);
  }
}

TEST(AssetsTest, PagePolicyAddsEveryScriptHashAndThePagesOwn) {
  Fixture f;
  AssetResponse r = serve_asset(f.index, kPolicy, kOrigin, "corvanta://app/");
  // ASSERT ends the test here if there is no policy, so the dereference below never touches an
  // empty optional.
  ASSERT_TRUE(r.content_security_policy);
  // The order is part of the expectation: the table's hashes come first, then the page's own, all
  // behind the sources already in script-src.
  EXPECT_EQ(*r.content_security_policy,
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB' 'sha256-PAGE'; "
            "style-src 'self' 'unsafe-inline'");
}

// Calls request_path alone, which shows differences that serve_asset would hide: both "" and
// "index.html" end at the same page. In the second row 0x41 is 65, the letter A, and "4a" and "4A"
// both give 74, the letter J.
TEST(AssetsTest, RequestPathDecodesAndRepairs) {
  struct Case {
    std::string url;
    std::string path;
  } cases[] = {
      {"corvanta://app/a%2Fb", "a/b"},
      {"corvanta://app/%41%4a%4A", "AJJ"},
      {"corvanta://app/100%", "100%"},
      {"corvanta://app/%4", "%4"},
      {"corvanta://app/%ff", "\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      {"corvanta://app/caf%C3%A9", "caf\xc3\xa9"},
      {"corvanta://app//", ""},  // one trailing "/" off, then the leading one
      {"corvanta://app//x", "/x"},          // only one leading "/" goes
      {"corvanta://app?q", "index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(request_path(c.url, kOrigin), c.path) << c.url;
}

// Paths of any bytes: the page or an asset, never a crash (the sanitizers watch).
TEST(AssetsTest, PathsOfAnyBytesGetAnAnswer) {
  Fixture f;
  // The fixed seed produces the same URLs on every run, so a failure can be repeated.
  std::mt19937 random(47);
  std::vector<std::string> urls = {std::string("corvanta://app/") + std::string(64 * 1024, 'a'),
                                   std::string("corvanta://app/") + std::string(64 * 1024, '%'),
                                   "corvanta://app/%00%00", std::string("corvanta://app/\0\xff\xfe", 18)};
  for (int i = 0; i < 500; ++i) {
    std::string url = "corvanta://app/";
    // Lengths run from 0 to 63, so the bare root can occur too.
    const int length = static_cast<int>(random() % 64);
    for (int j = 0; j < length; ++j) url.push_back(static_cast<char>(random() % 256));
    urls.push_back(url);
  }
  for (const std::string& url : urls) {
    AssetResponse r = serve_asset(f.index, kPolicy, kOrigin, url);
    // Status 200 is certain to be expected because the fixture has "/index.html", where every
    // unmatched path ends.
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.body.empty());
  }
}

TEST(AssetsTest, BrokenStreamsAndAMissingPageGive500) {
  EXPECT_EQ(decompress(compress("hello")), "hello");
  // Empty input is not an empty stream: the decoder asks for more bytes, and decompress treats
  // that as failure.
  EXPECT_EQ(decompress(""), std::nullopt);
  std::string cut = compress(std::string(10000, 'x') + "tail");
  // Half a stream may already yield some output, but decompress has to discard it and return
  // nothing.
  cut.resize(cut.size() / 2);
  EXPECT_EQ(decompress(cut), std::nullopt);

  std::vector<StoredAsset> none;
  // With no assets even the fallback to "/index.html" finds nothing, which is the way to reach the
  // error response.
  AssetTable empty{none, {}, {}};
  Assets index(empty);
  AssetResponse r = serve_asset(index, kPolicy, kOrigin, "corvanta://app/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "asset not found: x");
}

// Binary mode keeps the bytes as they are on disk, which the comparison and the hash depend on. A
// file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a hash source as a policy spells it, single quotes included. The 32 digest bytes become
// 44 base64 characters, and with the closing zero written by EVP_EncodeBlock they fit in the
// 64-byte buffer.
std::string csp_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

// The build's table against the files it came from: every file in, each stream decodes to it,
// every script's hash is there and nothing else is shipped.
TEST(AssetsTest, EmbeddedTableHoldsTheInterfaceFiles) {
  const std::filesystem::path root = CORVANTA_UI_DIR;
  // These are the files expected in the table: the page and everything below static. Whatever else
  // lies in the directory must not be embedded.
  std::vector<std::filesystem::path> files = {root / "index.html"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "static")) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  const AssetTable& table = embedded_assets();
  Assets index(table);
  // Equal counts, together with every file being found below, leave no room for an extra entry.
  EXPECT_EQ(table.assets.size(), files.size());
  size_t scripts = 0;
  for (const auto& file : files) {
    // generic_string writes forward slashes on every platform, matching the form of the table's
    // keys.
    const std::string key = "/" + file.lexically_relative(root).generic_string();
    SCOPED_TRACE(key);
    const std::string plain = read_file(file);
    // Must be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(index.find(key), nullptr);
    EXPECT_EQ(index.find(key)->plain_size, plain.size());
    EXPECT_EQ(index.lookup(key), plain);
    if (key.ends_with(".js")) {
      ++scripts;
      EXPECT_NE(std::ranges::find(table.script_hashes, csp_hash(plain)), table.script_hashes.end());
    }
  }
  // Each script's hash was found above, so an equal count shows that the table has no hash beyond
  // those of the scripts, provided no two scripts are identical.
  EXPECT_EQ(table.script_hashes.size(), scripts);
  EXPECT_EQ(index.find("/tools/embed_assets.mjs"), nullptr);

  auto context = build_app_context();
  // Uses the context's own assets and policy, so this also covers how build_app_context joins
  // them.
  AssetResponse page = serve_asset(context->assets, context->content_security_policy, kOrigin, "corvanta://app/");
  ASSERT_TRUE(page.content_security_policy);
  for (std::string_view hash : table.script_hashes) {
    EXPECT_NE(page.content_security_policy->find(hash), std::string::npos);
  }
}

TEST(AppContextTest, FixedRecord) {
  auto context = build_app_context();
  EXPECT_EQ(context->product_name, "Corvanta");
  EXPECT_EQ(context->semantic_version, (SemanticVersion{1, 0, 25, "", ""}));
  EXPECT_EQ(context->icon_rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(context->icon_rgba[0 + 3], 0);  // a transparent corner
  // Row 16, column 16 is pixel 528 and byte 2112, with its alpha at 2115. It lies inside the
  // bubble's outline, where the opaque background shows.
  const size_t middle = (16 * 32 + 16) * 4;
  EXPECT_EQ(context->icon_rgba[middle + 3], 255);
  // An update origin set by the build would appear behind connect-src 'self' and make this
  // comparison differ.
  EXPECT_EQ(context->content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
            "img-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
            "frame-ancestors 'none'; form-action 'self'");
  EXPECT_EQ(content_security_policy(""), context->content_security_policy);
  EXPECT_EQ(content_security_policy("https://releases.example.org"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self' https://releases.example.org; "
            "img-src 'self' data: blob:; font-src 'self' data:; object-src 'none'; base-uri 'self'; "
            "frame-ancestors 'none'; form-action 'self'");

  struct Case {
    std::string_view facility, call, window;
    bool allowed;
  } cases[] = {
      {"notification", "notify", "main", true},
      {"notification", "is_permission_granted", "main", true},
      {"notification", "request_permission", "main", true},
      {"event", "listen", "main", true},
      {"notification", "register_listener", "main", false},
      {"notification", "list_channels", "main", false},
      {"notification", "notify", "second", false},
      {"window", "close", "main", false},
  };
  // The refused rows cover both reasons: a call missing from the grants, and a granted call from a
  // window other than "main".
  for (const Case& c : cases) EXPECT_EQ(context->allows(c.facility, c.call, c.window), c.allowed) << c.call;

  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+b5"), (SemanticVersion{1, 2, 3, "rc.1", "b5"}));
  // In order: no second dot, a part that is not a number, a leading zero, a '-' with nothing
  // behind it, no dot at all, and an empty middle part.
  for (std::string_view bad : {"1.2", "1.2.x", "01.2.3", "1.2.3-", "", "1..3"}) {
    EXPECT_EQ(parse_semantic_version(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvanta::app
