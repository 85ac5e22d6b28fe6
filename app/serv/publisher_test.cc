/*
 * Checks the event publisher from the outside: records go in through the public callbacks, and the
 * tests examine the topics and payloads that reach a collecting sink and the lines that reach two
 * log files. The fixture builds each publisher with small fixed user tables and the shared sink,
 * loggers and publication-log queue, so a test with several publishers sees their output
 * accumulate. Most tests raise records first and call Start and then Stop, because Stop drains the
 * queues and joins the threads, after which the sink and the logs no longer change. The
 * environment variable has to be set before the publisher is built, since it is read only then.
 */
#include "app/serv/publisher.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace yv::serv {
namespace {

using google::protobuf::Message;
using ::testing::HasSubstr;
using ::testing::Not;

// Inside this unnamed namespace the plain name means this struct and hides the publisher's own
// type of the same name, which the batch test therefore spells serv::Publication.
struct Publication {
  std::string topic;
  std::string payload;
};

// Collects publications; thread-safe.
class Sink {
 public:
  // Called from the publishing threads while the test thread may be reading or waiting, hence the
  // lock. The texts are copied because they arrive as const references.
  void Publish(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back({topic, payload});
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so a test can index and iterate it while publishing
  // threads may still be adding.
  std::vector<Publication> Items() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  // Waits until at least `n` publications arrived (the test's own time-out ends a hang).
  void WaitFor(size_t n) {
    // The predicate is checked before the first wait, so publications that arrived before the call
    // count and no notification can be missed.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Publication> items_;
};

// Gives each test its own directory and log files, and takes the publication-log variable out of
// the environment before and after it, so that no test depends on what another one left behind.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would switch the publication log on in each publisher built
    // by tests that expect it off.
    unsetenv(kPubLogEnvVar);
    // The process id keeps test processes that run at the same time apart, and the test name does
    // so for tests within one process.
    dir_ = std::filesystem::temp_directory_path() / ("yv_publisher_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    term_ = MakeLogger("Term", "term.log");
    term_pub_ = MakeLogger("Term.TermPub", "termpub.log");
  }
  void TearDown() override {
    unsetenv(kPubLogEnvVar);
    std::filesystem::remove_all(dir_);
  }

  // A logger that cannot be built is recorded as a test failure, but the slot still gets a default
  // Logger, so the caller receives a usable pointer and the test goes on to its own checks.
  std::shared_ptr<LoggerSlot> MakeLogger(const std::string& name, const std::string& file) {
    LoggerOptions options;
    options.profile = LogProfile::kDevelopment;
    options.destinations = {(dir_ / file).string()};
    options.name = name;
    auto logger = BuildLogger(options);
    EXPECT_TRUE(logger.ok());
    return std::make_shared<LoggerSlot>(logger.ok() ? logger.value() : Logger());
  }

  // May be called several times in one test. It leaves `threads` and `publish_batch` unset, so
  // these publishers run two publishing threads and hand over one publication per call. The
  // publish function captures the fixture, so a publisher must not outlive it.
  std::unique_ptr<Publisher> MakePublisher() {
    PublisherOptions options;
    options.account_to_user = [](const std::string& id) -> std::optional<std::string> {
      // The table covers the outcomes of a look-up: A1 and A2 have users, AE has an empty user id,
      // which counts as none, and ids such as AX are missing. "A1/#" has a good user but an id
      // unfit for a topic, while AU is the reverse. The map is only read after its one-time
      // initialisation, so concurrent look-ups from the publishing threads need no lock.
      static const std::map<std::string, std::string> users = {
          {"A1", "u1"}, {"A2", "u2"}, {"AE", ""}, {"A1/#", "u1"}, {"AU", "u1/+"}};
      auto it = users.find(id);
      if (it == users.end()) return std::nullopt;
      return it->second;
    };
    options.strategy_to_user = [](const std::string& id) -> std::optional<std::string> {
      static const std::map<std::string, std::string> users = {{"S1", "u2"}, {"SE", ""}};
      auto it = users.find(id);
      if (it == users.end()) return std::nullopt;
      return it->second;
    };
    options.publish = [this](const std::string& topic, const std::string& payload) { sink_.Publish(topic, payload); };
    options.term = term_;
    options.term_pub = term_pub_;
    options.pub_log = pub_log_;
    // Stop drains and writes out everything these tests queue, however slow the machine; the production
    // limit is not what they check.
    options.drain_limit = std::chrono::minutes(10);
    return std::make_unique<Publisher>(std::move(options));
  }

  // Flushes the logger first, as lines still buffered would be missing from the file, then reads
  // the whole file afresh. It can therefore be polled while the publisher is still logging.
  std::vector<std::string> Lines(const std::shared_ptr<LoggerSlot>& slot, const std::string& file) {
    slot->Get().Flush();
    std::ifstream in(dir_ / file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  size_t CountLines(const std::shared_ptr<LoggerSlot>& slot, const std::string& file, const std::string& text) {
    size_t n = 0;
    for (const auto& line : Lines(slot, file)) n += line.find(text) != std::string::npos;
    return n;
  }

  std::filesystem::path dir_;
  std::shared_ptr<LoggerSlot> term_;
  std::shared_ptr<LoggerSlot> term_pub_;
  // Handed to the publisher instead of letting it make its own queue, so that a test can read the
  // queue's size from outside.
  std::shared_ptr<PubLogQueue> pub_log_ = std::make_shared<PubLogQueue>();
  // Not emptied between publishers of one test; such tests note the size beforehand and look only
  // at what follows.
  Sink sink_;
};

// One event kind with all that a generic test needs: how to make a record, how to raise it and
// what should come out. The tests can thus loop over the kinds without knowing the record types.
struct KindCase {
  EventKind kind;
  std::function<std::unique_ptr<Message>()> make;
  // Expects a record made by the same case's `make`, because the callback wrapper casts it without
  // a check.
  std::function<void(Publisher&, const Message&)> raise;
  std::string topic;  // after the format word
  std::string json_member;
};

// Turns a function that fills a T into a factory for the common message type. The filler is copied
// into the factory, and each call yields a fresh, independent record.
template <typename T, typename F>
std::function<std::unique_ptr<Message>()> Make(F fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// Wraps a typed callback so that it takes any Message. T is deduced from the member pointer, but
// the static_cast does not verify the record, so a case must pair Raise with Make of the same
// type.
template <typename T>
std::function<void(Publisher&, const Message&)> Raise(void (Publisher::*method)(const T&)) {
  return [method](Publisher& p, const Message& m) { (p.*method)(static_cast<const T&>(m)); };
}

// Has one entry for each of the 15 kinds. The account records use A1 (user u1), except the account
// status, which uses A2 (user u2); the strategy records use S1 (user u2). A new kind needs an
// entry here and in the table test below to be covered by both.
std::vector<KindCase> AllKinds() {
  using namespace core::api;  // NOLINT
  return {
      {EventKind::kOrderStatus, Make<Order>([](Order& m) {
         m.set_account_id("A1");
         m.set_order_id("O1");
       }),
       Raise(&Publisher::OnOrderStatusCallback), "/users/u1/accounts/A1/order", R"("orderId":"O1")"},
      {EventKind::kAlgoOrderStatus, Make<AlgoOrder>([](AlgoOrder& m) {
         m.set_account_id("A1");
         m.set_order_id("G1");
       }),
       Raise(&Publisher::OnAlgoOrderStatusCallback), "/users/u1/accounts/A1/algoOrder", R"("orderId":"G1")"},
      {EventKind::kExecRpt, Make<ExecRpt>([](ExecRpt& m) {
         m.set_account_id("A1");
         m.set_exec_id("E1");
       }),
       Raise(&Publisher::OnExecRptCallback), "/users/u1/accounts/A1/execrpt", R"("execId":"E1")"},
      {EventKind::kAccountStatus, Make<AccountStatus>([](AccountStatus& m) { m.set_account_id("A2"); }),
       Raise(&Publisher::OnAccountStatusCallback), "/users/u2/accounts/A2/status", R"("accountId":"A2")"},
      {EventKind::kCash, Make<Cash>([](Cash& m) { m.set_account_id("A1"); }), Raise(&Publisher::OnCashCallback),
       "/users/u1/accounts/A1/cash", R"("accountId":"A1")"},
      {EventKind::kPosition, Make<Position>([](Position& m) { m.set_account_id("A1"); }),
       Raise(&Publisher::OnPositionCallback), "/users/u1/accounts/A1/position", R"("accountId":"A1")"},
      {EventKind::kIndicator, Make<::performance::api::Indicator>([](::performance::api::Indicator& m) {
         m.set_account_id("A1");
         m.set_pnl_ratio(0.5);
       }),
       Raise(&Publisher::OnIndicatorCallback), "/users/u1/accounts/A1/indicator", R"("pnlRatio":0.5)"},
      {EventKind::kRiskLog, Make<::risk::api::RiskLog>([](::risk::api::RiskLog& m) {
         m.set_account_id("A1");
         m.set_msg("m");
       }),
       Raise(&Publisher::OnRiskLogCallback), "/users/u1/accounts/A1/risklog", R"("accountId":"A1")"},
      {EventKind::kStrategyStatus,
       Make<::strategy::api::StrategyStatus>([](::strategy::api::StrategyStatus& m) { m.set_strategy_id("S1"); }),
       Raise(&Publisher::OnStrategyStatusCallback), "/users/u2/strategies/S1/status", R"("strategyId":"S1")"},
      {EventKind::kStrategyLog, Make<Log>([](Log& m) {
         m.set_owner_id("S1");
         m.set_msg("hello");
       }),
       Raise(&Publisher::OnStrategyLogCallback), "/users/u2/strategies/S1/log", R"("ownerId":"S1")"},
      {EventKind::kStrategySymbol, Make<::rtconf::api::Symbols>([](::rtconf::api::Symbols& m) {
         m.set_owner_id("S1");
         m.add_symbols("SHSE.600000");
       }),
       Raise(&Publisher::OnStrategySymbolCallback), "/users/u2/strategies/S1/symbol", R"("ownerId":"S1")"},
      {EventKind::kStrategyParameter,
       Make<::rtconf::api::Parameters>([](::rtconf::api::Parameters& m) { m.set_owner_id("S1"); }),
       Raise(&Publisher::OnStrategyParameterCallback), "/users/u2/strategies/S1/parameter", R"("ownerId":"S1")"},
      {EventKind::kStrategyAccount, Make<::strategy::api::SetAccountsReq>([](::strategy::api::SetAccountsReq& m) {
         m.set_strategy_id("S1");
         m.add_account_ids("A1");
       }),
       Raise(&Publisher::OnStrategyAccountCallback), "/users/u2/strategies/S1/account", R"("accountIds":["A1"])"},
      {EventKind::kStrategyStop, Make<::strategy::api::StopCommand>([](::strategy::api::StopCommand& m) {
         m.set_strategy_id("S1");
         m.set_reason_detail("bye");
       }),
       Raise(&Publisher::OnStrategyStopCallback), "/users/u2/strategies/S1/stop", R"("reasonDetail":"bye")"},
      {EventKind::kBacktestUpdate, Make<::backtest::api::BacktestRes>([](::backtest::api::BacktestRes& m) {
         m.set_backtest_id("B1");
         // A backtest result carries its strategy id inside the request, so without this its user
         // could not be found.
         m.mutable_request()->set_strategy_id("S1");
       }),
       Raise(&Publisher::OnBacktestUpdateCallback), "/users/u2/strategies/S1/backtest", R"("backtestId":"B1")"},
  };
}

// The expected values are written out rather than derived, so a change to a name, capacity or
// topic shows up here. The three "%s" of a format stand for "pb" or "json", the user id, and the
// account or strategy id.
TEST_F(PublisherTest, KindTableCapacitiesAndFormats) {
  const struct {
    EventKind kind;
    const char* name;
    size_t capacity;
    const char* format;
  } cases[] = {
      {EventKind::kOrderStatus, "OrderStatus", 1048576, "%s/users/%s/accounts/%s/order"},
      {EventKind::kAlgoOrderStatus, "AlgoOrderStatus", 102400, "%s/users/%s/accounts/%s/algoOrder"},
      {EventKind::kExecRpt, "ExecRpt", 1048576, "%s/users/%s/accounts/%s/execrpt"},
      {EventKind::kAccountStatus, "AccountStatus", 10240, "%s/users/%s/accounts/%s/status"},
      {EventKind::kCash, "Cash", 102400, "%s/users/%s/accounts/%s/cash"},
      {EventKind::kPosition, "Position", 1048576, "%s/users/%s/accounts/%s/position"},
      {EventKind::kIndicator, "Indicator", 1048576, "%s/users/%s/accounts/%s/indicator"},
      {EventKind::kRiskLog, "RiskLog", 10240, "%s/users/%s/accounts/%s/risklog"},
      {EventKind::kStrategyStatus, "StrategyStatus", 10240, "%s/users/%s/strategies/%s/status"},
      {EventKind::kStrategyLog, "StrategyLog", 10240, "%s/users/%s/strategies/%s/log"},
      {EventKind::kStrategySymbol, "StrategySymbol", 10240, "%s/users/%s/strategies/%s/symbol"},
      {EventKind::kStrategyParameter, "StrategyParameter", 10240, "%s/users/%s/strategies/%s/parameter"},
      {EventKind::kStrategyAccount, "StrategyAccount", 10240, "%s/users/%s/strategies/%s/account"},
      {EventKind::kStrategyStop, "StrategyStop", 10240, "%s/users/%s/strategies/%s/stop"},
      {EventKind::kBacktestUpdate, "BacktestUpdate", 10240, "%s/users/%s/strategies/%s/backtest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventKindName(c.kind), c.name) << c.name;
    EXPECT_EQ(EventQueueCapacity(c.kind), c.capacity) << c.name;
    EXPECT_EQ(EventTopicFormat(c.kind), c.format) << c.name;
  }
}

TEST_F(PublisherTest, EveryKindPublishesPbThenJson) {
  for (const auto& c : AllKinds()) {
    auto publisher = MakePublisher();
    // The sink keeps the publications of earlier kinds. For the third kind `before` is 4, so its
    // pair sits at indexes 4 and 5.
    const size_t before = sink_.Items().size();
    auto record = c.make();
    // Raised before Start, which also checks that a record queued early waits for the threads and
    // is not lost.
    c.raise(*publisher, *record);
    publisher->Start();
    sink_.WaitFor(before + 2);
    publisher->Stop();
    const auto items = sink_.Items();
    // Checked after Stop has joined the threads, so a surplus third publication would be noticed
    // as well.
    ASSERT_EQ(items.size(), before + 2) << EventKindName(c.kind);
    const Publication& pb = items[before];
    const Publication& json = items[before + 1];
    EXPECT_EQ(pb.topic, "pb" + c.topic) << EventKindName(c.kind);
    EXPECT_EQ(json.topic, "json" + c.topic) << EventKindName(c.kind);
    // New() makes an empty message of the record's own runtime type, which lets the loop decode
    // the payload without naming that type.
    std::unique_ptr<Message> decoded(record->New());
    ASSERT_TRUE(decoded->ParseFromString(pb.payload)) << EventKindName(c.kind);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, *record)) << EventKindName(c.kind);
    EXPECT_THAT(json.payload, HasSubstr(c.json_member)) << EventKindName(c.kind);
    // None of the sample values contains "_id" or a space, so a match could only come from
    // snake_case field names or from padding in the JSON text.
    EXPECT_THAT(json.payload, Not(HasSubstr("_id"))) << EventKindName(c.kind);
    EXPECT_THAT(json.payload, Not(HasSubstr(" "))) << EventKindName(c.kind);
  }
}

TEST_F(PublisherTest, ZeroValuesAreLeftOutOfJson) {
  auto publisher = MakePublisher();
  core::api::Order order;
  order.set_account_id("A1");
  publisher->OnOrderStatusCallback(order);
  publisher->Start();
  publisher->Stop();
  const auto items = sink_.Items();
  ASSERT_EQ(items.size(), 2u);
  // Comparing the whole text, not a part of it, proves that none of the order's unset fields was
  // written.
  EXPECT_EQ(items[1].payload, R"({"accountId":"A1"})");
}

// A float field of an event reads as its shortest decimal; the "pb" publication carries the float as it is.
TEST_F(PublisherTest, FloatFieldsOfEventsReadAsTheirShortestDecimal) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {10.46f, "10.46"},     {3138.0f, "3138"},          {1e-7f, "1e-07"},         {3.4e38f, "3.4e+38"},
      {0.1f, "0.1"},         {-10.46f, "-10.46"},        {1.0f / 3, "0.33333334"}, {123456.7f, "123456.7"},
      {inf, "\"Infinity\""}, {std::nanf(""), "\"NaN\""},
  };
  auto publisher = MakePublisher();
  for (const Case& c : cases) {
    ::backtest::api::BacktestRes res;
    res.set_backtest_id("B1");
    res.mutable_request()->set_strategy_id("S1");
    res.mutable_progress()->set_progress(c.value);
    publisher->OnBacktestUpdateCallback(res);
  }
  publisher->Start();
  publisher->Stop();
  const auto items = sink_.Items();
  // Ten cases give 20 publications. All belong to strategy S1 and so keep their order, which puts
  // case i at index 2 * i for "pb" and 2 * i + 1 for "json".
  ASSERT_EQ(items.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(
        items[2 * i + 1].payload,
        std::string(R"({"backtestId":"B1","request":{"strategyId":"S1"},"progress":{"progress":)") + c.text + "}}");
    ::backtest::api::BacktestRes wire;
    ASSERT_TRUE(wire.ParseFromString(items[2 * i].payload));
    const float got = wire.progress().progress();
    // Compares the bits because NaN is unequal to itself, so an ordinary comparison would fail for
    // the last case.
    EXPECT_TRUE(std::memcmp(&got, &c.value, sizeof got) == 0) << c.text;
  }
}

TEST_F(PublisherTest, JsonFailureSkipsOnlyTheJsonPublication) {
  auto publisher = MakePublisher();
  core::api::Log log;
  log.set_owner_id("S1");
  // One second past 9999-12-31T23:59:59Z, the last time that protobuf's JSON form of a timestamp
  // can express. The binary form holds the number without trouble, so only the JSON step fails.
  log.mutable_created_at()->set_seconds(253402300800);  // year 10000: no RFC 3339 text
  publisher->OnStrategyLogCallback(log);
  publisher->Start();
  publisher->Stop();
  const auto items = sink_.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].topic, "pb/users/u2/strategies/S1/log");
  const auto lines = Lines(term_, "term.log");
  // Exactly one warning is expected for the one failed conversion, and it must name the record's
  // type.
  size_t warnings = 0;
  for (const auto& line : lines) {
    if (line.find("core_api.Log 调用protobuf jsonMarshaler 出错") == std::string::npos) continue;
    ++warnings;
    EXPECT_THAT(line, HasSubstr("WARN"));
    EXPECT_THAT(line, HasSubstr(R"("error": ")"));
  }
  EXPECT_EQ(warnings, 1u);
}

// Raises six records that must stay unpublished, each for its own reason: an unknown account, an
// account and a strategy with an empty user id, a backtest without a request and so without a
// strategy id, an account id with topic characters, and a user id with them.
TEST_F(PublisherTest, RecordWithoutUserIsNotPublished) {
  auto publisher = MakePublisher();
  core::api::Order unknown;
  unknown.set_account_id("AX");
  unknown.set_order_id("O9");
  publisher->OnOrderStatusCallback(unknown);
  core::api::ExecRpt empty_user;
  empty_user.set_account_id("AE");
  empty_user.set_order_id("O8");
  empty_user.set_exec_id("X8");
  publisher->OnExecRptCallback(empty_user);
  core::api::Log log;
  log.set_owner_id("SE");
  log.set_msg("quiet");
  publisher->OnStrategyLogCallback(log);
  ::backtest::api::BacktestRes no_request;
  no_request.set_backtest_id("B2");
  publisher->OnBacktestUpdateCallback(no_request);
  core::api::Cash bad_id;  // an id that would add topic levels
  bad_id.set_account_id("A1/#");
  publisher->OnCashCallback(bad_id);
  core::api::Cash bad_user;  // a user id that would add topic levels
  bad_user.set_account_id("AU");
  publisher->OnCashCallback(bad_user);
  publisher->Start();
  publisher->Stop();

  EXPECT_TRUE(sink_.Items().empty());
  const auto lines = Lines(term_, "term.log");
  // Returns the first matching line, or an empty string when there is none, so a missing line
  // makes the HasSubstr checks fail. The log texts are matched literally, spelling included, so a
  // change of wording in the publisher has to be repeated here.
  auto find = [&](const std::string& text) {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::string();
  };
  const std::string order_line =
      find("order状态变化回推,找不到这个order.AccountId对应的用户. 所以这个order的状态不推送出来");
  EXPECT_THAT(order_line, HasSubstr("WARN"));
  EXPECT_THAT(order_line, HasSubstr(R"("AccountId": "AX")"));
  EXPECT_THAT(order_line, HasSubstr(R"("OrderId": "O9")"));
  const std::string exec_line = find("execRpt回推,找不到这个execRpt.AccountId对应的用户. 所以这个execRpt不推送出来");
  EXPECT_THAT(exec_line, HasSubstr(R"("ExecId": "X8")"));
  const std::string log_line = find("(onStrategyLogCallback) teminal mqtt pub msg, cannot get user");
  EXPECT_THAT(log_line, HasSubstr("INFO"));
  EXPECT_THAT(log_line, HasSubstr("logparam"));
  EXPECT_THAT(log_line, HasSubstr("quiet"));
  EXPECT_THAT(find("(onBacktestUpdateCallback) teminal mqtt pub msg, cannot get user"), HasSubstr("B2"));
  // One line for the account id "A1/#", whose user is valid, and one for account AU, whose user id
  // is "u1/+".
  EXPECT_EQ(CountLines(term_, "term.log", "not a single topic level"), 2u);
}

// A backtest result handed over in its encoding is published as the record itself would be, byte for byte,
// and one without a user is logged with the record's text.
TEST_F(PublisherTest, EncodedBacktestUpdatesPublishAsTheirRecords) {
  ::backtest::api::BacktestRes full;
  full.set_backtest_id("B1");
  full.mutable_request()->set_strategy_id("S1");
  // The sum is 0.30000000000000004 as a double, not 0.3, so a path that rounded it would produce a
  // different payload.
  full.mutable_request()->set_initial_cash(0.1 + 0.2);
  core::api::Order* order = full.mutable_request()->add_orders();
  order->set_symbol("SHSE.600000");
  order->set_price(10.46);
  order->mutable_created_at()->set_seconds(1556676000);
  full.mutable_progress()->set_progress(1.0f / 3);
  ::backtest::api::BacktestRes no_request;
  no_request.set_backtest_id("B2");
  const ::backtest::api::BacktestRes* records[] = {&full, &no_request};
  std::vector<Publication> by_record, by_encoding;
  // Publishes the same two records twice, first by copy and then by encoding, through a new
  // publisher each time. The sink spans both passes: the first pass fills indexes 0 and 1, and the
  // second starts at `before` = 2.
  for (const bool encoded : {false, true}) {
    auto publisher = MakePublisher();
    const size_t before = sink_.Items().size();
    for (const ::backtest::api::BacktestRes* res : records) {
      if (encoded) {
        publisher->OnBacktestUpdateEncoded(*res, std::make_shared<const std::string>(res->SerializeAsString()));
      } else {
        publisher->OnBacktestUpdateCallback(*res);
      }
    }
    publisher->Start();
    publisher->Stop();
    const auto items = sink_.Items();
    (encoded ? by_encoding : by_record).assign(items.begin() + static_cast<std::ptrdiff_t>(before), items.end());
  }
  // Two publications per pass, not four, because the record without a request has no user.
  ASSERT_EQ(by_record.size(), 2u);
  ASSERT_EQ(by_encoding.size(), by_record.size());
  for (size_t i = 0; i < by_record.size(); ++i) {
    EXPECT_EQ(by_encoding[i].topic, by_record[i].topic);
    EXPECT_EQ(by_encoding[i].payload, by_record[i].payload) << by_record[i].topic;
  }
  // The record without a request is logged once in each pass. That its id B2 appears in both lines
  // shows that the encoded form was decoded for the log.
  EXPECT_EQ(CountLines(term_, "term.log", "(onBacktestUpdateCallback) teminal mqtt pub msg, cannot get user"), 2u);
  EXPECT_EQ(CountLines(term_, "term.log", R"(B2)"), 2u);
}

TEST_F(PublisherTest, OrderWithinOneKindHoldsAndPbPrecedesJson) {
  auto publisher = MakePublisher();
  publisher->Start();
  constexpr int kCount = 2000;
  // A second producer on another account and kind makes the two streams interleave, so the order
  // of the orders is tested under competition for the threads and the sink.
  std::thread other([&] {
    core::api::Cash cash;
    cash.set_account_id("A2");
    for (int i = 0; i < kCount; ++i) publisher->OnCashCallback(cash);
  });
  core::api::Order order;
  order.set_account_id("A1");
  for (int i = 0; i < kCount; ++i) {
    order.set_order_id(std::to_string(i));
    publisher->OnOrderStatusCallback(order);
  }
  other.join();
  publisher->Stop();
  const auto items = sink_.Items();
  // Two producers with 2000 records each, published twice, give 8000.
  ASSERT_EQ(items.size(), 4u * kCount);
  int next = 0;
  // Stepping in pairs relies on the "json" publication directly following its "pb" one in the
  // sink, even with two publishing threads; another record's publication in between would fail the
  // checks. Dropping the first two characters of "pb/users/..." leaves the part that both topics
  // share.
  for (size_t i = 0; i < items.size(); i += 2) {
    ASSERT_EQ(items[i].topic.substr(0, 3), "pb/") << i;
    ASSERT_EQ(items[i + 1].topic, "json" + items[i].topic.substr(2)) << i;
    if (items[i].topic == "pb/users/u1/accounts/A1/order") {
      core::api::Order got;
      ASSERT_TRUE(got.ParseFromString(items[i].payload));
      EXPECT_EQ(got.order_id(), std::to_string(next++));
    }
  }
  EXPECT_EQ(next, kCount);
}

// Several publishing threads: each account's records stay in order, every batch goes out in one call of the
// batch function, and in it each event's "pb" publication is followed by its "json" one.
TEST_F(PublisherTest, PublishingThreadsKeepTheOrderOfEachTopicAndHandOverBatches) {
  // Guards `batches`, since batches of different shards may be handed over from several threads at
  // once. It is declared, like `batches`, before the publisher, so both outlive the threads that
  // use them.
  std::mutex mu;
  std::vector<std::vector<serv::Publication>> batches;
  PublisherOptions options;
  // Gives every account a user of its own, for example "u-A5" for A5, so a record published under
  // another account's topic would be noticed.
  options.account_to_user = [](const std::string& id) -> std::optional<std::string> { return "u-" + id; };
  options.publish_batch = [&](std::vector<serv::Publication>& publications) {
    std::lock_guard<std::mutex> lock(mu);
    // Moving the whole vector out is permitted by the batch function's contract, and it preserves
    // the batch boundaries for the checks below.
    batches.push_back(std::move(publications));
  };
  options.threads = 4;
  options.term = term_;
  Publisher publisher(std::move(options));
  publisher.Start();
  constexpr int kAccounts = 12;
  constexpr int kEach = 400;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Producer p serves accounts p, p + 3, p + 6 and p + 9, so producer 1 raises A1, A4, A7
        // and A10. Each account must have a single producer: with two, its order ids would already
        // be queued out of sequence.
        for (int a = p; a < kAccounts; a += 3) {
          core::api::Order order;
          order.set_account_id("A" + std::to_string(a));
          order.set_order_id(std::to_string(i));
          publisher.OnOrderStatusCallback(order);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  publisher.Stop();

  // Holds the next expected order id per topic and starts at 0 for a topic not seen yet. It
  // carries over from batch to batch, so the order is checked across batches as well as inside
  // them.
  std::map<std::string, int> next;  // per pb topic
  size_t total = 0;
  for (const auto& batch : batches) {
    ASSERT_EQ(batch.size() % 2, 0u);
    for (size_t i = 0; i < batch.size(); i += 2) {
      ASSERT_EQ(batch[i].topic.substr(0, 3), "pb/");
      ASSERT_EQ(batch[i + 1].topic, "json" + batch[i].topic.substr(2));
      core::api::Order got;
      ASSERT_TRUE(got.ParseFromString(batch[i].payload));
      EXPECT_EQ(batch[i].topic, "pb/users/u-" + got.account_id() + "/accounts/" + got.account_id() + "/order");
      ASSERT_EQ(got.order_id(), std::to_string(next[batch[i].topic]++)) << batch[i].topic;
      EXPECT_THAT(batch[i + 1].payload, HasSubstr("\"orderId\":\"" + got.order_id() + "\""));
      total += 2;
    }
  }
  // 12 accounts with 400 orders each, published twice, make 9600.
  EXPECT_EQ(total, 2u * kAccounts * kEach);
  EXPECT_EQ(next.size(), static_cast<size_t>(kAccounts));
  // Fewer calls than the 4800 records means that at least one call carried more than one record.
  EXPECT_LT(batches.size(), static_cast<size_t>(kAccounts * kEach));  // records were taken several at a time
}

// The publisher is started only after the changes, so the record is still queued while the caller
// alters it. The nested and repeated fields are changed too, because a shallow copy would pass a
// test of the top-level id alone.
TEST_F(PublisherTest, CallerMayChangeItsRecordAtOnce) {
  auto publisher = MakePublisher();
  ::backtest::api::BacktestRes res;
  res.set_backtest_id("B1");
  res.mutable_request()->set_strategy_id("S1");
  res.mutable_request()->add_initial_positions()->set_symbol("SHSE.600000");
  publisher->OnBacktestUpdateCallback(res);
  res.set_backtest_id("changed");
  res.mutable_request()->set_strategy_id("SX");
  res.mutable_request()->mutable_initial_positions(0)->set_symbol("changed");
  res.clear_request();
  publisher->Start();
  publisher->Stop();
  const auto items = sink_.Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].topic, "pb/users/u2/strategies/S1/backtest");
  ::backtest::api::BacktestRes got;
  ASSERT_TRUE(got.ParseFromString(items[0].payload));
  EXPECT_EQ(got.backtest_id(), "B1");
  ASSERT_EQ(got.request().initial_positions_size(), 1);
  EXPECT_EQ(got.request().initial_positions(0).symbol(), "SHSE.600000");
}

TEST_F(PublisherTest, FullQueueMakesCallerWaitUntilSpaceFrees) {
  auto publisher = MakePublisher();
  // This kind has one of the smallest capacities, 10240, which keeps filling the queue quick. With
  // no publishing thread running, nothing leaves it meanwhile.
  const size_t capacity = EventQueueCapacity(EventKind::kStrategyStop);
  ::strategy::api::StopCommand stop;
  stop.set_strategy_id("S1");
  for (size_t i = 0; i < capacity; ++i) {
    // Numbers the records from 0 to 10239 so that their order can be checked after publishing.
    stop.set_reason(static_cast<int32_t>(i));
    publisher->OnStrategyStopCallback(stop);
  }
  ASSERT_EQ(publisher->QueuedCount(EventKind::kStrategyStop), capacity);

  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    ::strategy::api::StopCommand last;
    last.set_strategy_id("S1");
    last.set_reason_detail("last");
    publisher->OnStrategyStopCallback(last);
    returned = true;
  });
  // The warning is logged once the callback has found the queue full, so polling for it replaces a
  // guess at how long the other thread needs to get there.
  const std::string full_text = "pub StrategyStop chan满了, 继续等待";
  while (CountLines(term_, "term.log", full_text) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Other kinds are not held up by the full queue.
  core::api::Cash cash;
  cash.set_account_id("A1");
  // Runs on the test thread, which would hang here if a full queue held up callers of other kinds.
  publisher->OnCashCallback(cash);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(publisher->QueuedCount(EventKind::kStrategyStop), capacity);

  // The threads now take records and make room, which lets the waiting callback queue its record
  // and return. Joining before Stop matters, because Stop would release the caller by dropping
  // that record.
  publisher->Start();
  waiter.join();
  EXPECT_TRUE(returned.load());
  publisher->Stop();
  EXPECT_EQ(CountLines(term_, "term.log", full_text), 1u);

  std::vector<::strategy::api::StopCommand> stops;
  for (const auto& item : sink_.Items()) {
    // Skips the "json" publications and the cash record that was queued in between.
    if (item.topic != "pb/users/u2/strategies/S1/stop") continue;
    stops.emplace_back();
    ASSERT_TRUE(stops.back().ParseFromString(item.payload));
  }
  // The 10240 records that filled the queue plus the one that waited, which must come out last.
  ASSERT_EQ(stops.size(), capacity + 1);
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(stops[i].reason(), static_cast<int32_t>(i));
  EXPECT_EQ(stops.back().reason_detail(), "last");
}

TEST_F(PublisherTest, StopDrainsEveryQueue) {
  auto publisher = MakePublisher();
  const auto kinds = AllKinds();
  constexpr int kEach = 50;
  for (int i = 0; i < kEach; ++i) {
    for (const auto& c : kinds) c.raise(*publisher, *c.make());
  }
  publisher->Start();
  publisher->Stop();
  // 15 kinds with 50 records each, published twice, make 1500.
  EXPECT_EQ(sink_.Items().size(), 2u * kEach * kinds.size());
  for (const auto& c : kinds) EXPECT_EQ(publisher->QueuedCount(c.kind), 0u);
}

TEST_F(PublisherTest, StopReleasesWaitingCallersAndLaterCallsDrop) {
  auto publisher = MakePublisher();  // never started
  ::strategy::api::StopCommand stop;
  stop.set_strategy_id("S1");
  // Without publishing threads the queue stays full, so the next caller can get out only through
  // Stop.
  for (size_t i = 0; i < EventQueueCapacity(EventKind::kStrategyStop); ++i) publisher->OnStrategyStopCallback(stop);
  std::thread waiter([&] { publisher->OnStrategyStopCallback(stop); });
  while (CountLines(term_, "term.log", "pub StrategyStop chan满了, 继续等待") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  publisher->Stop();
  waiter.join();  // released, not left waiting
  publisher->OnStrategyStopCallback(stop);
  EXPECT_TRUE(sink_.Items().empty());
  // One warning for the caller that was waiting and one for the call made after Stop. The 10240
  // records left in the queue are covered together by the single warning checked next.
  EXPECT_EQ(CountLines(term_, "term.log", "publisher stopped; event dropped"), 2u);
  EXPECT_EQ(CountLines(term_, "term.log", "publisher stopped with events still queued"), 1u);
}

TEST_F(PublisherTest, PublicationLogOffWithoutVariable) {
  auto publisher = MakePublisher();
  EXPECT_FALSE(publisher->pub_log_enabled());
  // The refusal must also be silent: the writer's start line is checked to be absent below.
  EXPECT_FALSE(publisher->StartPubLogWriter());
  core::api::Cash cash;
  cash.set_account_id("A1");
  publisher->OnCashCallback(cash);
  publisher->Start();
  publisher->Stop();
  EXPECT_EQ(sink_.Items().size(), 2u);
  EXPECT_EQ(CountLines(term_, "term.log", "启动 终端mqtt对外publish信息记录..."), 0u);
  EXPECT_TRUE(Lines(term_pub_, "termpub.log").empty());
}

TEST_F(PublisherTest, PublicationLogWritesEachPbPublicationWithEveryField) {
  // Has to precede MakePublisher, because the publisher reads the variable in its constructor and
  // does not look again.
  setenv(kPubLogEnvVar, "1", 1);
  auto publisher = MakePublisher();
  ASSERT_TRUE(publisher->pub_log_enabled());
  publisher->Start();
  ASSERT_TRUE(publisher->StartPubLogWriter());
  core::api::Order order;
  order.set_account_id("A1");
  publisher->OnOrderStatusCallback(order);
  publisher->OnOrderStatusCallback(order);
  ::strategy::api::StopCommand stop;
  stop.set_strategy_id("S1");
  publisher->OnStrategyStopCallback(stop);
  // Also writes out the publication log and joins its writer, so the file is complete when it is
  // read.
  publisher->Stop();

  EXPECT_EQ(CountLines(term_, "term.log", "启动 终端mqtt对外publish信息记录..."), 1u);
  const auto lines = Lines(term_pub_, "termpub.log");
  // Two orders and one stop command give three lines; the "json" publications are not logged.
  ASSERT_EQ(lines.size(), 3u);
  size_t orders = 0;
  for (const auto& line : lines) {
    if (line.find("终端mqtt发布 OrderStatus") == std::string::npos) continue;
    ++orders;
    EXPECT_THAT(line, HasSubstr(R"("topic": "pb/users/u1/accounts/A1/order")"));
    EXPECT_THAT(line, HasSubstr(R"("data": {"data":{)"));
    EXPECT_THAT(line, HasSubstr(R"("accountId":"A1")"));
    EXPECT_THAT(line, HasSubstr(R"("orderId":"")"));  // zero values written
    EXPECT_THAT(line, HasSubstr(R"("pubTime": ")"));
  }
  EXPECT_EQ(orders, 2u);
  EXPECT_EQ(CountLines(term_pub_, "termpub.log", "终端mqtt发布 StrategyStop"), 1u);
}

TEST_F(PublisherTest, PublicationLogDropsWhenFull) {
  // Another value than in the test above: what counts is that the variable is not empty.
  setenv(kPubLogEnvVar, "yes", 1);
  auto publisher = MakePublisher();
  publisher->Start();  // the writer is not started yet, so nothing empties the log queue
  // 10025 records, 25 more than the log can hold.
  constexpr size_t kCount = kPubLogCapacity + 25;
  core::api::Cash cash;
  cash.set_account_id("A1");
  for (size_t i = 0; i < kCount; ++i) publisher->OnCashCallback(cash);
  // Returns after 20050 publications, which would not arrive if a full log queue made the
  // publishing threads wait.
  sink_.WaitFor(2 * kCount);
  EXPECT_EQ(pub_log_->size(), kPubLogCapacity);  // the publications beyond the capacity were not queued
  ASSERT_TRUE(publisher->StartPubLogWriter());
  // The writer empties the queue before Stop, whose drain limit would otherwise make this depend on speed.
  while (CountLines(term_pub_, "termpub.log", "终端mqtt发布 Cash") < kPubLogCapacity) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  publisher->Stop();
  EXPECT_EQ(sink_.Items().size(), 2 * kCount);  // publishing is not held up by the full log
  // Exactly 10000 lines: the 25 surplus entries were dropped for good and not written later.
  EXPECT_EQ(CountLines(term_pub_, "termpub.log", "终端mqtt发布 Cash"), kPubLogCapacity);
}

// Runs on a single thread, so an offer that waited for room, or a Pop that waited on the closed
// and empty queue, would hang the test.
TEST(PubLogQueueTest, OffersNeverWaitAndCloseEndsPop) {
  PubLogQueue queue(2);
  EXPECT_TRUE(queue.TryPush(PubLogItem{"a", "t", nullptr, {}}));
  EXPECT_TRUE(queue.TryPush(PubLogItem{"b", "t", nullptr, {}}));
  EXPECT_FALSE(queue.TryPush(PubLogItem{"c", "t", nullptr, {}}));
  // The distant deadline leaves the two queued items available, since after Close they are
  // answered only until it passes.
  queue.Close(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(queue.Pop()->stype, "a");
  EXPECT_EQ(queue.Pop()->stype, "b");
  EXPECT_FALSE(queue.Pop().has_value());
  // The queue is empty by now, so this offer is refused because the queue is closed and not for
  // lack of room.
  EXPECT_FALSE(queue.TryPush(PubLogItem{"d", "t", nullptr, {}}));
}

}  // namespace
}  // namespace yv::serv
