/*
 * Tests the last-price cache against a fake tick source and a scheduler whose time moves only when
 * a test advances it, so the number of requests can be checked exactly. The fixture builds one
 * cache per test; look-ups reach the fake at once in the calling thread, while polls reach it only
 * through the scheduler. The fake logs each request, and a test empties that log between steps to
 * see which action caused which call. Only the shared-fetch test uses real threads, held in step
 * by the fake's gate.
 */
#include "platform/core/cache/current_tick_with_polling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/testing/log_capture.h"
#include "platform/core/util/text.h"

namespace yv::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TimePoint T0() { return TimePoint(seconds(1'700'000'000)); }

// One request as the source received it; `symbols` is the comma-joined list, not split.
struct Call {
  std::string symbols;
  std::string fields;
  milliseconds timeout;
};

// A history service stand-in: a price table (a symbol absent from it is left out of the answer), a switch
// that makes every call fail, and an optional gate that holds calls until it is opened.
class FakeTicks final : public TickSource {
 public:
  // The call is logged before it waits at the gate, so a held call already counts. The wait
  // releases mu_, which lets the setters and further calls in while this one is held.
  Result<data::api::Ticks> GetCurrentTicks(const std::string& symbols, const std::string& fields,
                                           milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back(Call{symbols, fields, timeout});
    ++in_flight_;
    // Wakes WaitInFlight, which waits on the same condition variable as the gate.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gated_; });
    --in_flight_;
    // Read after the gate, so a SetDown or SetPrice made while the call is held decides its
    // outcome.
    if (down_) return Status::Unavailable("connection refused");
    data::api::Ticks ticks;
    for (const std::string& s : Split(symbols, ',')) {
      auto it = prices_.find(s);
      if (it == prices_.end()) continue;
      data::api::Tick* t = ticks.add_data();
      // The price is looked up under the asked symbol, but the tick may carry another name.
      t->set_symbol(rename_.count(s) ? rename_[s] : s);
      t->set_price(it->second);
    }
    return ticks;
  }

  void SetPrice(const std::string& symbol, float price) {
    std::lock_guard<std::mutex> lock(mu_);
    prices_[symbol] = price;
  }
  void Rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mu_);
    rename_[from] = to;
  }
  void SetDown(bool down) {
    std::lock_guard<std::mutex> lock(mu_);
    down_ = down;
  }
  void Gate(bool closed) {
    std::lock_guard<std::mutex> lock(mu_);
    gated_ = closed;
    // One condition variable serves two kinds of waiter, so all are woken and each tests its own
    // condition.
    cv_.notify_all();
  }
  // Blocks until `n` calls are inside GetCurrentTicks at once. This works only with the gate
  // closed: an ungated call raises and lowers in_flight_ without releasing mu_, so a waiter never
  // sees it.
  void WaitInFlight(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return in_flight_ >= n; });
  }
  // Hands over the log and leaves it empty, so the next check counts only calls made after this
  // one.
  std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  // Guards every field below; the cache may call from several threads while the test changes
  // prices.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, float> prices_;
  std::map<std::string, std::string> rename_;
  bool down_ = false;
  bool gated_ = false;
  int in_flight_ = 0;
  std::vector<Call> calls_;
};

// Lets a test compare a joined request without depending on the order in which the cache lists its
// symbols.
std::set<std::string> SymbolSet(const std::string& joined) {
  auto parts = Split(joined, ',');
  return std::set<std::string>(parts.begin(), parts.end());
}

class CurrentTickTest : public ::testing::Test {
 protected:
  void TearDown() override { cache_.reset(); }

  // The logger in `options` is always replaced by the capturing one. The reference returned is
  // good until the next Make or TearDown.
  CurrentTickWithPolling& Make(CurrentTickOptions options = {}) {
    options.logger = log_.logger();
    cache_ = NewCurrentTickWithPolling(source_, scheduler_, std::move(options));
    return *cache_;
  }

  std::string Log() const { return log_.Text(); }

  FakeTicks source_;
  ManualScheduler scheduler_{T0()};
  testing::LogCapture log_{"", LogProfile::kDevelopment};  // an unnamed logger
  // Declared last, so it would also be destroyed first: the cache holds references to source_ and
  // scheduler_.
  std::unique_ptr<CurrentTickWithPolling> cache_;
};

TEST_F(CurrentTickTest, AMissFetchesOnceThenTheCacheAnswers) {
  source_.SetPrice("SHFE.rb2410", 3500);
  CurrentTickWithPolling& cache = Make();
  TickPtr tick = cache.Get("SHFE.rb2410");
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->price(), 3500);
  // Compares pointers: the second Get must give the very same Tick, not an equal one fetched
  // again.
  EXPECT_EQ(cache.Get("SHFE.rb2410"), tick);
  std::vector<Call> calls = source_.TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].symbols, "SHFE.rb2410");
  EXPECT_EQ(calls[0].fields, "symbol,price");
  // The default lookup_timeout; a poll would carry 10000 ms instead.
  EXPECT_EQ(calls[0].timeout, milliseconds(2000));
  EXPECT_EQ(cache.Lookup()("SHFE.rb2410"), tick);
}

TEST_F(CurrentTickTest, EmptyFieldsAskForEverything) {
  CurrentTickOptions options;
  options.fields = "";
  CurrentTickWithPolling& cache = Make(options);
  cache.Get("A.1");
  EXPECT_EQ(source_.TakeCalls().at(0).fields, "*");
}

TEST_F(CurrentTickTest, OnlyPricesAboveZeroAreKept) {
  struct Case {
    const char* symbol;
    float price;
    bool kept;
  };
  const Case cases[] = {
      {"A.pos", 1.5f, true}, {"A.zero", 0, false}, {"A.neg", -2, false}, {"A.nan", std::nanf(""), false}};
  CurrentTickWithPolling& cache = Make();
  for (const Case& c : cases) {
    source_.SetPrice(c.symbol, c.price);
    EXPECT_EQ(cache.Get(c.symbol) != nullptr, c.kept) << c.symbol;
  }
}

TEST_F(CurrentTickTest, AnAnswerUnderAnotherSpellingLeavesTheSymbolUncached) {
  source_.SetPrice("shfe.rb2410", 3500);
  source_.Rename("shfe.rb2410", "SHFE.rb2410");
  CurrentTickWithPolling& cache = Make();
  // The answer names SHFE.rb2410, so the tick is stored under that key and the lower-case look-up
  // counts as a miss.
  EXPECT_EQ(cache.Get("shfe.rb2410"), nullptr);
  EXPECT_NE(cache.Peek("SHFE.rb2410"), nullptr);
}

TEST_F(CurrentTickTest, ASymbolWithoutPriceIsAskedSeventeenTimesThenRarely) {
  source_.SetPrice("A.1", 0);
  CurrentTickOptions options;
  options.exhausted_retry = seconds(60);
  CurrentTickWithPolling& cache = Make(options);
  // The service answers each time with price 0, so these are misses and not failures: no back-off
  // applies, and all 17 (the default max_misses) fetch although the clock stands still.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(cache.Get("A.1"), nullptr);
  EXPECT_EQ(source_.TakeCalls().size(), 17u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.Get("A.1"), nullptr);
  EXPECT_TRUE(source_.TakeCalls().empty());
  // Nothing is cached, so the polls ask for nothing either.
  scheduler_.AdvanceBy(seconds(59));
  EXPECT_TRUE(source_.TakeCalls().empty());
  // A minute later it may have started trading.
  source_.SetPrice("A.1", 7);
  // 59 s and 1 s make exactly the 60 s of exhausted_retry, so the retry must be allowed at the
  // limit itself and not only after it.
  scheduler_.AdvanceBy(seconds(1));
  ASSERT_NE(cache.Get("A.1"), nullptr);
  EXPECT_EQ(source_.TakeCalls().size(), 1u);
}

TEST_F(CurrentTickTest, PollsAskForEveryCachedSymbolEachPeriod) {
  for (const char* s : {"A.1", "B.2", "C.3"}) source_.SetPrice(s, 10);
  CurrentTickOptions options;
  options.period = milliseconds(500);  // becomes 1 s
  CurrentTickWithPolling& cache = Make(options);
  EXPECT_EQ(cache.period(), seconds(1));
  scheduler_.AdvanceBy(seconds(3));
  EXPECT_TRUE(source_.TakeCalls().empty());  // nothing cached: no request

  for (const char* s : {"A.1", "B.2", "C.3"}) ASSERT_NE(cache.Get(s), nullptr);
  // Drops the three look-up fetches, so that only polls are counted from here.
  source_.TakeCalls();
  source_.SetPrice("A.1", 11);
  source_.SetPrice("B.2", 0);  // keeps its last positive tick
  // The symbols were cached at 3 s, just after a poll tick. Half a second brings no poll; the
  // second half reaches the tick at 4 s.
  scheduler_.AdvanceBy(milliseconds(500));
  EXPECT_TRUE(source_.TakeCalls().empty());
  scheduler_.AdvanceBy(milliseconds(500));
  std::vector<Call> calls = source_.TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(SymbolSet(calls[0].symbols), (std::set<std::string>{"A.1", "B.2", "C.3"}));
  EXPECT_EQ(calls[0].fields, "symbol,price");
  EXPECT_EQ(calls[0].timeout, milliseconds(10000));
  EXPECT_EQ(cache.Peek("A.1")->price(), 11);
  EXPECT_EQ(cache.Peek("B.2")->price(), 10);
  scheduler_.AdvanceBy(seconds(2));
  EXPECT_EQ(source_.TakeCalls().size(), 2u);
  std::string log = Log();
  EXPECT_NE(log.find("currentTickWithPolling.poll"), std::string::npos) << log;
  // B.2 answers with 0 in all of these polls, so each keeps just two ticks; the 3 in the log is
  // therefore not the number kept.
  EXPECT_NE(log.find("\"ticks\": 3"), std::string::npos) << log;
}

TEST_F(CurrentTickTest, ASymbolLookedUpWhileTheServiceWasDownGetsItsPriceLater) {
  source_.SetPrice("SHFE.rb2410", 3500);
  source_.SetDown(true);
  CurrentTickOptions options;
  options.period = seconds(3);
  options.failure_backoff = seconds(1);
  options.failure_backoff_max = seconds(8);
  CurrentTickWithPolling& cache = Make(options);

  // Many failed look-ups over a long outage never exhaust the symbol.
  int fetches = 0;
  // Forty rounds of 250 ms cover 10 s. With the wait doubling from 1 s, look-ups fetch at about 0,
  // 1, 3 and 7 s. TakeCalls also picks up polls that ran in the previous round's AdvanceBy, so
  // `fetches` counts both kinds of call.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(cache.Get("SHFE.rb2410"), nullptr);
    fetches += static_cast<int>(source_.TakeCalls().size());
    scheduler_.AdvanceBy(milliseconds(250));
  }
  EXPECT_GE(fetches, 3);
  EXPECT_LT(fetches, 40);  // backed off: not one call per look-up
  EXPECT_NE(Log().find("updateCurrentTickWithPolling"), std::string::npos);

  // The service comes back: the next poll brings the wanted symbol in, without another look-up.
  source_.SetDown(false);
  // The loop ended at 10 s and polls fall on multiples of 3 s, so this step takes in the one at 12
  // s.
  scheduler_.AdvanceBy(seconds(3));
  std::vector<Call> calls = source_.TakeCalls();
  ASSERT_FALSE(calls.empty());
  // Nothing is cached yet, so the wanted symbol is the whole request.
  EXPECT_EQ(calls.back().symbols, "SHFE.rb2410");
  TickPtr tick = cache.Get("SHFE.rb2410");
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->price(), 3500);
  EXPECT_TRUE(source_.TakeCalls().empty());
}

TEST_F(CurrentTickTest, AFailedLookUpIsRetriedAfterTheBackOff) {
  source_.SetPrice("A.1", 5);
  source_.SetDown(true);
  CurrentTickOptions options;
  options.period = std::chrono::hours(1);  // no poll in this test
  options.failure_backoff = seconds(2);
  CurrentTickWithPolling& cache = Make(options);
  EXPECT_EQ(cache.Get("A.1"), nullptr);
  source_.SetDown(false);
  EXPECT_EQ(cache.Get("A.1"), nullptr);  // still backing off
  EXPECT_EQ(source_.TakeCalls().size(), 1u);
  // Exactly failure_backoff, so a fetch must be allowed as soon as the wait is over.
  scheduler_.AdvanceBy(seconds(2));
  EXPECT_NE(cache.Get("A.1"), nullptr);
  EXPECT_EQ(source_.TakeCalls().size(), 1u);
}

TEST_F(CurrentTickTest, AFailedPollKeepsTheCachedTicks) {
  source_.SetPrice("A.1", 5);
  CurrentTickWithPolling& cache = Make();
  ASSERT_NE(cache.Get("A.1"), nullptr);
  source_.SetDown(true);
  // One default period, hence one poll, which fails.
  scheduler_.AdvanceBy(seconds(3));
  EXPECT_EQ(cache.Get("A.1")->price(), 5);
  EXPECT_NE(Log().find("updateCurrentTickWithPolling"), std::string::npos);
}

TEST_F(CurrentTickTest, ConcurrentMissesOfOneSymbolShareOneFetch) {
  source_.SetPrice("A.1", 5);
  CurrentTickWithPolling& cache = Make();
  source_.Gate(true);
  std::vector<std::future<TickPtr>> gets;
  // std::launch::async is needed: a deferred Get would not start until its future is read, and
  // WaitInFlight would block for good.
  gets.push_back(std::async(std::launch::async, [&] { return cache.Get("A.1"); }));
  // The first fetch must be under way before the others start; they then find either that fetch
  // or, if they come late, the cached tick. Both ways the total stays at one call.
  source_.WaitInFlight(1);
  for (int i = 0; i < 7; ++i) gets.push_back(std::async(std::launch::async, [&] { return cache.Get("A.1"); }));
  std::this_thread::sleep_for(milliseconds(20));  // let the others reach the wait (not required for the outcome)
  source_.Gate(false);
  for (auto& g : gets) EXPECT_NE(g.get(), nullptr);
  EXPECT_EQ(source_.TakeCalls().size(), 1u);
}

TEST_F(CurrentTickTest, StopEndsThePolls) {
  source_.SetPrice("A.1", 5);
  CurrentTickWithPolling& cache = Make();
  cache.Get("A.1");
  source_.TakeCalls();
  cache.Stop();
  // At the default 3 s period this span would hold ten polls.
  scheduler_.AdvanceBy(seconds(30));
  EXPECT_TRUE(source_.TakeCalls().empty());
}

}  // namespace
}  // namespace yv::cache
