// The interfaces between the adapter's parts:
//
//  - Reporter: the report calls to the terminal server (the only way anything reaches it);
//  - AdapterControl: ending the adapter, with the reason that sets its exit status;
//  - Session: the broker session (Kestrion) as the terminal-server link and start-up drive it.
//
// Every implementation is thread-safe: the command stream, the status and query threads, the broker's
// callback thread and the main thread call them concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account.pb.h"
#include "tradegw-direct/tgw-ctp/src/adapter_log.h"
#include "tradegw-direct/tgw-ctp/src/instrument_table.h"
#include "tradegw-direct/tgw-ctp/src/login_data.h"
#include "tradegw-direct/tgw-ctp/src/settings.h"

namespace yv::kestrion {

// ConnectionStatus.State values the adapter reports.
inline constexpr int kStateLoggedIn = 3;
inline constexpr int kStateDisconnected = 5;
inline constexpr int kStateError = 6;

class Reporter {
 public:
  virtual ~Reporter() = default;
  // SetAccountStatus with `state` and, when `gbk_text` is given, `status.error.info` in UTF-8.
  virtual void SendAccountStatus(int state, const std::optional<std::string>& gbk_text) = 0;
  // SetOrder with the order as it stands.
  virtual void SendOrder(const core::api::Order& order) = 0;
  // SetExecRpt, SetCash, SetPosition with `account_id` set to the adapter's account.
  virtual void SendExecRpt(core::api::ExecRpt rpt) = 0;
  virtual void SendCash(core::api::Cash cash) = 0;
  virtual void SendPosition(core::api::Position position) = 0;
};

enum class EndReason {
  kAsked,    // LOGOUT, or a signal: exit status 0
  kFailure,  // the broker refused, the front was unreachable, the terminal server stopped answering
};

class AdapterControl {
 public:
  virtual ~AdapterControl() = default;
  // Stops the main event loop; the first reason given sets the exit status. Callable from any thread.
  virtual void End(EndReason reason) = 0;
};

// A connection state with its GBK text, read as one pair.
struct SessionState {
  int state = kStateDisconnected;
  std::string gbk_text;
};

class Session {
 public:
  virtual ~Session() = default;
  // Stores the login and starts connecting to the front (opens the order-id store first). Main thread,
  // once, before the worker threads start.
  virtual void Connect(const LoginData& login) = 0;
  // Orders of one PLACE_ORDER command and one CANCEL_ORDER command; on the command-stream thread.
  virtual void PlaceOrders(const core::api::Orders& orders) = 0;
  virtual void CancelOrders(const core::api::Orders& orders) = 0;
  // The stored connection state and its text.
  virtual SessionState State() const = 0;
  // One broker query of the paced round (orders, then trades, then positions and cash in turn); on the
  // query thread, once a second.
  virtual void QueryNext() = 0;
  // Once a second on the main event loop: the connect time-out.
  virtual void OnTimerTick() = 0;
  // Detaches from the broker's API (no callback runs afterwards) and writes every pending order-id mapping;
  // main thread, once, after the worker threads have ended.
  virtual void Shutdown() = 0;
};

// What a session is made with; everything outlives the session.
struct SessionContext {
  Log* log = nullptr;
  Reporter* reporter = nullptr;
  AdapterControl* control = nullptr;
  const InstrumentTable* instruments = nullptr;
  std::string account_id;
  std::string account_flow;  // per-account folder, ends with "/"
  AdapterSettings settings;
};

using SessionFactory = std::function<std::unique_ptr<Session>(const SessionContext&)>;

}  // namespace yv::kestrion
