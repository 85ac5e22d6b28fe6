// Test support of the gateway's service tests and benchmarks: a TradeGwServer over a memory store (or a
// given one), a manual scheduler, a recording sink and scripted channels for mode-1 descriptions, with
// helpers for call contexts and accounts.
#ifndef YV_PLATFORM_TRADEGW_SERV_TRADE_GW_TEST_SUPPORT_H_
#define YV_PLATFORM_TRADEGW_SERV_TRADE_GW_TEST_SUPPORT_H_

#include <map>
#include <memory>
#include <string>

#include "platform/core/events/recording_event_sink.h"
#include "platform/tradegw/serv/memory_account_store.h"
#include "platform/tradegw/serv/scripted_channel.h"
#include "platform/tradegw/serv/trade_gw_server.h"

namespace yv::tradegw::testing {

// The channel id of the scripted channels' description (mode 1, live).
inline constexpr char kScriptedChannelId[] = "scripted";

struct Market {
  std::map<std::string, std::shared_ptr<const data::api::Instrument>> instruments;
  std::map<std::string, std::shared_ptr<const data::api::Tick>> ticks;

  // Adds an instrument with its info (trade_n, multiplier, price tick) and a last price.
  void Add(const std::string& symbol, int32_t sec_type, int32_t trade_n, double multiplier, double price);
  core::base::InstrumentLookup InstrumentLookup() const;
  core::base::LastTickLookup TickLookup() const;
};

class GatewayHarness {
 public:
  // A server over `store` (the harness's own memory store when null) that raises its events into `events`
  // (the harness's recording sink when null; else it must outlive the harness).
  explicit GatewayHarness(AccountStore* store = nullptr, TradeGwServerOptions options = {},
                          events::EventSink* events = nullptr);
  ~GatewayHarness();

  // Builds and initialises the server (again: a restart over the same store).
  void Start();
  void Stop();

  TradeGwServer& server() { return *server_; }
  MemoryAccountStore& memory_store() { return memory_store_; }
  events::RecordingEventSink& sink() { return sink_; }
  ScriptedChannels& channels() { return channels_; }
  ManualScheduler& scheduler() { return scheduler_; }
  Market& market() { return market_; }

  // A call context of `user` (token "t-<user>").
  static rpc::CallContext Call(const std::string& user);
  // What a channel is given of such a call.
  static ChannelContext Forward(const std::string& user);
  // Adds an account on the scripted channel for `user`; answers its id.
  std::string AddAccount(const std::string& user, const std::string& account_id, int32_t conn_type = 2);
  // Logs the account in through its scripted channel (state 3); answers the login's state.
  int32_t LoginAccount(const std::string& user, const std::string& account_id, const std::string& password = "pw");

 private:
  MemoryAccountStore memory_store_;
  AccountStore* store_;
  TradeGwServerOptions options_;
  ManualScheduler scheduler_;
  events::RecordingEventSink sink_;
  events::EventSink* events_;  // sink_ unless the harness was given another
  ScriptedChannels channels_;
  Market market_;
  std::unique_ptr<TradeGwServer> server_;
};

}  // namespace yv::tradegw::testing

#endif  // YV_PLATFORM_TRADEGW_SERV_TRADE_GW_TEST_SUPPORT_H_
