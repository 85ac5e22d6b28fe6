// The data clients, the caches and the calendar against the built yvplat-sim, over loopback gRPC with
// the platform connections' dial options; plus an in-process service for answers with unknown fields.
#include "platform/data-serv/market_data.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "discovery.service.grpc.pb.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/testing/log_capture.h"
#include "platform/core/util/text.h"
#include "sim/platform/sim_control_client.h"
#include "sim/platform/sim_process.h"

namespace yv::marketdata {
namespace {

using platsim::SimControlClient;
using platsim::SimProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Full gRPC method paths, in the form "/package.Service/Method". The simulator's call records,
// injected failures, delays and hangs are all addressed by them.
constexpr char kGetInstruments[] = "/fundamental.api.FundamentalService/GetInstruments";
constexpr char kGetTradingTimes[] = "/fundamental.api.FundamentalService/GetTradingTimes";
constexpr char kGetCurrentTicks[] = "/history.api.HistoryService/GetCurrentTicks";
constexpr char kGetHistoryBars[] = "/history.api.HistoryService/GetHistoryBars";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// dial the result is null, which the data clients treat as having no connection. The token has to
// agree with the "authorization" metadata checked in the load test.
std::shared_ptr<grpc::Channel> DialPlatform(const std::string& address) {
  rpc::RemoteDialOptions options;
  options.token = "demo-token-1";
  options.gzip = true;
  auto channel = rpc::DialRemote(address, options);
  EXPECT_TRUE(channel.ok());
  return channel.ok() ? *channel : nullptr;
}

class MarketDataSimTest : public ::testing::Test {
 protected:
  // One simulator process serves the whole suite, while the control client, channel and data
  // clients are made anew for each test. The zone is set first, so local dates do not depend on
  // the host, and tzset makes the C library read it again.
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    sim_ = new SimProcess();
    grpc::Status s = sim_->Start();
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  static void TearDownTestSuite() {
    // The exit code is part of the check: a simulator that ends with anything but 0 fails the
    // suite.
    EXPECT_EQ(sim_->Stop(), 0);
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    control_ = std::make_unique<SimControlClient>(sim_->control_address());
    // The tests compare exact call counts and inject failures into the shared process, so each has
    // to begin from a reset simulator.
    ASSERT_TRUE(control_->Reset().ok());
    channel_ = DialPlatform(sim_->address());
    fundamental_ = std::make_unique<FundamentalClient>(channel_);
    history_ = std::make_unique<HistoryClient>(channel_);
  }

  // Returns the recorded calls as a copy, so a list fetched earlier does not grow with later
  // calls; tests fetch it again after each step. Indexes follow the order of the calls.
  std::vector<platsim::RecordedCall> Calls(const char* method) {
    auto calls = control_->Calls(method);
    EXPECT_TRUE(calls.ok());
    return calls.value;
  }

  static SimProcess* sim_;
  std::unique_ptr<SimControlClient> control_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<FundamentalClient> fundamental_;
  std::unique_ptr<HistoryClient> history_;
};

SimProcess* MarketDataSimTest::sim_ = nullptr;

TEST_F(MarketDataSimTest, InstrumentsAndTradingTimesLoadAndRefreshAsksForChanges) {
  testing::LogCapture log("Term", LogProfile::kDevelopment);
  // Serves as clock and as scheduler. Its time moves only through AdvanceBy, so the load stamp can
  // be compared for equality instead of within a tolerance.
  ManualScheduler scheduler(std::chrono::system_clock::now());
  cache::InstrumentCache instruments(scheduler);
  ASSERT_TRUE(LoadInstruments(instruments, *fundamental_, scheduler, log.logger()).ok()) << log.Text();
  const TimePoint loaded_at = scheduler.Now();
  EXPECT_EQ(instruments.UpdatedAt(), loaded_at);
  ASSERT_NE(instruments.Get("SHSE.600000"), nullptr);
  EXPECT_EQ(instruments.Get("SHFE.rb2705")->multiplier(), 10);
  const size_t loaded = instruments.GetMap()->size();
  EXPECT_GE(loaded, 10u);

  auto load_calls = Calls(kGetInstruments);
  ASSERT_EQ(load_calls.size(), 1u);
  EXPECT_TRUE(load_calls[0].request.empty());  // no field set: every instrument
  EXPECT_EQ(load_calls[0].Metadata("authorization"), "bearer demo-token-1");

  // Exercises the second start-up step on the same client; one recorded call shows that the
  // sections are fetched once and not again for each symbol looked up.
  Result<std::unique_ptr<tradetime::TradeTime>> calendar = LoadTradeTime(*fundamental_, log.logger());
  ASSERT_TRUE(calendar.ok()) << calendar.status().message();
  EXPECT_FALSE((*calendar)->GetTradeTimeConfigs().empty());
  EXPECT_FALSE((*calendar)->GetTradeTimeOfSymbol("SHFE.rb2705").empty());
  EXPECT_FALSE((*calendar)->GetTradeTimeOfSymbol("SHSE.600000").empty());
  EXPECT_EQ(Calls(kGetTradingTimes).size(), 1u);

  // A changed instrument arrives with the next refresh, which asks only for changes since the load.
  data::api::Instrument changed;
  changed.set_symbol("SHFE.rb2710");
  changed.set_multiplier(10);
  changed.set_pre_close(3200);
  changed.mutable_info()->set_price_tick(1);
  changed.mutable_info()->set_sec_type(4);
  grpc::Status upserted = control_->UpsertInstrument(changed, 3200);
  ASSERT_TRUE(upserted.ok()) << upserted.error_message();
  // The refresh runs every 300 s, so one advance of 300 s triggers exactly one.
  ASSERT_TRUE(instruments.UpdateUntil(scheduler, seconds(300), seconds(3600)));
  scheduler.AdvanceBy(seconds(300));
  ASSERT_NE(instruments.Get("SHFE.rb2710"), nullptr);
  // One more than before: the refresh adds the changed instrument to the loaded table and does not
  // replace the table with the short answer.
  EXPECT_EQ(instruments.GetMap()->size(), loaded + 1);
  EXPECT_EQ(instruments.UpdatedAt(), loaded_at + seconds(300));

  auto refresh_calls = Calls(kGetInstruments);
  // The record was not cleared after the load, so index 0 is the full load and index 1 the
  // refresh.
  ASSERT_EQ(refresh_calls.size(), 2u);
  fundamental::api::GetInstrumentsReq asked;
  ASSERT_TRUE(asked.ParseFromString(refresh_calls[1].request));
  ASSERT_TRUE(asked.has_if_modified_since());
  // Compares whole seconds only; the fraction of the load time travels in the timestamp's separate
  // nanos field.
  EXPECT_EQ(asked.if_modified_since().seconds(),
            std::chrono::duration_cast<seconds>(loaded_at.time_since_epoch()).count());
  EXPECT_TRUE(asked.symbols().empty());
  // Ends the repeating refresh while the scheduler and client it uses are still alive.
  instruments.StopUpdates();
}

TEST_F(MarketDataSimTest, AFailedInstrumentCallIsNotRetried) {
  // Only one failure is queued, so a repeated call would succeed. The returned error and the count
  // of one therefore both show that there was no second attempt.
  ASSERT_TRUE(control_->FailNext(kGetInstruments, 1, grpc::StatusCode::UNAVAILABLE, "down for a moment").ok());
  auto got = GetInstruments(*fundamental_, std::nullopt);
  EXPECT_EQ(got.status(), Status::Unavailable("down for a moment"));
  EXPECT_EQ(Calls(kGetInstruments).size(), 1u);
}

TEST_F(MarketDataSimTest, LastPricesPollWithTheConfiguredPeriod) {
  HistoryTickSource source(*history_);
  ManualScheduler scheduler(std::chrono::system_clock::now());
  cache::CurrentTickOptions options;
  options.period = seconds(2);
  testing::LogCapture log("Term", LogProfile::kDevelopment);
  options.logger = log.logger();
  auto prices = cache::NewCurrentTickWithPolling(source, scheduler, options);

  // Set before the first look-up, so this symbol never has a usable price during the test.
  ASSERT_TRUE(control_->SetPrice("SZSE.000001", 0).ok());
  cache::TickPtr tick = prices->Get("SHSE.600000");
  ASSERT_NE(tick, nullptr);
  EXPECT_GT(tick->price(), 0);
  EXPECT_EQ(prices->Get("SZSE.000001"), nullptr);  // no trades: price 0 is not kept
  auto sync_calls = Calls(kGetCurrentTicks);
  // One call for each of the two look-ups, made while the caller waits and before any poll is due.
  ASSERT_EQ(sync_calls.size(), 2u);
  history::api::GetCurrentTicksReq first;
  ASSERT_TRUE(first.ParseFromString(sync_calls[0].request));
  EXPECT_EQ(first.symbols(), "SHSE.600000");
  EXPECT_EQ(first.fields(), "symbol,price");

  ASSERT_TRUE(control_->ClearCalls(kGetCurrentTicks).ok());
  // Half the period of 2 s: nothing may be sent yet. The next second completes the period and
  // brings the first poll.
  scheduler.AdvanceBy(seconds(1));
  EXPECT_TRUE(Calls(kGetCurrentTicks).empty());
  scheduler.AdvanceBy(seconds(1));
  auto polls = Calls(kGetCurrentTicks);
  ASSERT_EQ(polls.size(), 1u);
  history::api::GetCurrentTicksReq poll;
  ASSERT_TRUE(poll.ParseFromString(polls[0].request));
  EXPECT_EQ(poll.symbols(), "SHSE.600000");  // the price-0 symbol is not polled
  scheduler.AdvanceBy(seconds(4));
  // Counted since the record was cleared: polls at 2, 4 and 6 s make three.
  EXPECT_EQ(Calls(kGetCurrentTicks).size(), 3u);
  // Compares pointers, not prices: a poll puts a new record in place, even where the price has not
  // changed.
  EXPECT_NE(prices->Peek("SHSE.600000"), tick);  // a newer record
  EXPECT_NE(log.Text().find("currentTickWithPolling.poll"), std::string::npos);
}

TEST_F(MarketDataSimTest, ASymbolLookedUpWhileTheServiceWasDownGetsItsPriceOnceItIsBack) {
  HistoryTickSource source(*history_);
  ManualScheduler scheduler(std::chrono::system_clock::now());
  cache::CurrentTickOptions options;
  options.period = seconds(3);
  testing::LogCapture log("Term", LogProfile::kDevelopment);
  options.logger = log.logger();
  auto prices = cache::NewCurrentTickWithPolling(source, scheduler, options);

  // Far more failures than the loop can use up: 30 look-ups, plus the polls that fit into 15 s at
  // a period of 3 s. The service thus stays down for the whole loop.
  ASSERT_TRUE(control_->FailNext(kGetCurrentTicks, 1000, grpc::StatusCode::UNAVAILABLE, "history down").ok());
  for (int i = 0; i < 30; ++i) {
    // The symbol has never had a price, so each look-up gives null; the cache still has to
    // remember it for polling, which the end of the test relies on.
    EXPECT_EQ(prices->Get("SHFE.rb2705"), nullptr);
    scheduler.AdvanceBy(milliseconds(500));
  }
  EXPECT_NE(log.Text().find("history down"), std::string::npos);

  // A count of 0 withdraws the failures still queued, which brings the service back.
  ASSERT_TRUE(control_->FailNext(kGetCurrentTicks, 0, grpc::StatusCode::UNAVAILABLE).ok());
  ASSERT_TRUE(control_->ClearCalls(kGetCurrentTicks).ok());
  // One full period, so a poll falls due before the look-up below.
  scheduler.AdvanceBy(seconds(3));
  cache::TickPtr tick = prices->Get("SHFE.rb2705");
  ASSERT_NE(tick, nullptr);
  EXPECT_GT(tick->price(), 0);
  EXPECT_EQ(Calls(kGetCurrentTicks).size(), 1u);  // the poll brought it; the look-up did not call
}

TEST_F(MarketDataSimTest, AHungHistoryServiceDoesNotHoldALookUpBeyondItsDeadline) {
  HistoryTickSource source(*history_);
  ManualScheduler scheduler(std::chrono::system_clock::now());
  cache::CurrentTickOptions options;
  // Short, so the test ends quickly, yet tiny beside the 20 s wait below, which leaves room for a
  // loaded machine.
  options.lookup_timeout = milliseconds(300);
  testing::LogCapture log("Term", LogProfile::kDevelopment);
  options.logger = log.logger();
  auto prices = cache::NewCurrentTickWithPolling(source, scheduler, options);

  ASSERT_TRUE(control_->Hang(kGetCurrentTicks).ok());
  // Runs on its own thread so the test can time the look-up from outside and name the cause if it
  // is held.
  auto lookup = std::async(std::launch::async, [&] { return prices->Get("SHSE.600519"); });
  ASSERT_EQ(lookup.wait_for(seconds(20)), std::future_status::ready) << "the look-up is held by the hung service";
  EXPECT_EQ(lookup.get(), nullptr);
  // This is gRPC's own text for an expired deadline, so the look-up ended by its limit and not by
  // an answer from the service.
  EXPECT_NE(log.Text().find("Deadline Exceeded"), std::string::npos) << log.Text();
  ASSERT_TRUE(control_->Release(kGetCurrentTicks).ok());

  // Once the service answers again the symbol is fetched (after its back-off) like any other.
  scheduler.AdvanceBy(seconds(2));
  EXPECT_NE(prices->Get("SHSE.600519"), nullptr);
}

TEST_F(MarketDataSimTest, DailyBarsAreRetriedOnUnavailable) {
  // Two failures are the most a request can survive: the third and last attempt has to succeed.
  ASSERT_TRUE(control_->FailNext(kGetHistoryBars, 2, grpc::StatusCode::UNAVAILABLE, "busy").ok());
  // Builds local midnight in the same zone that DailyBars uses to turn times back into dates, so
  // the days given here are the days expected in the request.
  auto local = [](int y, int m, int d) {
    return TimePoint(tradetime::TimeZone::Local().FromCivil(tradetime::CivilTime{y, m, d, 0, 0, 0, 0}));
  };
  DailyBarFunc daily = MakeDailyBarFunc(*history_);
  auto bars = daily("SHFE.rb2705", 1, local(2026, 12, 1), local(2026, 12, 11));
  ASSERT_TRUE(bars.ok()) << bars.status().message();
  ASSERT_FALSE(bars->empty());
  // Strictly rising start times: the bars are in order and no day appears twice.
  for (size_t i = 1; i < bars->size(); ++i) {
    EXPECT_LT((*bars)[i - 1].bob().seconds(), (*bars)[i].bob().seconds());
  }
  auto calls = Calls(kGetHistoryBars);
  ASSERT_EQ(calls.size(), 3u);
  // The first attempt carries no retry header; the repeats are numbered from 1.
  EXPECT_FALSE(calls[0].Metadata("x-retry-attempty").has_value());
  EXPECT_EQ(calls[1].Metadata("x-retry-attempty"), "1");
  EXPECT_EQ(calls[2].Metadata("x-retry-attempty"), "2");
  history::api::GetHistoryBarsReq req;
  // Reads the last of the three requests, so it also shows that a repeat still carries all the
  // fields. The fields checked at the end are ones DailyBars leaves unset.
  ASSERT_TRUE(req.ParseFromString(calls[2].request));
  EXPECT_EQ(req.symbols(), "SHFE.rb2705");
  EXPECT_EQ(req.frequency(), "1d");
  EXPECT_EQ(req.start_time(), "2026-12-01");
  EXPECT_EQ(req.end_time(), "2026-12-11");
  EXPECT_EQ(req.adjust_end_time(), "2026-12-11");
  EXPECT_EQ(req.adjust(), 1);
  EXPECT_TRUE(req.fields().empty());
  EXPECT_FALSE(req.skip_suspended());
  EXPECT_TRUE(req.fill_missing().empty());

  // Three failures: the last error, unchanged.
  ASSERT_TRUE(control_->ClearCalls(kGetHistoryBars).ok());
  // Exactly as many failures as attempts: a fourth attempt would succeed, so the error also proves
  // that the loop stops at three.
  ASSERT_TRUE(control_->FailNext(kGetHistoryBars, 3, grpc::StatusCode::UNAVAILABLE, "still busy").ok());
  auto failed = daily("SHFE.rb2705", 0, local(2026, 12, 1), local(2026, 12, 11));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "still busy");
  EXPECT_EQ(Calls(kGetHistoryBars).size(), 3u);
  // Another code ends at once.
  ASSERT_TRUE(control_->ClearCalls(kGetHistoryBars).ok());
  // Again a single failure, so a repeat would hide it. The count of one shows that InvalidArgument
  // is not retried.
  ASSERT_TRUE(control_->FailNext(kGetHistoryBars, 1, grpc::StatusCode::INVALID_ARGUMENT, "bad symbol").ok());
  EXPECT_EQ(daily("X.y", 0, local(2026, 12, 1), local(2026, 12, 11)).status().message(), "bad symbol");
  EXPECT_EQ(Calls(kGetHistoryBars).size(), 1u);
}

TEST_F(MarketDataSimTest, DailyBarsOfCalendarDatesSendThoseDatesAndRefuseImpossibleOnes) {
  using std::chrono::year;
  // Takes the overload with calendar dates, which has no time zone conversion: the dates must
  // arrive exactly as given.
  auto bars = DailyBars(*history_, "SHFE.rb2705", 0, year(2019) / 12 / 2, year(2019) / 12 / 20);
  ASSERT_TRUE(bars.ok()) << bars.status().message();
  auto calls = Calls(kGetHistoryBars);
  ASSERT_EQ(calls.size(), 1u);
  history::api::GetHistoryBarsReq req;
  ASSERT_TRUE(req.ParseFromString(calls[0].request));
  EXPECT_EQ(req.start_time(), "2019-12-02");
  EXPECT_EQ(req.end_time(), "2019-12-20");
  EXPECT_EQ(req.adjust_end_time(), "2019-12-20");

  ASSERT_TRUE(control_->ClearCalls(kGetHistoryBars).ok());
  struct Case {
    const char* name;
    std::chrono::year_month_day start;
    std::chrono::year_month_day end;
  };
  // The bad date is sometimes the start and sometimes the end, as both are checked. The first two
  // rows fail chrono's own validity test; the last two are valid to chrono and fail only the range
  // of years.
  const Case cases[] = {
      {"no such day", year(2026) / 2 / 30, year(2026) / 3 / 2},
      {"no such month", year(2026) / 1 / 1, year(2026) / 13 / 1},
      {"year 0", year(0) / 12 / 31, year(2026) / 1 / 1},
      {"year 10000", year(2026) / 1 / 1, year(10000) / 1 / 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DailyBars(*history_, "SHFE.rb2705", 0, c.start, c.end).status().code(), StatusCode::kInvalidArgument)
        << c.name;
  }
  EXPECT_TRUE(Calls(kGetHistoryBars).empty());  // nothing was sent
}

// A service that fails only after a while: the request's own limit ends the repeats, not three whole
// attempts.
TEST_F(MarketDataSimTest, DailyBarsStopAtTheLimitOfTheWholeRequest) {
  // Each answer, the failures included, comes after 400 ms, so time is used up by the attempts
  // themselves and not just by the waits between them.
  ASSERT_TRUE(control_->SetDelay(kGetHistoryBars, milliseconds(400)).ok());
  ASSERT_TRUE(control_->FailNext(kGetHistoryBars, 3, grpc::StatusCode::UNAVAILABLE, "busy").ok());
  MarketDataTimeouts timeouts;
  // Much longer than the whole request's 600 ms, so only the overall limit can cut an attempt
  // short. The first ends at about 400 ms; after a wait of about 50 ms the second starts at 450 ms
  // and is stopped at 600 ms.
  timeouts.daily_bars_attempt = seconds(30);
  timeouts.daily_bars = milliseconds(600);
  using std::chrono::year;
  auto bars = DailyBars(*history_, "SHFE.rb2705", 0, year(2026) / 12 / 1, year(2026) / 12 / 11, timeouts);
  // Each attempt takes at least 400 ms, so the second cannot end within 600 ms and no third starts. On a
  // loaded machine the first attempt alone can outlast the limit: then its own answer is the last word.
  EXPECT_EQ(bars.status().code(), StatusCode::kUnavailable);
  const size_t calls = Calls(kGetHistoryBars).size();
  EXPECT_LT(calls, 3u);
  // The text tells the two outcomes apart: "busy" is the service's own answer and is acceptable
  // only from a lone first attempt, while a cut-off attempt reports gRPC's deadline text.
  if (bars.status().message() == "busy") {
    EXPECT_EQ(calls, 1u) << "a second attempt ended with the service's error, not the request's limit";
  } else {
    EXPECT_EQ(bars.status().message(), "Deadline Exceeded");
  }
}

// A directory without "ds-core-rpc": the client without a connection, and start-up's error text.
TEST(MarketDataDirectoryTest, MissingFundamentalServiceGivesAClientWithoutAConnection) {
  // Starts its own simulator, because the service list is chosen at start and the suite's shared
  // process offers the fundamental service.
  SimProcess sim;
  platsim::SimProcessOptions sim_options;
  sim_options.omit_services = {"ds-core-rpc"};
  ASSERT_TRUE(sim.Start(sim_options).ok());
  auto channel = DialPlatform(sim.address());

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  discovery::api::GetServicesReq request;
  discovery::api::Services services;
  ASSERT_TRUE(discovery::api::DiscoveryService::NewStub(channel)->GetServices(&context, request, &services).ok());
  // The history service must be listed; otherwise an empty directory answer would make the check
  // for the missing service pass for the wrong reason.
  ASSERT_TRUE(services.data().count("ds-history-rpc"));
  const bool listed = services.data().count(std::string(FundamentalClient::kServiceName)) > 0;
  EXPECT_FALSE(listed);
  // The directory decides whether the client gets the channel or null. The channel itself works
  // here, so the failure below comes from the missing entry and not from the connection.
  FundamentalClient fundamental(listed ? channel : nullptr);
  EXPECT_FALSE(fundamental.connected());

  testing::LogCapture log("Term", LogProfile::kDevelopment);
  // A real clock is enough, as the load fails before anything is stamped or scheduled.
  SystemClock clock;
  cache::InstrumentCache instruments(clock);
  Status loaded = LoadInstruments(instruments, fundamental, clock, log.logger());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.message(), FundamentalClient::kNotConnectedText);
  EXPECT_NE(log.Text().find("get instruments error: "), std::string::npos);
  EXPECT_NE(log.Text().find("is not in the service directory"), std::string::npos);

  SimControlClient control(sim.control_address());
  // Asks the simulator itself, which shows that the failure arose in the client and no request
  // left it.
  auto calls = control.Calls(kGetInstruments);
  ASSERT_TRUE(calls.ok());
  EXPECT_TRUE(calls.value.empty());  // nothing was sent
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(ClientWithoutConnectionTest, EveryOperationFailsAtOnce) {
  FundamentalClient fundamental(nullptr);
  HistoryClient history(nullptr);
  using Op = std::function<rpc::RpcStatus()>;
  // The operations return different result types; this reduces each to its status so that all fit
  // one table.
  auto status_of = [](auto result) { return result.status(); };
  // Each entry makes its own context, since a gRPC client context serves a single call. None sets
  // a deadline, so the failure cannot come from a timeout.
  const std::vector<std::pair<const char*, Op>> cases = {
      {"GetFundamentals",
       [&] {
         grpc::ClientContext c;
         return status_of(fundamental.GetFundamentals(c, {}));
       }},
      {"GetInstruments",
       [&] {
         grpc::ClientContext c;
         return status_of(fundamental.GetInstruments(c, {}));
       }},
      {"GetTradingTimes",
       [&] {
         grpc::ClientContext c;
         return status_of(fundamental.GetTradingTimes(c, {}));
       }},
      {"GetOptionsByUnderlying",
       [&] {
         grpc::ClientContext c;
         return status_of(fundamental.GetOptionsByUnderlying(c, {}));
       }},
      {"GetCurrentTicks",
       [&] {
         grpc::ClientContext c;
         return status_of(history.GetCurrentTicks(c, {}));
       }},
      {"GetHistoryBars",
       [&] {
         grpc::ClientContext c;
         return status_of(history.GetHistoryBars(c, {}));
       }},
      {"GetBenchmarkReturn",
       [&] {
         grpc::ClientContext c;
         return status_of(history.GetBenchmarkReturn(c, {}));
       }},
  };
  for (const auto& [name, op] : cases) {
    rpc::RpcStatus status = op();
    EXPECT_EQ(status.code(), rpc::RpcCode::kUnavailable) << name;
    EXPECT_NE(status.message().find("is not in the service directory"), std::string::npos) << name;
  }
  HistoryTickSource source(history);
  EXPECT_EQ(source.GetCurrentTicks("A.1", "*", seconds(1)).status().message(), HistoryClient::kNotConnectedText);
  // Compared as a whole status, so kind and text both have to match.
  const Status not_connected = Status::Unavailable(std::string(HistoryClient::kNotConnectedText));
  // The default time is the epoch, whose local date is valid in any zone. It passes the date
  // check, which runs first, so the answer comes from the connection check.
  EXPECT_EQ(DailyBars(history, "A.1", 0, TimePoint(), TimePoint()).status(), not_connected);
  EXPECT_EQ(DailyBars(history, "A.1", 0, std::chrono::year(2020) / 1 / 1, std::chrono::year(2020) / 1 / 2).status(),
            not_connected);
}

// Answers that carry fields this build does not know: the client hands them out without those fields.
class UnknownFieldsService final : public history::api::HistoryService::Service {
 public:
  grpc::Status GetCurrentTicks(grpc::ServerContext*, const history::api::GetCurrentTicksReq*,
                               data::api::Ticks* rsp) override {
    data::api::Tick* tick = rsp->add_data();
    tick->set_symbol("SHSE.600000");
    tick->set_price(10.5f);
    // One unknown field sits in the nested tick and one in the enclosing answer, so a client that
    // strips only the outer message would be caught.
    tick->GetReflection()->MutableUnknownFields(tick)->AddVarint(99, 7);
    rsp->GetReflection()->MutableUnknownFields(rsp)->AddLengthDelimited(77, "future field");
    return grpc::Status::OK;
  }
};

TEST(UnknownFieldsTest, AnswersAreHandedOutWithoutUnknownFields) {
  UnknownFieldsService service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one; the number is written to `port` when the server
  // starts, so it may be read only after BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  // The raw answer does carry them ...
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  {
    grpc::ClientContext context;
    data::api::Ticks raw;
    // The control half of the test, through a plain stub: if the fields were lost on the way, the
    // checks on the client's answer would pass without proving anything.
    ASSERT_TRUE(history::api::HistoryService::NewStub(channel)->GetCurrentTicks(&context, {}, &raw).ok());
    EXPECT_FALSE(raw.GetReflection()->GetUnknownFields(raw).empty());
  }
  // ... the client's does not.
  HistoryClient client(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  auto ticks = client.GetCurrentTicks(context, {});
  ASSERT_TRUE(ticks.ok());
  ASSERT_EQ(ticks->data_size(), 1);
  EXPECT_TRUE(ticks->GetReflection()->GetUnknownFields(*ticks).empty());
  // Checks the nested message separately, because each message keeps its own set of unknown
  // fields.
  EXPECT_TRUE(ticks->data(0).GetReflection()->GetUnknownFields(ticks->data(0)).empty());
  // The known fields must survive the stripping. 10.5 has an exact binary form, so comparing for
  // equality is sound.
  EXPECT_EQ(ticks->data(0).price(), 10.5f);
  // A deadline of now cancels calls still pending instead of waiting for them, so the test cannot
  // hang here.
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace yv::marketdata
