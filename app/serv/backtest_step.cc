// The backtests' part of the start-up: the result store with its writer (stopped after the gRPC endpoint, so
// it stores what the last calls finished), the stream and batch services over the engine, the result service,
// their registrars; their announcements raised into the publisher.
#include "app/serv/server_parts.h"
#include "platform/backtest/serv/backtest_rpc.h"
#include "platform/backtest/serv/daily_bars.h"

namespace yv::serv {
namespace {

// Who owns a strategy: the same look-up the publisher addresses strategy events by (the strategy server's,
// set by its step before this one). None: no strategy has an owner, so every backtest call is refused.
class StrategyOwners final : public api::OwnerLookup {
 public:
  explicit StrategyOwners(const ServerParts& parts) : parts_(parts) {}
  std::optional<std::string> UserOf(std::string_view id) const override {
    if (parts_.strategy_to_user) return parts_.strategy_to_user(std::string(id));
    return std::nullopt;
  }

 private:
  const ServerParts& parts_;
};

}  // namespace

Status BuildBacktest(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.For(conf::Component::kBacktest);
  p.backtest_owners = std::make_unique<StrategyOwners>(p);
  p.backtest_store =
      std::make_unique<backtest::DBModel>(*p.engine, *p.scheduler, backtest::BacktestStoreOptions{.logger = log});
  p.backtest_store->StartWriter();
  p.stops.Push("backtest result store", [&p, log](StopStack::Deadline deadline) {
    const size_t lost = p.backtest_store->StopWriter(deadline);
    if (lost > 0) log.Error("backtest results not stored before shutdown", {{"count", lost}});
  });
  backtest::BacktestEngineOptions options;
  options.logger = log;
  p.backtest_engine = std::make_unique<backtest::BacktestEngineServer>(
      p.instruments->Lookup(), backtest::MakeDailyBarProvider(*p.history), *p.backtest_store, *p.backtest_owners,
      *p.scheduler, *p.publisher, std::move(options));
  p.backtest_results = std::make_unique<backtest::BacktestDataServer>(*p.backtest_store, *p.backtest_owners);
  backtest::BacktestEngineServer* engine = p.backtest_engine.get();
  backtest::BacktestDataServer* results = p.backtest_results.get();
  p.registrars["backtest.api.BacktestService"] = [results, log](rpc::RpcDoor& door) {
    return backtest::RegisterBacktestService(door, *results, log);
  };
  p.registrars["backtest.api.BacktestBatchService"] = [engine, log](rpc::RpcDoor& door) {
    return backtest::RegisterBacktestBatchService(door, *engine, log);
  };
  p.registrars["backtest.api.BacktestStreamService"] = [engine, log](rpc::RpcDoor& door) {
    return backtest::RegisterBacktestStreamService(door, *engine, log);
  };
  return Status();
}

}  // namespace yv::serv
