/*
 * Assembles an in-process trade gateway from in-memory market data, scripted channels and a manual
 * clock, so that tests can drive its services directly. The lookups made by Market are handed to
 * the server when Start builds it, and accounts are then added and logged in through that server.
 * Start must therefore come before AddAccount or LoginAccount, and again after a Stop. Store,
 * sink, channels and market live outside the server, so a restart builds a new server over the
 * same ones.
 */
#include "platform/tradegw/serv/trade_gw_test_support.h"

namespace yv::tradegw::testing {

// Adding a symbol again puts new objects in both maps, so a pointer that a lookup gave out earlier
// keeps its old values.
void Market::Add(const std::string& symbol, int32_t sec_type, int32_t trade_n, double multiplier, double price) {
  auto instrument = std::make_shared<data::api::Instrument>();
  instrument->set_symbol(symbol);
  instrument->set_multiplier(multiplier);
  instrument->set_margin_ratio(1);
  instrument->mutable_info()->set_sec_type(sec_type);
  instrument->mutable_info()->set_trade_n(trade_n);
  instrument->mutable_info()->set_price_tick(0.01);
  instruments[symbol] = instrument;
  auto tick = std::make_shared<data::api::Tick>();
  tick->set_symbol(symbol);
  tick->set_price(price);
  ticks[symbol] = tick;
}

// The lookup captures this and reads the map at each call: symbols added after Start are found,
// but the Market must stay in place for as long as the lookup is used. An unknown symbol gives
// null.
core::base::InstrumentLookup Market::InstrumentLookup() const {
  return [this](std::string_view symbol) -> std::shared_ptr<const data::api::Instrument> {
    auto it = instruments.find(std::string(symbol));
    return it == instruments.end() ? nullptr : it->second;
  };
}

core::base::LastTickLookup Market::TickLookup() const {
  return [this](std::string_view symbol) -> std::shared_ptr<const data::api::Tick> {
    auto it = ticks.find(std::string(symbol));
    return it == ticks.end() ? nullptr : it->second;
  };
}

// The clock begins at a fixed time, so runs do not depend on the wall clock. No server exists
// until Start.
GatewayHarness::GatewayHarness(AccountStore* store, TradeGwServerOptions options, events::EventSink* events)
    : store_(store != nullptr ? store : &memory_store_),
      options_(std::move(options)),
      scheduler_(TimePoint(std::chrono::seconds(1'780'000'000))),
      events_(events != nullptr ? events : &sink_) {}

GatewayHarness::~GatewayHarness() { Stop(); }

void GatewayHarness::Start() {
  // Shuts the previous server down before another is built over the same store; on the first start
  // this does nothing.
  Stop();
  server_ = std::make_unique<TradeGwServer>(*store_, market_.InstrumentLookup(), market_.TickLookup(), scheduler_,
                                            *events_, options_);
  server_->builder().SetFactory(kModeLocal, channels_.Factory());
  core::api::AccountChannel live;
  live.set_channel_id(kScriptedChannelId);
  live.set_mode(kModeLocal);
  live.set_conn_type(2);
  server_->builder().AddDescription(live);
  // The copy keeps the mode, so both descriptions fall under the one factory set above; only the
  // id, "scripted-sim", and the connection type differ.
  core::api::AccountChannel simulated = live;
  simulated.set_channel_id(std::string(kScriptedChannelId) + "-sim");
  simulated.set_conn_type(1);
  server_->builder().AddDescription(simulated);
  (void)server_->Init();
}

void GatewayHarness::Stop() {
  if (server_) server_->ShutDown();
  server_.reset();
}

ChannelContext GatewayHarness::Forward(const std::string& user) { return ChannelContext::From(Call(user)); }

rpc::CallContext GatewayHarness::Call(const std::string& user) {
  auto profile = std::make_shared<rpc::Profile>();
  profile->set_user_id(user);
  profile->set_name("name of " + user);
  return rpc::CallContext::Local("/test", {{"authorization", "bearer t-" + user}}, profile);
}

// Connection type 2 picks the live description and any other value the simulated one. A refused
// account gives an empty string.
std::string GatewayHarness::AddAccount(const std::string& user, const std::string& account_id, int32_t conn_type) {
  core::api::AccountConnection connection;
  connection.mutable_account()->set_account_id(account_id);
  connection.set_channel_id(conn_type == 2 ? kScriptedChannelId : std::string(kScriptedChannelId) + "-sim");
  auto added = server_->connections().AddAccountConnection(user, connection);
  return added.ok() ? added->account().account_id() : std::string();
}

// Waits for the server's background tasks before returning, so a test can check their effects at
// once. The result is -1 only when the call itself fails; a refusal carried inside an ok answer
// gives that answer's state.
int32_t GatewayHarness::LoginAccount(const std::string& user, const std::string& account_id,
                                     const std::string& password) {
  trade::api::LoginReq req;
  req.set_account_id(account_id);
  req.set_password(password);
  auto rsp = server_->trade().Login(user, Forward(user), req);
  server_->WaitForBackgroundTasks();
  return rsp.ok() ? rsp->status().status().state() : -1;
}

}  // namespace yv::tradegw::testing
