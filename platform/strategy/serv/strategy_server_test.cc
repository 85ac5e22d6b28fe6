/*
 * Runs a real StrategyServer over a SQLite test store, with a manually advanced scheduler and a
 * sink that records events. The scheduler also serves as the server's monotonic clock, so moving
 * it forward both fires watchdog ticks and ages the status reports, without waiting. Tests act as
 * users u1 and u2, then compare three views: what the server answers, what the sink recorded, and
 * what a new server loads from the same store. Many of them clear the sink after their set-up, so
 * that later counts cover only the step under test.
 */
#include "platform/strategy/serv/strategy_server.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/events/recording_event_sink.h"
#include "platform/core/testing/database_fixture.h"

namespace yv::strategy {
namespace {

namespace api = ::strategy::api;
using events::EventKind;
using std::chrono::seconds;

// A whole second, so the server's flooring leaves it unchanged and created_at can be compared
// exactly.
const TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours{1};

// The error record is created only for a non-empty info, so a plain status carries nothing but its
// id and state.
api::StrategyStatus Status(const std::string& id, int32_t state, const std::string& info = "") {
  api::StrategyStatus s;
  s.set_strategy_id(id);
  s.mutable_status()->set_state(state);
  if (!info.empty()) s.mutable_status()->mutable_error()->set_info(info);
  return s;
}

api::StrategyStatuses Statuses(std::initializer_list<api::StrategyStatus> list) {
  api::StrategyStatuses out;
  for (const auto& s : list) *out.add_data() = s;
  return out;
}

class StrategyServerTest : public testing::SqliteTest {
 protected:
  // The order matters: the base class provides the engine, and the tables must exist before
  // Restart, because Create reads the owner map from them at once.
  void SetUp() override {
    SqliteTest::SetUp();
    ASSERT_TRUE(SyncTables(StrategyTables()).ok());
    Restart();
  }

  // A new server over the same store, as after a restart of the terminal server.
  void Restart() {
    // The old server goes first, which ends its watchdog; otherwise two servers would tick on the
    // same clock and announce into the same sink.
    server_.reset();
    StrategyServerOptions options;
    // The same object is passed as the scheduler below, so ticks and report ages advance together.
    options.monotonic = &clock_;
    // No pause, so the ShutDown tests do not sleep in real time.
    options.shutdown_pause = std::chrono::milliseconds(0);
    // Store, sink and clock carry over from the previous server, but its statuses do not: they
    // lived in its memory.
    auto server = StrategyServer::Create(DBModel(engine()), sink_, clock_, options);
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(*server);
  }

  // Adds a strategy of `user` with a chosen id.
  void Add(const std::string& user, const std::string& id, const std::string& name = "s") {
    api::Strategy s;
    s.set_strategy_id(id);
    s.set_name(name);
    auto added = server_->AddStrategy(user, s);
    // A failed ASSERT in a helper leaves only the helper; the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(added.ok()) << added.status().message();
  }

  // State 5 can mean reported as disconnected, never reported, or not owned by this user; the
  // answer does not tell them apart. EXPECT is used because ASSERT cannot return from a function
  // with a result.
  int32_t StateOf(const std::string& user, const std::string& id) {
    api::GetStrategyStatusesReq req;
    req.add_strategy_ids(id);
    auto r = server_->GetStrategyStatuses(user, req);
    EXPECT_TRUE(r.ok());
    return r->data(0).status().state();
  }

  // The status events since the last Clear, in the order they were raised.
  std::vector<api::StrategyStatus> Announced() {
    return sink_.Records<api::StrategyStatus>(EventKind::kStrategyStatus);
  }

  // Clock and sink are declared before the server, which refers to both. Members are destroyed in
  // reverse order, so the server goes first.
  ManualScheduler clock_{kStart};
  events::RecordingEventSink sink_;
  std::unique_ptr<StrategyServer> server_;
};

TEST_F(StrategyServerTest, AddStrategyCompletesTheRecordAndClaimsTheId) {
  api::Strategy request;
  request.set_name("alpha");
  // A stage other than 1, to show that the server overrides it.
  request.set_stage(3);
  auto added = server_->AddStrategy("u1", request);
  ASSERT_TRUE(added.ok()) << added.status().message();
  // The third group has to start with 1, the version digit of a time-based UUID.
  EXPECT_TRUE(std::regex_match(added->strategy_id(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << added->strategy_id();
  EXPECT_EQ(added->stage(), 1) << "every strategy starts in the backtest stage";
  EXPECT_EQ(added->created_at().seconds(), std::chrono::system_clock::to_time_t(kStart));
  // Protobuf messages have no equality operator, so their serialized bytes are compared.
  EXPECT_EQ(added->created_at().SerializeAsString(), added->updated_at().SerializeAsString());
  EXPECT_EQ(server_->UserOf(added->strategy_id()), "u1");

  api::GetStrategiesReq all;
  auto listed = server_->GetStrategies("u1", all);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->data_size(), 1);
  // Compares the row read back with the record answered by the add, so the id, stage and times
  // filled in by the server must all have reached the store.
  EXPECT_EQ(listed->data(0).SerializeAsString(), added->SerializeAsString()) << "answered as stored";

  Add("u1", "s-1");
  request.set_strategy_id("s-1");
  auto taken = server_->AddStrategy("u2", request);
  EXPECT_FALSE(taken.ok()) << "u2 cannot add under u1's id";
  EXPECT_EQ(server_->UserOf("s-1"), "u1");
  EXPECT_TRUE(server_->GetStrategies("u2", all)->data().empty());

  // The id is checked before it is claimed, so a refused one must leave no owner behind. "x..y"
  // shows that two dots are refused inside an id as well, not only as the whole of it.
  for (const char* bad : {"a/b", "a+", "#", "x..y", ".."}) {
    request.set_strategy_id(bad);
    EXPECT_EQ(server_->AddStrategy("u1", request).status().code(), StatusCode::kInvalidArgument) << bad;
    EXPECT_FALSE(server_->UserOf(bad).has_value()) << bad;
  }
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and
  // become the valid id "a".
  request.set_strategy_id(std::string("a\0b", 3));
  EXPECT_FALSE(server_->AddStrategy("u1", request).ok());

  // The new server starts with nothing but the store, so owners it knows must have been written by
  // the adds.
  Restart();
  EXPECT_EQ(server_->UserOf("s-1"), "u1") << "the owners are loaded from the store";
  EXPECT_EQ(server_->UserOf(added->strategy_id()), "u1");
}

// One strategy id is one strategy: a second add of the caller's id is refused, also when many arrive at once.
TEST_F(StrategyServerTest, AnIdTheCallerHasIsRefused) {
  Add("u1", "s-1");
  api::Strategy again;
  again.set_strategy_id("s-1");
  auto refused = server_->AddStrategy("u1", again);
  EXPECT_EQ(refused.status().code(), StatusCode::kAlreadyExists) << refused.status().message();
  // All 16 threads add the same new id, so they compete for the claim in the owner map; one may
  // win and the other 15 must be refused.
  constexpr int kAdds = 16;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdds; ++i) {
    threads.emplace_back([&] {
      api::Strategy s;
      s.set_strategy_id("s-2");
      if (server_->AddStrategy("u1", s).ok()) ++added;
    });
  }
  // Joining first makes the count final and ends the threads before the locals they capture by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  api::GetStrategiesReq all;
  auto listed = server_->GetStrategies("u1", all);
  ASSERT_TRUE(listed.ok());
  // Counting rows catches a duplicate insert that the tally of successful adds alone could miss.
  EXPECT_EQ(listed->data_size(), 2) << "s-1 and s-2 once each";
  EXPECT_EQ(server_->UserOf("s-2"), "u1");
}

TEST_F(StrategyServerTest, AFailedInsertLeavesTheIdUnclaimed) {
  db::Engine& e = engine();
  // Without the table the insert fails after the id has been claimed in memory, which is the path
  // that has to give the claim back.
  ASSERT_TRUE(e.Exec("DROP TABLE " + e.Quote("strategy")).ok());
  api::Strategy s;
  s.set_strategy_id("s-1");
  EXPECT_FALSE(server_->AddStrategy("u1", s).ok());
  EXPECT_FALSE(server_->UserOf("s-1").has_value());
}

// u1 gets one of everything: bindings, a start command, a log and a status. u2 then tries each
// operation, and every write must report success yet leave no trace.
TEST_F(StrategyServerTest, AnotherUsersStrategyIsAnsweredAsOneThatDoesNotExist) {
  Add("u1", "s-1", "mine");
  api::SetAccountsReq bind;
  bind.set_strategy_id("s-1");
  bind.add_account_ids("acc-1");
  ASSERT_TRUE(server_->SetAccounts("u1", bind).ok());
  api::StartCommand command;
  command.set_strategy_id("s-1");
  command.set_command("run");
  ASSERT_TRUE(server_->SetStartCommand("u1", command).ok());
  core::api::Logs logs;
  logs.add_data()->set_owner_id("s-1");
  logs.mutable_data(0)->set_msg("u1's line");
  ASSERT_TRUE(server_->AddStrategyLogs("u1", logs).ok());
  ASSERT_TRUE(server_->SetStrategyStatuses("u1", Statuses({Status("s-1", 3)})).ok());
  // Drops the events of u1's own set-up, so that the sink has to stay empty through all of u2's
  // attempts.
  sink_.Clear();

  // Everything u2 tries against s-1, and against an id nobody owns.
  for (const std::string id : {"s-1", "s-unowned"}) {
    SCOPED_TRACE(id);
    api::Strategy rename;
    rename.set_strategy_id(id);
    rename.set_name("u2 was here");
    EXPECT_TRUE(server_->SetStrategy("u2", rename).ok());
    api::SetAccountsReq spoof = bind;
    spoof.set_strategy_id(id);
    spoof.set_account_ids(0, "acc-u2");
    EXPECT_TRUE(server_->SetAccounts("u2", spoof).ok());
    api::GetAccountsReq get_accounts;
    get_accounts.set_strategy_id(id);
    // u1's bindings were stored with stage 0 resolved to 1, so asking for stage 1 aims at the very
    // rows that exist; the empty answer is then due to ownership, not to a different stage.
    get_accounts.set_stage(1);
    EXPECT_TRUE(server_->GetAccounts("u2", get_accounts)->account_ids().empty());
    api::StartCommand evil = command;
    evil.set_strategy_id(id);
    evil.set_command("rm -rf /");
    EXPECT_TRUE(server_->SetStartCommand("u2", evil).ok());
    api::GetStartCommandsReq get_commands;
    get_commands.add_strategy_ids(id);
    EXPECT_TRUE(server_->GetStartCommands("u2", get_commands)->data().empty());
    core::api::Logs forged;
    forged.add_data()->set_owner_id(id);
    EXPECT_TRUE(server_->AddStrategyLogs("u2", forged).ok());
    api::GetStrategyLogsReq get_logs;
    get_logs.set_strategy_id(id);
    EXPECT_TRUE(server_->GetStrategyLogs("u2", get_logs)->data().empty());
    // State 6 differs from u1's 3 and from the default 5, so a forged report that got through
    // would show up in the reads that follow.
    EXPECT_TRUE(server_->SetStrategyStatuses("u2", Statuses({Status(id, 6, "forged")})).ok());
    EXPECT_EQ(StateOf("u2", id), kStateDisconnected) << "a status u2 cannot see reads as disconnected";
    api::StopCommand stop;
    stop.set_strategy_id(id);
    EXPECT_TRUE(server_->StopStrategy("u2", stop).ok());
    // The delete comes last, so the attempts before it meet a strategy that still exists.
    api::DelStrategiesReq del;
    del.add_strategy_ids(id);
    EXPECT_TRUE(server_->DelStrategies("u2", del).ok());
  }
  EXPECT_TRUE(sink_.Events().empty()) << "nothing was announced";

  // u1's strategy is as it was.
  api::GetStrategiesReq all;
  auto mine = server_->GetStrategies("u1", all);
  ASSERT_EQ(mine->data_size(), 1);
  EXPECT_EQ(mine->data(0).name(), "mine");
  api::GetAccountsReq get_accounts;
  // The stage is left at 0, which resolves to the strategy's stage 1, where the binding was
  // stored.
  get_accounts.set_strategy_id("s-1");
  EXPECT_EQ(server_->GetAccounts("u1", get_accounts)->account_ids_size(), 1);
  EXPECT_EQ(server_->GetAccounts("u1", get_accounts)->account_ids(0), "acc-1");
  api::GetStartCommandsReq get_commands;
  get_commands.add_strategy_ids("s-1");
  EXPECT_EQ(server_->GetStartCommands("u1", get_commands)->data(0).command(), "run");
  api::GetStrategyLogsReq get_logs;
  get_logs.set_strategy_id("s-1");
  EXPECT_EQ(server_->GetStrategyLogs("u1", get_logs)->data_size(), 1);
  // The status lives in memory only, so this shows that neither the forged report, the stop nor
  // the delete reached the entry.
  EXPECT_EQ(StateOf("u1", "s-1"), kStateRunning);
  EXPECT_EQ(server_->UserOf("s-1"), "u1");
  EXPECT_FALSE(server_->UserOf("s-unowned").has_value());
}

TEST_F(StrategyServerTest, StatusReportsAreStoredAndAnnouncedOnlyWhenTheStateChanges) {
  Add("u1", "s-1");
  Add("u1", "s-2");
  // The first report of an id is announced, whatever its state.
  ASSERT_TRUE(server_->SetStrategyStatuses("u1", Statuses({Status("s-1", 3, "first"), Status("s-2", 5)})).ok());
  // s-2 reports 5, the same state an unreported id reads as, and is still announced because it had
  // no entry.
  ASSERT_EQ(Announced().size(), 2u);
  // Same state, other error: a heartbeat; the first error stays.
  ASSERT_TRUE(server_->SetStrategyStatuses("u1", Statuses({Status("s-1", 3, "second")})).ok());
  EXPECT_EQ(Announced().size(), 2u);
  api::GetStrategyStatusesReq req;
  req.add_strategy_ids("s-1");
  req.add_strategy_ids("s-never");
  auto got = server_->GetStrategyStatuses("u1", req);
  ASSERT_EQ(got->data_size(), 2);
  // A heartbeat refreshes the time only, so the text of the first report is still there.
  EXPECT_EQ(got->data(0).status().error().info(), "first");
  EXPECT_EQ(got->data(1).strategy_id(), "s-never");
  EXPECT_EQ(got->data(1).status().state(), kStateDisconnected);
  EXPECT_TRUE(server_->GetStrategyStatuses("u1", {})->data().empty());

  // One id twice in one request: the second is compared with what the first stored.
  ASSERT_TRUE(
      server_->SetStrategyStatuses("u1", Statuses({Status("s-2", 2), Status("s-2", 2), Status("s-2", 3)})).ok());
  const auto announced = Announced();
  // Two earlier events plus two new ones: s-2 goes from 5 to 2 (announced), repeats 2 (heartbeat),
  // then goes to 3 (announced).
  ASSERT_EQ(announced.size(), 4u);
  EXPECT_EQ(announced[2].status().state(), 2);
  EXPECT_EQ(announced[3].status().state(), 3);

  // A status without its state record counts as state 0 and changes nothing else.
  api::StrategyStatus bare;
  bare.set_strategy_id("s-1");
  ASSERT_TRUE(server_->SetStrategyStatuses("u1", Statuses({bare})).ok());
  // 0 rather than 5 shows that the bare report was stored, not ignored.
  EXPECT_EQ(StateOf("u1", "s-1"), 0);
}

TEST_F(StrategyServerTest, TheWatchdogDeclaresASilentStrategyDisconnectedOnce) {
  Add("u1", "s-1");
  Add("u1", "s-2");
  ASSERT_TRUE(server_->SetStrategyStatuses("u1", Statuses({Status("s-1", 3, "kept"), Status("s-2", 3)})).ok());
  sink_.Clear();

  // s-2 keeps reporting; s-1 falls silent. Exactly 10 s is not enough.
  for (int i = 0; i < 10; ++i) {
    clock_.AdvanceBy(seconds(1));
    ASSERT_TRUE(server_->SetStrategyStatuses("u1", Statuses({Status("s-2", 3)})).ok());
  }
  EXPECT_TRUE(Announced().empty()) << "the tick exactly 10 s after the report leaves s-1 alone";
  // s-1 is now 11 s old and over the limit, while s-2 reported 1 s ago.
  clock_.AdvanceBy(seconds(1));  // the first tick more than 10 s after the report
  auto announced = Announced();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].strategy_id(), "s-1");
  EXPECT_EQ(announced[0].status().state(), kStateDisconnected);
  EXPECT_EQ(announced[0].status().error().info(), "kept") << "the stored error stays";
  EXPECT_EQ(StateOf("u1", "s-1"), kStateDisconnected);

  // The last report of s-2 came at 10 s, so by the end of this minute it is 61 s old. The count
  // rises by one only, although s-1 has been silent even longer.
  clock_.AdvanceBy(seconds(60));
  EXPECT_EQ(Announced().size(), 2u) << "s-2 fell silent too; s-1 is not announced again";
  ASSERT_TRUE(server_->SetStrategyStatuses("u1", Statuses({Status("s-1", 3)})).ok());
  // A strategy declared disconnected is not shut out: its next report differs from the stored 5
  // and is announced as a change.
  EXPECT_EQ(Announced().back().status().state(), kStateRunning) << "back from disconnected";
}

TEST_F(StrategyServerTest, StopAnnouncesTheCommandThenTheDisconnection) {
  Add("u1", "s-1");
  api::StopCommand stop;
  stop.set_strategy_id("s-1");
  stop.set_reason(7);
  stop.set_reason_detail("by hand");
  ASSERT_TRUE(server_->StopStrategy("u1", stop).ok());
  const auto events = sink_.Events();
  // The strategy never reported, so the disconnection is its first stored status and is announced
  // even though it already read as state 5.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EventKind::kStrategyStop);
  EXPECT_EQ(events[0].record->SerializeAsString(), stop.SerializeAsString());
  EXPECT_EQ(events[1].kind, EventKind::kStrategyStatus);
  EXPECT_EQ(Announced()[0].status().state(), kStateDisconnected);

  ASSERT_TRUE(server_->StopStrategy("u1", stop).ok());
  EXPECT_EQ(sink_.Count(EventKind::kStrategyStop), 2u) << "the stop is announced again";
  // State 5 is stored by now, so the second disconnection counts as a heartbeat.
  EXPECT_EQ(sink_.Count(EventKind::kStrategyStatus), 1u) << "but no second status";
}

TEST_F(StrategyServerTest, ShutDownStopsOnlyRunningStrategies) {
  // The digit in each id is the state it reports below, so only s-3 is in the running state.
  for (const char* id : {"s-3", "s-2", "s-5"}) Add("u1", id);
  ASSERT_TRUE(
      server_->SetStrategyStatuses("u1", Statuses({Status("s-3", 3), Status("s-2", 2), Status("s-5", 5)})).ok());
  sink_.Clear();
  server_->ShutDown();
  const auto stops = sink_.Records<api::StopCommand>(EventKind::kStrategyStop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].strategy_id(), "s-3");
  EXPECT_EQ(stops[0].reason(), kStopReasonShutdown);
  EXPECT_TRUE(stops[0].reason_detail().empty());
  // One status event, for s-3: the shutdown neither stops nor changes a strategy in state 2 or 5.
  ASSERT_EQ(Announced().size(), 1u);
  EXPECT_EQ(Announced()[0].strategy_id(), "s-3");
  EXPECT_EQ(StateOf("u1", "s-3"), kStateDisconnected);
  EXPECT_EQ(StateOf("u1", "s-2"), 2);
}

TEST_F(StrategyServerTest, AccountBindingsResolveStageZeroAndAreAnnouncedOnceStored) {
  Add("u1", "s-1");
  api::Strategy to_stage_2;
  to_stage_2.set_strategy_id("s-1");
  // Moved off the initial stage 1, so that a stage 0 resolved from the row gives 2 and cannot be
  // mistaken for a default.
  to_stage_2.set_stage(2);
  ASSERT_TRUE(server_->SetStrategy("u1", to_stage_2).ok());

  api::SetAccountsReq bind;
  bind.set_strategy_id("s-1");
  bind.add_account_ids("acc-1");
  bind.add_account_ids("acc-2");
  ASSERT_TRUE(server_->SetAccounts("u1", bind).ok());
  auto announced = sink_.Records<api::SetAccountsReq>(EventKind::kStrategyAccount);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].stage(), 2) << "stage 0 means the strategy's stage";
  api::GetAccountsReq get;
  get.set_strategy_id("s-1");
  get.set_stage(2);
  EXPECT_EQ(server_->GetAccounts("u1", get)->account_ids_size(), 2);
  get.set_stage(0);
  // Stage 0 and stage 2 must find the same two bindings, as reads resolve the stage the way writes
  // do.
  EXPECT_EQ(server_->GetAccounts("u1", get)->account_ids_size(), 2);

  api::GetStrategiesToAccountReq to_account;
  to_account.set_account_id("acc-2");
  EXPECT_EQ(server_->GetStrategiesToAccount("u1", to_account)->data_size(), 1);
  // The account is bound to u1's strategy only, so the query made for u2 finds nothing.
  EXPECT_EQ(server_->GetStrategiesToAccount("u2", to_account)->data_size(), 0);

  bind.clear_account_ids();
  ASSERT_TRUE(server_->SetAccounts("u1", bind).ok());
  // get still asks for stage 0, so the removal is checked in stage 2, where the bindings were.
  EXPECT_EQ(server_->GetAccounts("u1", get)->account_ids_size(), 0);
  EXPECT_EQ(sink_.Count(EventKind::kStrategyAccount), 2u) << "the removal is announced too";

  db::Engine& e = engine();
  // Only the bindings' table is dropped. The strategy's row can still be read to resolve stage 0,
  // so the failure comes from the binding write itself.
  ASSERT_TRUE(e.Exec("DROP TABLE " + e.Quote("strategy_account")).ok());
  EXPECT_FALSE(server_->SetAccounts("u1", bind).ok());
  EXPECT_EQ(sink_.Count(EventKind::kStrategyAccount), 2u) << "a change that was not stored is not announced";
  // A read that fails in the store returns an error, unlike an id that is not owned, which gives
  // an empty list.
  EXPECT_FALSE(server_->GetAccounts("u1", get).ok());
}

TEST_F(StrategyServerTest, LogsOfTheCallersStrategiesAreStoredAndAnnouncedInOrder) {
  Add("u1", "s-1");
  Add("u2", "s-2");
  core::api::Logs logs;
  // Two records belong to u1's strategy, one to u2's and one to nobody. Each text ends in the
  // record's position, 1 to 4, so the lines kept must be 1 and 3, in that order.
  for (const char* owner : {"s-1", "s-2", "s-1", "nobody"}) {
    core::api::Log* log = logs.add_data();
    log->set_owner_id(owner);
    log->set_msg(std::string("line for ") + owner + " " + std::to_string(logs.data_size()));
  }
  ASSERT_TRUE(server_->AddStrategyLogs("u1", logs).ok());
  const auto announced = sink_.Records<core::api::Log>(EventKind::kStrategyLog);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].msg(), "line for s-1 1");
  EXPECT_EQ(announced[1].msg(), "line for s-1 3");
  api::GetStrategyLogsReq get;
  get.set_strategy_id("s-1");
  EXPECT_EQ(server_->GetStrategyLogs("u1", get)->data_size(), 2);
  get.set_strategy_id("s-2");
  // Asked as u2, who owns s-2 and could see the line if it had been stored; u1's request must not
  // have written it.
  EXPECT_EQ(server_->GetStrategyLogs("u2", get)->data_size(), 0);
}

TEST_F(StrategyServerTest, DeletedStrategiesLoseTheirOwnerRowsAndStatus) {
  Add("u1", "s-1");
  Add("u1", "s-2");
  // Running before the delete, so a status entry left behind would make the ShutDown below
  // announce a stop.
  ASSERT_TRUE(server_->SetStrategyStatuses("u1", Statuses({Status("s-1", 3)})).ok());
  api::DelStrategiesReq del;
  del.add_strategy_ids("s-1");
  ASSERT_TRUE(server_->DelStrategies("u1", del).ok());
  EXPECT_FALSE(server_->UserOf("s-1").has_value()) << "its later events have no user";
  EXPECT_EQ(server_->UserOf("s-2"), "u1");
  sink_.Clear();
  server_->ShutDown();
  EXPECT_TRUE(sink_.Events().empty()) << "a deleted strategy is not stopped";
  // Until now the owner was gone from memory only as far as the test could see; a server loading
  // its map afresh shows that the row is gone too.
  Restart();
  EXPECT_FALSE(server_->UserOf("s-1").has_value());
  api::GetStrategiesReq all;
  EXPECT_EQ(server_->GetStrategies("u1", all)->data_size(), 1);
}

}  // namespace
}  // namespace yv::strategy
