#pragma once
// The interface's files, held in the program as brotli streams and served from memory.
//
//   Assets assets(embedded_assets());
//   AssetResponse r = serve_asset(assets, kContentSecurityPolicy, "corvanta://app", url);
//   // r.status 200, r.content_type, r.body, and for a page the policy header
//
// Any path that names no file is answered with the page itself, never with a 404: the page
// routes by itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvanta::app {

struct StoredAsset {
  std::string_view key;     // "/static/js/state.js": from the page's root, case-sensitive
  std::string_view stored;  // one brotli stream
  size_t plain_size = 0;
};

// The hash sources of one page's inline scripts and styles, added to its policy.
struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> scripts;
  std::span<const std::string_view> styles;
};

struct AssetTable {
  std::span<const StoredAsset> assets;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every ".js" asset
  std::span<const PageHashes> pages;
};

// The table the build made from ui/ (generated source).
const AssetTable& embedded_assets();

// The path of a request to `origin`: "" when the URL is not on it; else what follows it up to
// "?" or "#", one trailing "/" removed, percent-decoded, invalid UTF-8 replaced, "index.html"
// when empty, one leading "/" removed.
std::string request_path(std::string_view url, std::string_view origin);

// "/" + path, unless it begins with "/" already.
std::string asset_key(std::string_view path);

// From the request path and the body: leading bytes that say more than plain text win over the
// extension, except for ".svg".
std::string_view content_type(std::string_view path, std::span<const uint8_t> body);

// `policy` with the table's script hashes and the page's own hashes added to its script-src
// and style-src directives.
std::string page_policy(std::string_view policy, const AssetTable& table, std::string_view key);

// Brotli stream → bytes; nothing when the stream is broken or does not end.
std::optional<std::string> decompress(std::string_view stored, size_t size_hint = 0);

class Assets {
 public:
  explicit Assets(const AssetTable& table);

  const AssetTable& table() const { return table_; }
  const StoredAsset* find(std::string_view key) const;
  // The uncompressed bytes of `key`, decompressed anew on every call.
  std::optional<std::string> lookup(std::string_view key) const;
  // The key answering `path`: the path's key, then with ".html", then with "/index.html",
  // then "/index.html"; nothing when not even the page is there.
  const StoredAsset* resolve(std::string_view path) const;

 private:
  const AssetTable& table_;
  std::unordered_map<std::string_view, const StoredAsset*> by_key_;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // pages only
};

AssetResponse serve_asset(const Assets& assets, std::string_view policy, std::string_view origin,
                          std::string_view url);

}  // namespace corvanta::app
