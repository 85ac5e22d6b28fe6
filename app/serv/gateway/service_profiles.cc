/*
 * Builds the table that gives the REST services their binding profiles, one shared profile per
 * group of services with the same rules.
 */
#include "app/serv/gateway/service_profiles.h"

namespace yv::gateway {

std::vector<RestService> SystemRestServices() {
  // A profile sets only the fields in which its group departs from the defaults of ServiceProfile;
  // gateway_service stays at those defaults.
  ServiceProfile trade;
  trade.form_body_fills_query = true;

  ServiceProfile gateway_service;

  ServiceProfile terminal;
  terminal.trailing_colon_literal = true;

  ServiceProfile lenient;
  lenient.query = QueryParsing::kLenient;

  ServiceProfile refuse_empty;
  refuse_empty.empty_body = EmptyBody::kRefuse;

  ServiceProfile discovery;
  discovery.query = QueryParsing::kLenient;
  discovery.trailing_colon_literal = true;

  // The order here is the registration order. The names are views of string literals, so they stay
  // valid after the function returns.
  return {
      {"trade.api.TradeService", trade},
      {"trade.api.AccountChannelService", trade},
      {"trade.api.AlgoService", trade},
      {"tradegw.api.TradegwService", gateway_service},
      {"term.api.TermService", terminal},
      {"term.api.TagService", terminal},
      {"term.api.GroupService", terminal},
      {"strategy.api.StrategyService", lenient},
      {"risk.api.RiskService", refuse_empty},
      {"performance.api.PerformanceIntradayService", lenient},
      {"rtconf.api.RuntimeConfigService", refuse_empty},
      {"backtest.api.BacktestService", lenient},
      {"backtest.api.BacktestBatchService", lenient},
      {"backtest.api.BacktestStreamService", lenient},
      {"discovery.api.DiscoveryService", discovery},
  };
}

}  // namespace yv::gateway
