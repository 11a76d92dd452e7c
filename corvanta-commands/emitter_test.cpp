/*
 * Tests the emitter against a sink that has a real event-loop thread, so ordering and thread
 * hand-over are exercised and not simulated. Tests register views and listeners, emit, and then
 * read calls or notifications, which first wait for the queue to empty. That wait also makes the
 * log counts reliable, since delivery failures are logged from the loop thread. One TestSink plays
 * both the shell and the notification service, and a single mutex guards everything its threads
 * share.
 */
#include "corvanta-commands/emitter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;

// Bounds the wait in drain, so a stuck loop fails the test instead of hanging it.
constexpr auto kLimit = std::chrono::seconds(20);
constexpr std::string_view kFailed = "Emit through the application shell failed";

// The shell's side: web views with listener registries, and one consumer thread standing in
// for the GTK main loop that runs the queued jobs in order.
class TestSink final : public WebViewSink, public NotificationService {
 public:
  struct Call {
    WebViewId view;
    int listener;
    std::string event;
    std::string message;
    const char* buffer;  // where the message text lives: one buffer per event
  };

  TestSink() : loop_([this] { run_loop(); }) {}
  // The flag is set under the lock, so the loop cannot miss it between testing its condition and
  // going to sleep. The join has to finish before the members that the loop uses are destroyed.
  ~TestSink() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    loop_.join();
  }

  void add_view(WebViewId view, bool fails = false) {
    std::lock_guard lock(mu_);
    views_[view].fails = fails;
  }
  // Counts registrations, so listening twice for one name stands for two listeners on the page.
  void listen(WebViewId view, const std::string& event) {
    std::lock_guard lock(mu_);
    views_[view].listeners[event]++;
  }

  std::vector<WebViewId> web_views() override {
    std::lock_guard lock(mu_);
    std::vector<WebViewId> ids;
    for (const auto& [id, view] : views_) ids.push_back(id);
    return ids;
  }
  bool has_listener(WebViewId view, std::string_view event) override {
    std::lock_guard lock(mu_);
    auto it = views_.find(view);
    return it != views_.end() && it->second.listeners.contains(std::string(event));
  }
  bool post(std::move_only_function<void()> job) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    // The loop and drain wait on the same condition variable. Waking a single waiter could pick
    // drain and leave the loop asleep with a job queued.
    wake_.notify_all();
    return true;
  }
  std::expected<void, std::string> deliver(WebViewId view, std::string_view event,
                                           const std::string& message) override {
    EXPECT_EQ(std::this_thread::get_id(), loop_.get_id());
    std::lock_guard lock(mu_);
    auto& target = views_.at(view);
    if (target.fails) return std::unexpected("web view is gone");
    // Records one call per listener, numbered from 0. The text is copied, but the address is that
    // of the string passed in; it serves only for comparison, as that string may be freed later.
    for (int i = 0; i < target.listeners[std::string(event)]; ++i)
      calls_.push_back({view, i, std::string(event), message, message.data()});
    return {};
  }
  void show(const runtime::DesktopNotification& notification) override {
    EXPECT_EQ(std::this_thread::get_id(), loop_.get_id());
    std::lock_guard lock(mu_);
    notifications_.push_back(notification.title);
  }

  // Waits until every job queued so far has run.
  void drain() {
    // An empty queue is not enough: a job is taken off the queue before it runs, so running_ has
    // to be false as well.
    std::unique_lock lock(mu_);
    ASSERT_TRUE(wake_.wait_for(lock, kLimit, [&] { return jobs_.empty() && !running_; }));
  }
  std::vector<Call> calls() {
    // Runs before the lock below is taken, because drain locks the same mutex and it is not
    // recursive.
    drain();
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> notifications() {
    drain();
    std::lock_guard lock(mu_);
    return notifications_;
  }

 private:
  struct View {
    std::map<std::string, int> listeners;
    bool fails = false;
  };

  void run_loop() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Reached with an empty queue only when stopping, so jobs posted before the destructor still
      // run.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
      // The lock is released while the job runs, because deliver and show take it themselves;
      // holding it here would deadlock.
      lock.unlock();
      job();
      lock.lock();
      running_ = false;
      wake_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<WebViewId, View> views_;                    // guarded by mu_
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  std::vector<Call> calls_;                            // guarded by mu_
  std::vector<std::string> notifications_;             // guarded by mu_
  bool running_ = false;                               // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  // Declared last: the thread starts during construction and uses the mutex, the queue and the
  // flags at once, so they have to be built before it.
  std::thread loop_;
};

class EmitterTest : public ::testing::Test {
 protected:
  EmitterTest() {
    sink_->add_view(1);
    sink_->add_view(2);
  }
  // Queued jobs hold the sink: none may be left to drop the last reference on its own thread.
  ~EmitterTest() override { sink_->drain(); }
  std::shared_ptr<TestSink> sink_ = std::make_shared<TestSink>();
  DesktopEmitter emitter_{sink_, sink_};
  base::log::ScopedLevel level_{"events", base::log::Level::info};
  base::log::Capture log_;
};

TEST_F(EmitterTest, ListenerGetsEventAndPayload) {
  sink_->listen(1, "unread_total");
  emitter_.emit("unread_total", {{"count", 3}});
  auto calls = sink_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].view, 1u);
  EXPECT_EQ(json::parse(calls[0].message), json({{"event", "unread_total"}, {"payload", {{"count", 3}}}}));
  EXPECT_EQ(log_.count(kFailed), 0u);
}

TEST_F(EmitterTest, NamesOfLettersDigitsAndFourSignsPassOthersAreOnlyLogged) {
  struct Case {
    std::string name;
    bool passes;
  };
  const Case cases[] = {
      {"relay:status/ble-peer_2", true}, {"событие", true}, {"café_état", true}, {"", true},  {"٣", true},
      {"two words", false},              {"a.b", false},    {"wow!", false},     {"é\xff", false},
  };
  for (const auto& c : cases) {
    // Refused names get a listener too, so a missing delivery can only come from the name check
    // and not from nobody listening.
    sink_->listen(1, c.name);
    EXPECT_EQ(check_event_name(c.name).has_value(), c.passes) << c.name;
    emitter_.emit(c.name, "x");
  }
  std::set<std::string> delivered;
  for (const auto& call : sink_->calls()) delivered.insert(call.event);
  size_t refused = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(delivered.contains(c.name), c.passes) << c.name;
    refused += !c.passes;
  }
  // Four of the nine names are refused, and each is logged once, by emit; calling check_event_name
  // directly logs nothing.
  EXPECT_EQ(log_.count(kFailed), refused);
  auto records = log_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].target, "events");
  EXPECT_NE(records[0].text.find("event=\"two words\""), std::string::npos) << records[0].text;
  EXPECT_NE(records[0].text.find("error="), std::string::npos) << records[0].text;
}

TEST_F(EmitterTest, PayloadsAreDeliveredAsTheyAre) {
  sink_->listen(1, "e");
  for (const json& payload : {json(nullptr), json("bare"), json::array()}) emitter_.emit("e", payload);
  // The byte 0xff is not valid UTF-8. It has to arrive as U+FFFD, the bytes ef bf bd, and not cost
  // the whole event.
  emitter_.emit("e", std::string("bad \xff byte"));
  std::vector<std::string> messages;
  for (const auto& call : sink_->calls()) messages.push_back(call.message);
  EXPECT_EQ(messages, (std::vector<std::string>{R"({"event":"e","payload":null})", R"({"event":"e","payload":"bare"})",
                                                R"({"event":"e","payload":[]})",
                                                "{\"event\":\"e\",\"payload\":\"bad \xef\xbf\xbd byte\"}"}));
}

// View 1 gets one delivery that reaches both of its listeners, and view 2, listening for another
// name, gets none.
TEST_F(EmitterTest, EveryListenerOfEveryListeningViewIsCalledAndOthersGetNothing) {
  sink_->listen(1, "peers_updated");
  sink_->listen(1, "peers_updated");
  sink_->listen(2, "something_else");
  emitter_.emit("peers_updated", {{"peers", json::array()}});
  auto calls = sink_->calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.view, 1u);
    EXPECT_EQ(call.message, R"({"event":"peers_updated","payload":{"peers":[]}})");
  }
  EXPECT_NE(calls[0].listener, calls[1].listener);
}

TEST_F(EmitterTest, FailedEventDoesNotStopTheNext) {
  sink_->add_view(3, /*fails=*/true);
  sink_->listen(3, "a");
  sink_->listen(1, "b");
  emitter_.emit("a b", 1);  // bad name
  emitter_.emit("a", 2);    // delivery fails
  emitter_.emit("b", 3);
  auto calls = sink_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, "b");
  // One failure is logged by emit itself for the bad name, the other by the job on the loop
  // thread; calls has already waited for that job.
  EXPECT_EQ(log_.count(kFailed), 2u);
}

TEST_F(EmitterTest, NotificationsAreShownOnTheEventLoop) {
  emitter_.show({.title = "New message", .body = "hi", .tag = "conv", .id = 1});
  EXPECT_EQ(sink_->notifications(), std::vector<std::string>{"New message"});
}

TEST_F(EmitterTest, EventsOfEachThreadArriveInOrderAndEachPayloadIsWrittenOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  sink_->listen(1, "seq");
  sink_->listen(2, "seq");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int n = 0; n < kPerThread; ++n) emitter_.emit("seq", {{"thread", t}, {"n", n}});
    });
  }
  for (auto& thread : threads) thread.join();

  auto calls = sink_->calls();
  // 4 threads times 2500 events times 2 views makes 20000 calls.
  ASSERT_EQ(calls.size(), 2u * kThreads * kPerThread);
  std::map<std::pair<WebViewId, int>, int> next;  // (view, thread) -> next n expected
  std::map<std::string, const char*> buffer_of;   // message -> the buffer both views got
  for (const auto& call : calls) {
    auto payload = json::parse(call.message)["payload"];
    // A new pair starts at 0, which is the first n of each thread. Events of different threads may
    // interleave freely; only the order within one thread is checked.
    int& expected = next[{call.view, payload["thread"].get<int>()}];
    ASSERT_EQ(payload["n"].get<int>(), expected) << "view " << call.view;
    ++expected;
    // Each text is unique by thread and n. The first view's call stores the buffer address, and
    // the second view's call compares it and removes the entry.
    auto [it, first] = buffer_of.try_emplace(call.message, call.buffer);
    if (!first) {
      EXPECT_EQ(it->second, call.buffer) << "payload written twice: " << call.message;
      buffer_of.erase(it);  // the buffer may be reused once both views had it
    }
  }
  // An entry left over would be a message that reached only one of the two views.
  EXPECT_TRUE(buffer_of.empty());
}

}  // namespace
}  // namespace corvanta::commands
