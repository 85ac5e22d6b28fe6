// End-to-end tests of yvplat-sim: the built program runs as a child process on free ports and is
// called over loopback with the generated stubs, as the terminal server calls the platform.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "auth.service.grpc.pb.h"
#include "channel.service.grpc.pb.h"
#include "discovery.service.grpc.pb.h"
#include "fundamental.service.grpc.pb.h"
#include "history.service.grpc.pb.h"
#include "sim/platform/sim_control_client.h"
#include "sim/platform/sim_process.h"
#include "sim/platform/test_pki.h"

namespace yv::platsim {
namespace {

// Full gRPC method paths. The control calls use them to pick the method to fail, delay or hold,
// and to select its recorded calls.
constexpr char kVerifyToken[] = "/auth.api.AuthService/VerifyToken";
constexpr char kGetInstruments[] = "/fundamental.api.FundamentalService/GetInstruments";
constexpr char kGetTradingTimes[] = "/fundamental.api.FundamentalService/GetTradingTimes";
constexpr char kGetHistoryBars[] = "/history.api.HistoryService/GetHistoryBars";
constexpr char kGetCurrentTicks[] = "/history.api.HistoryService/GetCurrentTicks";

// Creating a channel does not connect yet, so an unreachable address or a TLS mismatch shows up as
// the status of the first call, not here.
std::shared_ptr<grpc::Channel> Dial(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

// The deadline is an absolute time, set just before the call. A ClientContext serves a single
// call, so every call in these tests builds its own; the default of ten seconds keeps a stuck
// simulator from blocking the run.
void SetDeadline(grpc::ClientContext& ctx, std::chrono::milliseconds d = std::chrono::seconds(10)) {
  ctx.set_deadline(std::chrono::system_clock::now() + d);
}

// Day number since 1970-01-01 in UTC+8. Midnight of 2026-09-28 there is 1790524800 s; adding 28800
// gives 1790553600, and dividing by 86400 gives 20724. Without the shift, the result would be the
// day before.
int64_t DayOf(const google::protobuf::Timestamp& ts) { return (ts.seconds() + 8 * 3600) / 86400; }

// One simulator with the default fixture for every test of the suite; each test starts with the
// switches and records cleared.
class SimTest : public ::testing::Test {
 protected:
  // Runs once before the first test. A failed ASSERT only leaves this function, so SetUp checks
  // again that the process is running.
  static void SetUpTestSuite() {
    sim_ = new SimProcess();
    const grpc::Status s = sim_->Start();
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  static void TearDownTestSuite() {
    // Also part of the test: the simulator has to end with status 0 after serving the whole suite.
    EXPECT_EQ(sim_->Stop(), 0);
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(sim_->running());
    control_ = std::make_unique<SimControlClient>(sim_->control_address());
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies use control_ and
    // channel_ without checking them.
    ASSERT_TRUE(control_->Reset().ok());
    channel_ = Dial(sim_->address());
  }

  // Static because the suite-level functions are static. The suite owns the process through this
  // raw pointer, from SetUpTestSuite to TearDownTestSuite.
  static SimProcess* sim_;
  std::unique_ptr<SimControlClient> control_;
  std::shared_ptr<grpc::Channel> channel_;
};

SimProcess* SimTest::sim_ = nullptr;

TEST_F(SimTest, DirectoryAdvertisesTheSimulatorsOwnAddress) {
  auto stub = discovery::api::DiscoveryService::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    discovery::api::ServiceNames names;
    ASSERT_TRUE(stub->GetServiceNames(&ctx, {}, &names).ok());
    std::set<std::string> got;
    for (const auto& [key, entry] : names.data()) {
      got.insert(key);
      EXPECT_EQ(entry.name(), key);
    }
    EXPECT_EQ(got, (std::set<std::string>{"auth-token-rpc", "ds-core-rpc", "ds-history-rpc", "ds-live-sub",
                                          "resource-data-rpc"}));
  }
  // An empty name list asks for the whole directory; an unknown name is left out of the answer and
  // does not fail the call.
  const struct {
    std::vector<std::string> names;
    std::set<std::string> expected;
  } cases[] = {
      {{}, {"auth-token-rpc", "ds-core-rpc", "ds-history-rpc", "ds-live-sub", "resource-data-rpc"}},
      {{"ds-core-rpc", "no-such-service"}, {"ds-core-rpc"}},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    discovery::api::GetServicesReq req;
    for (const auto& n : c.names) req.add_names(n);
    discovery::api::Services services;
    ASSERT_TRUE(stub->GetServices(&ctx, req, &services).ok());
    std::set<std::string> got;
    for (const auto& [key, entry] : services.data()) {
      got.insert(key);
      EXPECT_EQ(entry.address(), sim_->host()) << key;
      // Every service shares the one platform listener, so all entries carry the same host and
      // port. The port travels as text, hence the conversion.
      EXPECT_EQ(entry.port(), std::to_string(sim_->port())) << key;
    }
    EXPECT_EQ(got, c.expected) << c.names.size();
  }
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  discovery::api::GetServicesByTagsReq by_tags;
  by_tags.add_tags("auth");
  discovery::api::Services tagged;
  ASSERT_TRUE(stub->GetServicesByTags(&ctx, by_tags, &tagged).ok());
  // Of the five services, the tag selects just the token service.
  ASSERT_EQ(tagged.data().size(), 1u);
  EXPECT_TRUE(tagged.data().contains("auth-token-rpc"));
}

TEST_F(SimTest, TokenServiceAnswersTheFixtureUsers) {
  auto stub = auth::api::AuthService::NewStub(channel_);
  // An unknown or empty token is not an RPC error: the call succeeds, with `ok` false and no
  // profile. Reading user_id from the absent profile yields an empty string, which is why "" is
  // expected there.
  const struct {
    const char* token;
    bool ok;
    const char* user_id;
  } cases[] = {{"demo-token-1", true, "u1"}, {"demo-token-2", true, "u2"}, {"bogus", false, ""}, {"", false, ""}};
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auth::api::VerifyTokenReq req;
    req.set_token(c.token);
    auth::api::VerifyTokenRsp rsp;
    ASSERT_TRUE(stub->VerifyToken(&ctx, req, &rsp).ok()) << c.token;
    EXPECT_EQ(rsp.ok(), c.ok) << c.token;
    EXPECT_EQ(rsp.profile().user_id(), c.user_id) << c.token;
    EXPECT_EQ(rsp.has_profile(), c.ok) << c.token;
  }
}

TEST_F(SimTest, InstrumentsTradingTimesAndModifiedSince) {
  auto stub = fundamental::api::FundamentalService::NewStub(channel_);
  // Indexes the answer by symbol. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  auto get = [&](const fundamental::api::GetInstrumentsReq& req) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    data::api::Instruments rsp;
    EXPECT_TRUE(stub->GetInstruments(&ctx, req, &rsp).ok());
    std::map<std::string, data::api::Instrument> out;
    for (const auto& i : rsp.data()) out[i.symbol()] = i;
    return out;
  };
  const auto all = get({});
  std::set<std::string> exchanges;
  for (const auto& [symbol, i] : all) exchanges.insert(i.info().exchange());
  EXPECT_EQ(exchanges.size(), 7u);
  ASSERT_TRUE(all.contains("CFFEX.IF2701"));
  EXPECT_EQ(all.at("CFFEX.IF2701").multiplier(), 300);
  // These comparisons are exact, so the ratio and the price tick must arrive as doubles; 0.12 or
  // 0.2 passed through a float would no longer be equal.
  EXPECT_EQ(all.at("CFFEX.IF2701").margin_ratio(), 0.12);
  EXPECT_EQ(all.at("CFFEX.IF2701").info().price_tick(), 0.2);

  fundamental::api::GetInstrumentsReq by_exchange;
  // Several exchanges go into one comma-separated string.
  by_exchange.set_exchanges("SHFE,INE");
  for (const auto& [symbol, i] : get(by_exchange))
    EXPECT_TRUE(symbol.starts_with("SHFE.") || symbol.starts_with("INE."));

  // Everything was modified when the simulator started; an instrument upserted now is the only
  // one modified since a moment before the upsert.
  const auto before = std::chrono::system_clock::now();
  // Copies a valid instrument and renames it. The name sits in three places that have to agree:
  // the full symbol twice, and sec_id without the exchange prefix.
  data::api::Instrument added = all.at("SHFE.rb2705");
  added.set_symbol("SHFE.rb2710");
  added.mutable_info()->set_symbol("SHFE.rb2710");
  added.mutable_info()->set_sec_id("rb2710");
  ASSERT_TRUE(control_->UpsertInstrument(added).ok());
  fundamental::api::GetInstrumentsReq since;
  const auto before_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  // Splits the time into seconds and the rest: 1500000000 ns becomes 1 s and 500000000 ns. The
  // fraction matters, since a simulator started within the same second would otherwise count all
  // its instruments as changed.
  since.mutable_if_modified_since()->set_seconds(before_ns / 1000000000);
  since.mutable_if_modified_since()->set_nanos(static_cast<int32_t>(before_ns % 1000000000));
  const auto changed = get(since);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed.contains("SHFE.rb2710"));
  // Replaces only the seconds and keeps the nanoseconds, which still gives a moment in the future.
  // Nothing can have changed since then, and the call answers OK with an empty list.
  since.mutable_if_modified_since()->set_seconds(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 1);
  EXPECT_TRUE(get(since).empty());
  EXPECT_TRUE(get({}).contains("SHFE.rb2710"));

  grpc::ClientContext ctx;
  SetDeadline(ctx);
  fundamental::api::GetTradingTimesRsp times;
  ASSERT_TRUE(stub->GetTradingTimes(&ctx, {}, &times).ok());
  std::set<std::string> timed;
  bool night = false;
  for (const auto& s : times.data()) {
    timed.insert(s.exchange().begin(), s.exchange().end());
    // Turns true once some group starts with a 21:00 section. The emptiness check comes first
    // because sections(0) needs at least one element.
    for (const auto& g : s.specific()) night = night || (!g.sections().empty() && g.sections(0) == "21:00");
  }
  EXPECT_EQ(timed, (std::set<std::string>{"SHSE", "SZSE", "CFFEX", "SHFE", "DCE", "CZCE", "INE"}));
  EXPECT_TRUE(night);

  // The first context is used up, so the second call needs a new one. The stub offers this method,
  // but the simulator is expected to answer UNIMPLEMENTED.
  grpc::ClientContext other;
  SetDeadline(other);
  fundamental::api::GetTradingDatesRsp dates;
  EXPECT_EQ(stub->GetTradingDates(&other, {}, &dates).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(SimTest, TicksWalkAndBarsSkipWeekendsAndHolidays) {
  auto stub = history::api::HistoryService::NewStub(channel_);
  auto ticks = [&](const std::string& symbols, const std::string& fields) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    history::api::GetCurrentTicksReq req;
    req.set_symbols(symbols);
    req.set_fields(fields);
    data::api::Ticks rsp;
    EXPECT_TRUE(stub->GetCurrentTicks(&ctx, req, &rsp).ok());
    return rsp;
  };
  // Ticks come back in the order asked for, and the unknown symbol is dropped without an error, so
  // three symbols give two ticks.
  const data::api::Ticks first = ticks("SHSE.600000,CFFEX.IF2701,NO.SUCH", "symbol,price");
  ASSERT_EQ(first.data_size(), 2);
  EXPECT_EQ(first.data(0).symbol(), "SHSE.600000");
  EXPECT_EQ(first.data(1).symbol(), "CFFEX.IF2701");
  // A number that was not sent reads as 0 and a message that was not sent reads as absent, which
  // is how the omitted fields show here.
  for (const auto& t : first.data()) {
    EXPECT_GT(t.price(), 0);
    EXPECT_EQ(t.open(), 0);  // only the fields asked for
    EXPECT_FALSE(t.has_created_at());
  }
  std::set<float> seen;
  // Asks for at least two different prices in 50 answers, so the test depends neither on the size
  // nor on the direction of a single step.
  for (int i = 0; i < 50; ++i) seen.insert(ticks("CFFEX.IF2701", "").data(0).price());
  EXPECT_GT(seen.size(), 1u);  // the walk moves
  // Zero is a real price here, not a way to clear the setting: the next tick must report exactly
  // 0. The unknown symbol below is refused.
  ASSERT_TRUE(control_->SetPrice("CFFEX.IF2701", 0).ok());
  EXPECT_EQ(ticks("CFFEX.IF2701", "*").data(0).price(), 0);
  EXPECT_EQ(control_->SetPrice("NO.SUCH", 1).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  history::api::GetHistoryBarsReq req;
  req.set_symbols("SHFE.rb2705");
  req.set_frequency("1d");
  req.set_start_time("2026-09-28");
  req.set_end_time("2026-10-16");
  req.set_adjust_end_time("2026-10-16");
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  data::api::Bars bars;
  ASSERT_TRUE(stub->GetHistoryBars(&ctx, req, &bars).ok());
  std::vector<int64_t> days;
  for (const auto& b : bars.data()) days.push_back(DayOf(b.bob()) - 20724);  // days after 2026-09-28
  // Offset 0 is Monday, 28 September. Offsets 3 to 10 are 1 to 8 October, the holiday; 11 is
  // Friday, 9 October; 12 and 13 are the weekend; 14 to 18 are Monday to Friday, so the end date
  // is included.
  EXPECT_EQ(days, (std::vector<int64_t>{0, 1, 2, 11, 14, 15, 16, 17, 18}));

  // Each row breaks one thing: an unsupported frequency, a wrong date format, a missing start and
  // an unknown field.
  const struct {
    const char* frequency;
    const char* start;
    const char* fields;
  } bad[] = {{"60s", "2026-09-28", ""}, {"1d", "28/09/2026", ""}, {"1d", "", ""}, {"1d", "2026-09-28", "colour"}};
  for (const auto& c : bad) {
    // Starts from the request that has just succeeded, so the refusal can only come from the
    // values replaced below.
    history::api::GetHistoryBarsReq r = req;
    r.set_frequency(c.frequency);
    r.set_start_time(c.start);
    r.set_fields(c.fields);
    grpc::ClientContext bctx;
    SetDeadline(bctx);
    data::api::Bars ignored;
    EXPECT_EQ(stub->GetHistoryBars(&bctx, r, &ignored).error_code(), grpc::StatusCode::INVALID_ARGUMENT)
        << c.frequency << " " << c.start << " " << c.fields;
  }
}

TEST_F(SimTest, ChannelsForEveryoneAndPerUser) {
  auto stub = trade::api::AccountChannelService::NewStub(channel_);
  grpc::ClientContext all_ctx;
  SetDeadline(all_ctx);
  core::api::AccountChannels all;
  ASSERT_TRUE(stub->GetAllAccountChannels(&all_ctx, {}, &all).ok());
  std::set<std::string> ids;
  for (const auto& c : all.data()) {
    ids.insert(c.channel_id());
    // A mode 2 channel has to lead callers back to the simulator's own listener, while a mode 1
    // channel needs a non-empty acl_cmd property.
    if (c.mode() == 2) {
      EXPECT_EQ(c.conn_addr(0).address().at("rpcAddr"), sim_->address());
    }
    if (c.mode() == 1) {
      EXPECT_FALSE(c.conn_properties().at("acl_cmd").val().empty());
    }
  }
  EXPECT_EQ(ids, (std::set<std::string>{"ctp-sim", "ctp-live", "remote-sim"}));

  // The scheme word is accepted in either case. The second user does not get ctp-live, and an
  // unknown token is refused just like a missing one.
  const struct {
    const char* authorization;
    grpc::StatusCode code;
    std::set<std::string> ids;
  } cases[] = {
      {"bearer demo-token-1", grpc::StatusCode::OK, {"ctp-sim", "ctp-live", "remote-sim"}},
      {"Bearer demo-token-2", grpc::StatusCode::OK, {"ctp-sim", "remote-sim"}},
      {"bearer bogus", grpc::StatusCode::UNAUTHENTICATED, {}},
      {"", grpc::StatusCode::UNAUTHENTICATED, {}},
  };
  for (const auto& c : cases) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    // The empty row sends no header at all, rather than one with an empty value.
    if (*c.authorization != '\0') ctx.AddMetadata("authorization", c.authorization);
    core::api::AccountChannels rsp;
    EXPECT_EQ(stub->GetAccountChannels(&ctx, {}, &rsp).error_code(), c.code) << c.authorization;
    std::set<std::string> got;
    for (const auto& ch : rsp.data()) got.insert(ch.channel_id());
    EXPECT_EQ(got, c.ids) << c.authorization;
  }
}

TEST_F(SimTest, FailNextAndRecordedCalls) {
  auto stub = history::api::HistoryService::NewStub(channel_);
  // Arms two failures for three attempts: the first two get this status and message, the third
  // gets the real answer.
  ASSERT_TRUE(control_->FailNext(kGetHistoryBars, 2, grpc::StatusCode::UNAVAILABLE, "try later").ok());
  std::vector<grpc::Status> results;
  for (int attempt = 0; attempt < 3; ++attempt) {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    ctx.AddMetadata("authorization", "bearer demo-token-1");
    ctx.AddMetadata("sdk-lang", "cpp-20");
    ctx.AddMetadata("sdk-version", "3.0.0");
    // The first attempt carries no retry header; the next two carry "1" and "2". The records
    // checked below must show the same.
    if (attempt > 0) ctx.AddMetadata("x-retry-attempty", std::to_string(attempt));
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    history::api::GetHistoryBarsReq req;
    req.set_symbols("DCE.m2705");
    req.set_frequency("1d");
    req.set_start_time("2026-12-01");
    req.set_end_time("2026-12-11");
    data::api::Bars bars;
    results.push_back(stub->GetHistoryBars(&ctx, req, &bars));
    if (results.back().ok()) {
      // 1 December 2026 is a Tuesday, so the range holds four weekdays up to the 4th and five from
      // the 7th to the 11th: nine daily bars.
      EXPECT_EQ(bars.data_size(), 9);
    }
  }
  EXPECT_EQ(results[0].error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(results[0].error_message(), "try later");
  EXPECT_EQ(results[1].error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(results[2].ok()) << results[2].error_message();

  const auto calls = control_->Calls(kGetHistoryBars);
  ASSERT_TRUE(calls.ok()) << calls.status.error_message();
  ASSERT_EQ(calls.value.size(), 3u);
  const int codes[] = {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::OK};
  // Calls failed on purpose are recorded like answered ones, in order of arrival, with their
  // metadata and status code.
  for (size_t i = 0; i < 3; ++i) {
    const RecordedCall& c = calls.value[i];
    EXPECT_EQ(c.code, codes[i]) << i;
    EXPECT_EQ(c.Metadata("authorization"), "bearer demo-token-1");
    EXPECT_EQ(c.Metadata("sdk-lang"), "cpp-20");
    EXPECT_EQ(c.Metadata("x-retry-attempty"), i == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i)));
    history::api::GetHistoryBarsReq sent;
    // The record holds the serialized message itself, so it parses directly although the caller
    // sent it with gzip.
    ASSERT_TRUE(sent.ParseFromString(c.request));
    EXPECT_EQ(sent.symbols(), "DCE.m2705");
  }
  // Records are kept apart by method: one that was not called in this test has none, although
  // another has three.
  EXPECT_TRUE(control_->Calls(kGetCurrentTicks).value.empty());
  ASSERT_TRUE(control_->ClearCalls(kGetHistoryBars).ok());
  EXPECT_TRUE(control_->Calls(kGetHistoryBars).value.empty());

  // Two ways to be refused: a method the simulator does not know, and OK as the code of a failure
  // that should occur once. With a count of 0, as below, OK is accepted.
  const struct {
    const char* method;
    grpc::StatusCode code;
  } bad[] = {{"/no.Such/Method", grpc::StatusCode::UNAVAILABLE}, {kGetHistoryBars, grpc::StatusCode::OK}};
  for (const auto& c : bad) {
    EXPECT_EQ(control_->FailNext(c.method, 1, c.code).error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.method;
  }
  // The leading "/" may be left out.
  EXPECT_TRUE(control_->FailNext("auth.api.AuthService/VerifyToken", 0, grpc::StatusCode::OK).ok());
}

// gzip requests are accepted; answers are compressed for callers that accept gzip and plain for
// callers that accept no compression at all.
TEST_F(SimTest, CompressedAndPlainCallers) {
  const struct {
    const char* name;
    grpc_compression_algorithm request;
    // Bit n stands for gRPC's algorithm number n: 0 is no compression, 1 deflate, 2 gzip. So 0x7
    // accepts all three and 0x1 accepts plain messages only.
    unsigned accepted;  // bit set of the algorithms the caller accepts
  } cases[] = {
      {"gzip both ways", GRPC_COMPRESS_GZIP, 0x7},
      {"plain request, gzip answer", GRPC_COMPRESS_NONE, 0x7},
      {"identity only", GRPC_COMPRESS_NONE, 0x1},
  };
  for (const auto& c : cases) {
    grpc::ChannelArguments args;
    // The accepted algorithms are a property of the channel, so each case dials its own instead of
    // using the fixture's.
    args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, static_cast<int>(c.accepted));
    auto channel = grpc::CreateCustomChannel(sim_->address(), grpc::InsecureChannelCredentials(), args);
    auto stub = fundamental::api::FundamentalService::NewStub(channel);
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    if (c.request != GRPC_COMPRESS_NONE) ctx.set_compression_algorithm(c.request);
    fundamental::api::GetInstrumentsReq req;
    req.set_exchanges("SHSE,SZSE,CFFEX,SHFE,DCE,CZCE,INE");  // large enough to be worth compressing
    data::api::Instruments rsp;
    const grpc::Status s = stub->GetInstruments(&ctx, req, &rsp);
    EXPECT_TRUE(s.ok()) << c.name << ": " << s.error_message();
    // A lower bound, which also holds when an instrument upserted by another test is still
    // present.
    EXPECT_GE(rsp.data_size(), 19) << c.name;
  }
}

TEST_F(SimTest, DelayAndHang) {
  auto stub = fundamental::api::FundamentalService::NewStub(channel_);
  auto trading_times = [&](std::chrono::milliseconds deadline) {
    grpc::ClientContext ctx;
    SetDeadline(ctx, deadline);
    fundamental::api::GetTradingTimesRsp rsp;
    return stub->GetTradingTimes(&ctx, {}, &rsp);
  };

  // The delay is far longer than the deadline, so the call ends on the caller's side after 200 ms
  // and the test does not wait 30 seconds. A delay of 0 switches it off again.
  ASSERT_TRUE(control_->SetDelay(kGetTradingTimes, std::chrono::seconds(30)).ok());
  EXPECT_EQ(trading_times(std::chrono::milliseconds(200)).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(control_->SetDelay(kGetTradingTimes, std::chrono::milliseconds(0)).ok());
  EXPECT_TRUE(trading_times(std::chrono::seconds(10)).ok());

  // The two calls above are on record for this method. Left there, they would satisfy the wait for
  // one call at once, and value[0] would not be the held call.
  ASSERT_TRUE(control_->ClearCalls().ok());
  ASSERT_TRUE(control_->Hang(kGetTradingTimes).ok());
  // A held call blocks its caller, so it runs on another thread. Its 30-second deadline leaves
  // ample time for the steps before the release.
  auto held = std::async(std::launch::async, [&] { return trading_times(std::chrono::seconds(30)); });
  // Waits until the call has reached the simulator; otherwise the checks and the release below
  // could run before there is anything to hold.
  const auto arrived = control_->WaitForCalls(kGetTradingTimes, 1);
  ASSERT_TRUE(arrived.ok()) << arrived.status.error_message();
  EXPECT_EQ(arrived.value[0].code, -1);  // still held
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_TRUE(control_->Release(kGetTradingTimes).ok());
  EXPECT_TRUE(held.get().ok());
  EXPECT_EQ(control_->Calls(kGetTradingTimes).value[0].code, 0);

  // A held call whose caller gives up ends as cancelled; other methods are not held.
  ASSERT_TRUE(control_->Hang(kGetTradingTimes).ok());
  EXPECT_EQ(trading_times(std::chrono::milliseconds(200)).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  data::api::Instruments instruments;
  EXPECT_TRUE(stub->GetInstruments(&ctx, {}, &instruments).ok());
  // The caller sees its deadline before the simulator has necessarily recorded the end of the
  // call. Polls the latest record for up to 500 times 10 ms, about five seconds, until its code is
  // no longer -1.
  for (int i = 0; i < 500 && control_->Calls(kGetTradingTimes).value.back().code == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(control_->Calls(kGetTradingTimes).value.back().code, grpc::StatusCode::CANCELLED);
}

// Returns only the status code. The token in the request body is a valid one each time, so
// differences in the result come from the channel or from the caller's authorization header.
grpc::StatusCode VerifyOn(const std::shared_ptr<grpc::Channel>& channel, const std::string& authorization = "") {
  auto stub = auth::api::AuthService::NewStub(channel);
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  if (!authorization.empty()) ctx.AddMetadata("authorization", authorization);
  auth::api::VerifyTokenReq req;
  req.set_token("demo-token-1");
  auth::api::VerifyTokenRsp rsp;
  return stub->VerifyToken(&ctx, req, &rsp).error_code();
}

// Starts its own simulator because these settings are given at start and would disturb the tests
// that share one.
TEST(SimFixtureSwitches, OmittedNamesAndRequiredCallerTokens) {
  SimProcess sim;
  SimProcessOptions options;
  options.omit_services = {"ds-core-rpc"};
  options.fixture_overlay = "[server]\nrequire_auth = true\n";
  const grpc::Status started = sim.Start(options);
  ASSERT_TRUE(started.ok()) << started.error_message();
  auto channel = Dial(sim.address());

  EXPECT_EQ(VerifyOn(channel), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(VerifyOn(channel, "bearer unknown"), grpc::StatusCode::UNAUTHENTICATED);
  // The caller's token need not be the one being verified: demo-token-2 may ask about
  // demo-token-1.
  EXPECT_EQ(VerifyOn(channel, "bearer demo-token-2"), grpc::StatusCode::OK);

  auto stub = discovery::api::DiscoveryService::NewStub(channel);
  grpc::ClientContext ctx;
  SetDeadline(ctx);
  // The directory call carries a token too, since this simulator was started with require_auth.
  ctx.AddMetadata("authorization", "bearer demo-token-1");
  discovery::api::Services services;
  ASSERT_TRUE(stub->GetServices(&ctx, {}, &services).ok());
  // The five default services less the omitted one.
  EXPECT_EQ(services.data().size(), 4u);
  EXPECT_FALSE(services.data().contains("ds-core-rpc"));
  EXPECT_TRUE(services.data().contains("ds-history-rpc"));
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimTls, ServesWithItsCertificateAndIsRefusedByAnotherAuthority) {
  const std::string dir = ::testing::TempDir() + "/yvplat_sim_tls";
  // MakeTestPki needs an existing folder. The name is fixed, so a later run may find old files
  // there and overwrites them.
  std::filesystem::create_directories(dir);
  const auto pki = MakeTestPki(dir);
  ASSERT_TRUE(pki.ok()) << pki.status.error_message();
  SimProcess sim;
  SimProcessOptions options;
  options.tls_cert_file = pki.value.server_cert;
  options.tls_key_file = pki.value.server_key;
  const grpc::Status started = sim.Start(options);
  ASSERT_TRUE(started.ok()) << started.error_message();

  const struct {
    const char* name;
    std::string root;
    grpc::StatusCode code;
  } cases[] = {
      {"own authority", ReadTextFile(pki.value.ca_cert), grpc::StatusCode::OK},
      {"another authority", ReadTextFile(pki.value.other_ca_cert), grpc::StatusCode::UNAVAILABLE},
  };
  // Both clients call the same server and differ only in the authority they trust. A failed
  // handshake reaches the caller as UNAVAILABLE.
  for (const auto& c : cases) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = c.root;
    grpc::ChannelArguments args;
    // Checks the certificate against "localhost", a name it contains, whatever host the address
    // uses. The second case then fails because of the authority and not the name.
    args.SetSslTargetNameOverride("localhost");
    auto channel = grpc::CreateCustomChannel(sim.address(), grpc::SslCredentials(ssl), args);
    EXPECT_EQ(VerifyOn(channel), c.code) << c.name;
  }
  EXPECT_EQ(VerifyOn(Dial(sim.address())), grpc::StatusCode::UNAVAILABLE);  // plain text is refused
  SimControlClient control(sim.control_address());
  EXPECT_TRUE(control.Reset().ok());  // the control listener stays plain
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimLifecycle, StopsCleanlyWhileACallIsHeldAndRefusesABadFixture) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start().ok());
  SimControlClient control(sim.control_address());
  ASSERT_TRUE(control.Hang(kVerifyToken).ok());
  auto held = std::async(std::launch::async, [&] { return VerifyOn(Dial(sim.address())); });
  // Makes sure the call is really being held when Stop runs; without the wait, the process could
  // end before the call arrives.
  ASSERT_TRUE(control.WaitForCalls(kVerifyToken, 1).ok());
  EXPECT_EQ(sim.Stop(), 0);
  // Stopping must end the held call with some error; which one is left open.
  EXPECT_NE(held.get(), grpc::StatusCode::OK);
  EXPECT_FALSE(sim.running());

  SimProcessOptions bad;
  // The other symbols have the form EXCHANGE.ID; this one has no point. The program is expected to
  // exit with status 1, which Start reports as UNAVAILABLE with the exit status in its message.
  // The same SimProcess object is started again here after its Stop.
  bad.fixture_overlay = "[[instruments]]\nsymbol = \"NOPOINT\"\nprice_tick = 1\n";
  const grpc::Status refused = sim.Start(bad);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(refused.error_message().find("exited with status 1"), std::string::npos) << refused.error_message();
  EXPECT_FALSE(sim.running());
}

}  // namespace
}  // namespace yv::platsim
