// Starts a node from a configuration directory (as a shared-instance client when another
// program already shares the instance) and asks its transport questions through
// query_transport_state, printing each answer as one line of JSON.
//
//   rpc_query --config DIR QUERY...
//
// Queries: interface_stats, path_table, link_count, next_hop:HEX, blackhole:HEX, blackholes,
// drop_path:HEX, and pause (waits for one line on stdin, so a test can change the world between
// two questions). The first output line is {"mode": "..."}.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "rns-runtime/reticulum.hpp"
#include "tests/harness/tool_runtime.hpp"

namespace {

using corvanta::harness::run_on;

namespace request = rns::transport::request;
namespace response = rns::transport::response;
using rns::transport::RpcRequest;
using rns::transport::RpcResponse;
using nlohmann::json;

// Turns 32 hexadecimal digits into a 16-byte hash; malformed text or any other length gives
// nullopt, which parse_query passes on as a query it cannot use.
std::optional<base::Hash16> hash_of(std::string_view hex) {
  auto bytes = base::from_hex(hex);
  // The exact length matters to the copy below: out has room for 16 bytes, so a longer input would
  // write past its end.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  base::Hash16 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Splits the query at its first colon: "next_hop:HEX" gives the name "next_hop" and a hash.
// Without a colon, find returns npos, so substr(0, npos) keeps the whole text as the name and the
// hash stays empty. The result is nullopt for an unknown name and for a missing or malformed hash
// alike.
std::optional<RpcRequest> parse_query(std::string_view query) {
  const size_t colon = query.find(':');
  const std::string_view name = query.substr(0, colon);
  const auto hash = colon == std::string_view::npos ? std::nullopt : hash_of(query.substr(colon + 1));
  // These four take no hash and are matched before it is checked, so text after a colon is ignored
  // for them.
  if (name == "interface_stats") return RpcRequest{request::GetInterfaceStats{}};
  if (name == "path_table") return RpcRequest{request::GetPathTable{}};
  if (name == "link_count") return RpcRequest{request::GetLinkCount{}};
  if (name == "blackholes") return RpcRequest{request::GetBlackholedIdentities{}};
  // Everything below dereferences the hash, so this check has to stay ahead of those branches.
  if (!hash) return std::nullopt;
  if (name == "next_hop") return RpcRequest{request::GetNextHop{*hash}};
  if (name == "drop_path") return RpcRequest{request::DropPath{*hash}};
  // The query chooses just the identity; the other fields of the request are fixed here.
  if (name == "blackhole")
    return RpcRequest{request::BlackholeIdentity{*hash, 3600.0, rns::transport::BlackholeReason::RateLimit, {}}};
  return std::nullopt;
}

json hex_or_null(const std::optional<base::Hash16>& hash) {
  return hash ? json(base::to_hex(*hash)) : json(nullptr);
}

// Gives an object in every case, which lets main add the "query" key to it. The kind "none" means
// no answer came at all, unlike a hash answer without a value, which is "hash" with a null value.
json to_json(const std::optional<RpcResponse>& answer) {
  if (!answer) return json{{"kind", "none"}};
  // The lambda is instantiated once per response type, and if constexpr discards the branches that
  // do not match; with a plain if, value.rows would have to compile for types without rows.
  return std::visit(
      [](const auto& value) -> json {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, response::InterfaceStats>) {
          json names = json::array();
          for (const auto& row : value.rows) names.push_back(row.name);
          return {{"kind", "interface_stats"}, {"names", names}};
        } else if constexpr (std::is_same_v<T, response::PathTable>) {
          json rows = json::array();
          for (const auto& row : value.rows)
            rows.push_back({{"hash", base::to_hex(row.hash)}, {"hops", row.hops}, {"interface", row.interface}});
          return {{"kind", "path_table"}, {"rows", rows}};
        } else if constexpr (std::is_same_v<T, response::IntResult>) {
          return {{"kind", "int"}, {"value", value.value}};
        } else if constexpr (std::is_same_v<T, response::HashResult>) {
          return {{"kind", "hash"}, {"value", hex_or_null(value.value)}};
        } else if constexpr (std::is_same_v<T, response::BlackholeList>) {
          json rows = json::array();
          // A row without a reason label still carries the "reason" key, as null, so a reader
          // finds the same keys in each row.
          for (const auto& row : value.rows)
            rows.push_back({{"identity", base::to_hex(row.identity_hash)},
                            {"reason", row.reason_label ? json(*row.reason_label) : json(nullptr)}});
          return {{"kind", "blackholes"}, {"rows", rows}};
        } else if constexpr (std::is_same_v<T, response::Ok>) {
          return {{"kind", "ok"}};
        } else {
          // Response types not named above still print a line, without their contents.
          return {{"kind", "other"}};
        }
      },
      *answer);
}

}  // namespace

int main(int argc, char** argv) {
  // A directory with no queries is accepted: the tool then starts the instance, prints the mode
  // line and stops.
  if (argc < 3 || std::string_view(argv[1]) != "--config") {
    std::fputs("usage: rpc_query --config DIR QUERY...\n", stderr);
    return 2;
  }
  base::log::load_env_levels();
  base::Runtime runtime;
  runtime.start();
  const std::filesystem::path config_dir = argv[2];
  auto started = corvanta::harness::start_tool_instance(runtime, config_dir);
  if (!started) {
    std::fprintf(stderr, "rpc_query: %s\n", started.error().text().c_str());
    return 1;
  }
  const rns::runtime::ReticulumInstance& instance = *started;
  std::printf("%s\n", json{{"mode", rns::runtime::instance_mode_name(instance.mode)}}.dump().c_str());
  // Output to a pipe is block-buffered, so a test waiting for this line before it acts needs the
  // flush.
  std::fflush(stdout);
  for (int i = 3; i < argc; ++i) {
    const std::string_view query = argv[i];
    // Handled before parsing, since it is no request: it prints nothing, and the end of standard
    // input releases it as a line does.
    if (query == "pause") {
      std::string line;
      std::getline(std::cin, line);
      continue;
    }
    // Queries are parsed one by one as they are reached, so the answers before an unknown one have
    // already been printed.
    auto request = parse_query(query);
    if (!request) {
      std::fprintf(stderr, "rpc_query: unknown query %s\n", argv[i]);
      return 2;
    }
    // The request is copied into the closure, while the instance is borrowed from main, where it
    // outlives the call. The answer is complete on return, so answers appear in the order of the
    // arguments.
    auto answer = run_on<std::optional<RpcResponse>>(runtime, [&instance, request = *request] {
      return rns::runtime::query_transport_state(instance, request);
    });
    json line = to_json(answer);
    line["query"] = std::string(query);
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  }
  // The instance is stopped by a coroutine that needs a running runtime, so this comes before
  // runtime.stop(). The bool merely gives run_on a result to return.
  run_on<bool>(runtime, [&instance]() -> asio::awaitable<bool> {
    co_await rns::runtime::stop_reticulum_instance(instance);
    co_return true;
  });
  runtime.stop();
  // Bounds the wait for the runtime to finish at five seconds, so that the process still ends if a
  // task lingers.
  runtime.join_for(std::chrono::seconds(5));
  return 0;
}
