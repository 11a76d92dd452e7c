/*
 * Runs handle_management_request against a scripted transport, on one thread and without real
 * waiting. RmRig holds both ends of the transport inbox: `ask` starts the handler on `io`, `serve`
 * takes its questions and replies through `answer`, and a manual clock drives the 5 s bound. A
 * test first sets `answer` or swaps `context`, then calls `ask`, then reads the answer bytes back
 * with read_request_value. Request data is MessagePack, packed by the writer or spelled out as raw
 * bytes.
 */
#include "rns-link-service/remote_management/remote_management.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"
#include "rns-link-service/remote_management/value.hpp"

namespace rns::link_service::remote_management_test {
namespace {

using namespace std::chrono_literals;
using base::ByteVec;
using base::Hash16;
using transport::RpcRequest;
using transport::RpcResponse;
namespace response = transport::response;

// RmRig records kLink as identified by kPeer and allows kPeer, so a request on kLink passes both
// checks unless a test changes one of them.
const Hash16 kLink{0x11};
const Hash16 kPeer{0x22};
const Hash16 kH1{0xA1};
const Hash16 kH2{0xA2};
const Hash16 kH3{0xA3};

ByteVec pack(const std::function<void(base::RecordWriter&)>& write) {
  base::RecordWriter w;
  write(w);
  return w.take();
}

// The rows are one, two and three hops away, so a hop limit of 2 keeps the first two and a limit
// of 0 keeps none.
std::vector<transport::PathTableRpcEntry> three_paths() {
  return {{kH1, 1.0, std::nullopt, 1, 9.0, "a"}, {kH2, 2.0, kH1, 2, 9.0, "a"}, {kH3, 3.0, kH1, 3, 9.0, "a"}};
}

// What the transport answers unless a test says otherwise.
std::optional<RpcResponse> usual_answer(const RpcRequest& r) {
  if (std::holds_alternative<transport::request::GetInterfaceStats>(r)) return response::InterfaceStats{};
  if (std::holds_alternative<transport::request::GetLinkCount>(r)) return response::IntResult{4};
  if (std::holds_alternative<transport::request::GetPathTable>(r)) return response::PathTable{three_paths()};
  // Two rows where the path table has three, so an unfiltered answer shows which table was asked
  // for.
  if (std::holds_alternative<transport::request::GetRateTable>(r)) {
    return response::RateTable{{{kH1, 0.25, 0, 0, 0, {}}, {kH2, 0.5, 0, 0, 0, {}}}};
  }
  return response::Ok{};
}

// A transport that answers each Rpc through `answer`; nothing keeps the reply sender, which
// the test may hold instead (`held`) to leave the question unanswered.
class RmRig {
 public:
  RmRig(size_t inbox_capacity = 16) {
    auto [tx, rx] = base::channel<transport::TransportCommand>(inbox_capacity);
    commands.emplace(std::move(rx));
    auto ctx = std::make_shared<RemoteManagementContext>(RemoteManagementContext{
        .identified_links = std::make_shared<LinkIdentities>(), .allowed = {kPeer}, .inbox = tx, .timers = timers});
    ctx->identified_links->by_link[kLink] = kPeer;
    context = ctx;
    // Moved last: the context took a copy of the same sender above, and both feed `commands`. A
    // test can thus fill the very inbox the handler uses.
    inbox.emplace(std::move(tx));
  }

  // Runs one request to its end and returns the handler's answer. A request may ask the transport
  // more than once, as status does for the interfaces and the link count, so each round lets the
  // handler run, serves what it sent and lets it take the reply. The bound of eight rounds keeps
  // an unanswered request from looping forever.
  std::optional<ByteVec> ask(Hash16 path_hash, ByteVec data, Hash16 link = kLink) {
    auto pending = base::async_test::start(io, handle_management_request(context, link, path_hash, std::move(data)));
    for (int round = 0; round < 8 && !pending.ready(); ++round) {
      base::async_test::run_ready(io);
      serve();
      base::async_test::run_ready(io);
    }
    // Still pending here means that a question has no reply. Moving the manual clock by the whole
    // limit ends the handler's wait at once, without the test sleeping.
    if (!pending.ready()) {
      timers.advance(kManagementQueryLimit);
      base::async_test::run_ready(io);
    }
    EXPECT_TRUE(pending.ready());
    return pending.ready() ? pending.get() : std::nullopt;
  }

  // Empties the inbox, so the handler must have run first or there is nothing to take. Commands
  // other than Rpc are dropped, which also frees the room a test filled with Tick.
  void serve() {
    while (auto command = commands->try_recv()) {
      auto* rpc = std::get_if<transport::cmd::Rpc>(&*command);
      if (!rpc) continue;
      asked.push_back(std::string(transport::rpc_request_name(rpc->request)));
      // An empty result means no reply at all. The sender then goes to `held`, because destroying
      // it would end the handler's wait early as a dropped reply, and the time bound would not be
      // reached.
      std::optional<RpcResponse> reply = answer(rpc->request);
      if (reply) {
        (void)rpc->reply.send(std::move(*reply));
      } else {
        held.push_back(std::move(rpc->reply));
      }
    }
  }

  asio::io_context io;
  // The context refers to this clock, so it is declared before `context` and destroyed after it.
  base::ManualTimers timers;
  std::optional<base::Receiver<transport::TransportCommand>> commands;
  std::optional<transport::TransportInbox> inbox;
  std::shared_ptr<const RemoteManagementContext> context;
  std::function<std::optional<RpcResponse>(const RpcRequest&)> answer = usual_answer;
  // Request names in arrival order; stays empty when a request is refused before the transport is
  // asked.
  std::vector<std::string> asked;
  std::vector<base::OneshotSender<RpcResponse>> held;
};

// The elements of the answer array.
std::vector<RequestValue> elements(const ByteVec& answer) {
  auto value = read_request_value(answer);
  EXPECT_TRUE(value.has_value());
  if (!value) return {};
  return std::get<std::vector<RequestValue>>(value->value);
}

std::vector<Hash16> row_hashes(const ByteVec& answer) {
  std::vector<Hash16> out;
  for (const auto& row : elements(answer)) {
    // A map's entries are a flat list of key, value, key, value. Both row kinds write "hash"
    // first, so index 1 holds the hash bytes; another key order in the rows would break this
    // helper.
    const auto& entries = std::get<RequestMap>(row.value).entries;
    const auto& bytes = std::get<ByteVec>(entries.at(1).value);
    Hash16 hash;
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    out.push_back(hash);
  }
  return out;
}

TEST(RemoteManagementHandlerTest, StatusAnswersWithTheLinkCountOnlyWhenAskedWithTrueFirst) {
  struct Case {
    const char* name;
    ByteVec data;
    std::optional<RpcResponse> link_count_reply;
    std::optional<uint64_t> link_count;  // absent: a one-element answer
  };
  // 0x90 is an empty array, 0x91 0xC3 is [true], and 0xC1 is a byte MessagePack never uses. The
  // first five cases have a count of 4 on offer, so its absence comes from the request data; the
  // last one lacks it because the reply has the wrong kind.
  const Case cases[] = {
      {"true alone is not an array", {0xC3}, response::IntResult{4}, std::nullopt},
      {"empty array", {0x90}, response::IntResult{4}, std::nullopt},
      {"text first", pack([](auto& w) { w.array(1).text("x"); }), response::IntResult{4}, std::nullopt},
      {"undecodable data still answers", {0xC1}, response::IntResult{4}, std::nullopt},
      {"empty data still answers", {}, response::IntResult{4}, std::nullopt},
      {"[true]", {0x91, 0xC3}, response::IntResult{4}, 4},
      {"negative count is sent as 0", {0x91, 0xC3}, response::IntResult{-3}, 0},
      {"unexpected count reply leaves it out", {0x91, 0xC3}, response::Ok{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RmRig rig;
    rig.answer = [&](const RpcRequest& r) -> std::optional<RpcResponse> {
      if (std::holds_alternative<transport::request::GetLinkCount>(r)) return c.link_count_reply;
      return response::InterfaceStats{};
    };
    auto answer = rig.ask(rig.context->status_path_hash, c.data);
    ASSERT_TRUE(answer.has_value());
    auto items = elements(*answer);
    ASSERT_EQ(items.size(), c.link_count ? 2u : 1u);
    // The report comes first in each case, even for data that cannot be decoded: the data decides
    // about the link count alone.
    EXPECT_TRUE(std::holds_alternative<RequestMap>(items[0].value));
    if (c.link_count) {
      EXPECT_EQ(std::get<uint64_t>(items[1].value), *c.link_count);
    }
  }
}

TEST(RemoteManagementHandlerTest, PathAnswersFilterByDestinationAndHops) {
  const ByteVec h1(kH1.begin(), kH1.end());
  // Made from the iterator range, so a zero byte in the hash does not end the string.
  const std::string h1_text(kH1.begin(), kH1.end());
  struct Case {
    const char* name;
    ByteVec data;
    std::optional<std::vector<Hash16>> hashes;  // absent: no answer
  };
  // A filter counts when it has 16 bytes, as bin or as str, so 15 bytes leave the table whole. A
  // hop limit keeps rows at or below it. -1 (0xFF) and 256 mean no limit; 256 cut to eight bits
  // would become 0 and drop these rows. Rates have no hop limit, and the command must match
  // exactly, case included.
  const Case cases[] = {
      {"table", pack([](auto& w) { w.array(1).text("table"); }), std::vector{kH1, kH2, kH3}},
      {"table to h as bin", pack([&](auto& w) { w.array(2).text("table").bin(h1); }), std::vector{kH1}},
      {"table to h as str", pack([&](auto& w) { w.array(2).text("table").text(h1_text); }), std::vector{kH1}},
      {"15-byte filter is no filter",
       pack([&](auto& w) { w.array(2).text("table").bin(base::ByteSpan(h1).first(15)); }),
       std::vector{kH1, kH2, kH3}},
      {"at most 2 hops", pack([](auto& w) { w.array(3).text("table").nil().u64(2); }), std::vector{kH1, kH2}},
      {"negative limit is none", {0x93, 0xA5, 't', 'a', 'b', 'l', 'e', 0xC0, 0xFF}, std::vector{kH1, kH2, kH3}},
      {"limit 256 is none, not 0", pack([](auto& w) { w.array(3).text("table").nil().u64(256); }),
       std::vector{kH1, kH2, kH3}},
      {"limit 0 keeps none here", pack([](auto& w) { w.array(3).text("table").nil().u64(0); }),
       std::vector<Hash16>{}},
      {"rates ignore the third element", pack([&](auto& w) { w.array(3).text("rates").bin(h1).u64(1); }),
       std::vector{kH1}},
      {"rates", pack([](auto& w) { w.array(1).text("rates"); }), std::vector{kH1, kH2}},
      {"command not in an array", pack([](auto& w) { w.text("table"); }), std::nullopt},
      {"empty array", {0x90}, std::nullopt},
      {"number as command", {0x91, 0x05}, std::nullopt},
      {"commands are exact bytes", pack([](auto& w) { w.array(1).text("Table"); }), std::nullopt},
      {"undecodable", {0x91, 0xC1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RmRig rig;
    auto answer = rig.ask(rig.context->path_path_hash, c.data);
    // Has to be an ASSERT: with the answer missing, row_hashes below would dereference an empty
    // optional.
    ASSERT_EQ(answer.has_value(), c.hashes.has_value());
    if (c.hashes) {
      EXPECT_EQ(row_hashes(*answer), *c.hashes);
    }
  }
}

TEST(RemoteManagementHandlerTest, EmptyTableAnswersTheEmptyArray) {
  RmRig rig;
  rig.answer = [](const RpcRequest&) -> std::optional<RpcResponse> { return response::PathTable{}; };
  // 0x90 alone is the array of zero rows, so a client can tell an empty table from a request that
  // got no answer.
  EXPECT_EQ(rig.ask(rig.context->path_path_hash, pack([](auto& w) { w.array(1).text("table"); })), ByteVec{0x90});
}

TEST(RemoteManagementHandlerTest, RefusalsAnswerNothingAndSayWhy) {
  struct Case {
    const char* name;
    Hash16 link;
    std::vector<Hash16> allowed;
    bool unknown_path;
    std::string_view log;
  };
  // The first case lists the link's own id as allowed, so it would pass if the handler took a link
  // id for an identity. An empty list allows nobody. The last case has a good link and peer, which
  // leaves the path as the reason to refuse.
  const Case cases[] = {
      {"unidentified link", Hash16{0x99}, {Hash16{0x99}, kPeer}, false,
       "remote management: request before identification — dropping"},
      {"peer not allowed", kLink, {Hash16{0x33}}, false, "remote management: peer not in allowed list — rejecting"},
      {"empty allow-list", kLink, {}, false, "remote management: peer not in allowed list — rejecting"},
      {"unknown path", kLink, {kPeer}, true, "remote management: unknown request path — dropping"},
  };
  // Lowered so that debug lines reach the capture, and set to info at the end because the level
  // outlives this test.
  base::log::set_level(kRemoteManagementTarget, base::log::Level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    RmRig rig;
    // The rig's context is const, so a changed copy replaces it before `ask`. The copy shares the
    // link map and feeds the same inbox, so the rig still serves it.
    auto context = std::make_shared<RemoteManagementContext>(*rig.context);
    context->allowed = c.allowed;
    rig.context = context;
    const Hash16 path = c.unknown_path ? request_path_hash("/other") : context->status_path_hash;
    EXPECT_FALSE(rig.ask(path, {0x91, 0xC3}, c.link).has_value());
    EXPECT_EQ(capture.count(c.log), 1u);
    // The refusal comes before the transport is asked, so a refused request costs it no work.
    EXPECT_TRUE(rig.asked.empty());
  }
  base::log::set_level(kRemoteManagementTarget, base::log::Level::info);
}

TEST(RemoteManagementHandlerTest, TransportTroubleAnswersNothingWithoutWaitingLong) {
  struct Case {
    const char* name;
    size_t inbox_capacity;
    bool fill_inbox;
    bool reply;  // else the reply sender is held and the 5 s bound ends the wait
  };
  const Case cases[] = {
      {"full inbox", 1, true, true},
      {"no reply within 5 s", 16, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RmRig rig(c.inbox_capacity);
    if (!c.reply) rig.answer = [](const RpcRequest&) -> std::optional<RpcResponse> { return std::nullopt; };
    const ByteVec table = pack([](auto& w) { w.array(1).text("table"); });
    for (const auto& [path, data] : {std::pair{rig.context->status_path_hash, ByteVec{0x90}},
                                     std::pair{rig.context->path_path_hash, table}}) {
      // With room for one command, the Tick leaves none for the handler's Rpc, and the handler
      // gives up at once. `ask` serves after the handler has run and so removes the Tick, which
      // lets the second path fill the inbox again.
      if (c.fill_inbox) {
        ASSERT_TRUE(rig.inbox->try_send(transport::cmd::Tick{}).has_value());
      }
      EXPECT_FALSE(rig.ask(path, data).has_value());
    }
    // A full inbox lets no question through. Otherwise each path asks once, which makes 2: the
    // status data is an empty array and so does not request the link count.
    EXPECT_EQ(rig.asked.size(), c.fill_inbox ? 0u : 2u);
  }
}

TEST(RemoteManagementHandlerTest, DamagedRequestDataGetsAnAnswerOrNone) {
  const ByteVec table = pack([](auto& w) { w.array(3).text("table").bin(kH2).u64(2); });
  const ByteVec rates = pack([](auto& w) { w.array(2).text("rates").text("0123456789abcdef"); });
  base::Mutator mutator(0xbadd, {table, rates, {0x91, 0xC3}});
  RmRig rig;
  for (int i = 0; i < 2000; ++i) {
    // Even turns go to status and odd ones to path, 1000 each, drawn from one stream of damaged
    // inputs, so a path can also get data shaped for the other.
    const bool status = i % 2 == 0;
    auto answer = rig.ask(status ? rig.context->status_path_hash : rig.context->path_path_hash, mutator.next());
    // Damage can cost a status request its link count but not its report, while a path request may
    // end without an answer.
    if (status) {
      EXPECT_TRUE(answer.has_value());
    }
    if (answer) {
      EXPECT_TRUE(read_request_value(*answer).has_value());
    }
  }
}

}  // namespace
}  // namespace rns::link_service::remote_management_test
