// The simulated front's protocol logic, without I/O: links, greeting, terminal authentication, login,
// settlement confirmation, requests against the trading engine, the users' private topics, limits and the
// fault switches that act on answers.
//
// The I/O layer numbers each link (Connect), hands every received frame body to HandleFrame and writes the
// frames that come back in the outbox to the links they name, in order. Not thread-safe: one owner (the
// front's I/O thread) drives it.
#ifndef YV_SIM_CTP_FRONT_CORE_H_
#define YV_SIM_CTP_FRONT_CORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/util/status.h"
#include "sim/ctp/front_fixture.h"
#include "sim/ctp/front_texts.h"
#include "sim/ctp/trading_engine.h"
#include "sim/ctp/wire_format.h"
#include "sim/ctp/wire_records.h"

namespace yv::ctp {

using LinkId = uint64_t;

// A frame for one link. `answer` marks answers and reports (not heartbeats, greetings, limits and
// acknowledgements): the frames that the drop-after fault counts.
struct Delivery {
  LinkId link = 0;
  std::string frame;
  bool answer = false;
};
using Outbox = std::vector<Delivery>;

// Where refusals of order inserts and order actions go: the answer to the request, the private topic's
// error report, or both.
enum class RefusalRoute { kAnswer, kPrivate, kBoth };

// Fault switches that change answers. Counts: -1 always, 0 never, n > 0 the next n times.
struct CoreFaults {
  int refuse_login = 0;
  int refuse_auth = 0;
  RefusalRoute insert_refusal = RefusalRoute::kAnswer;
  RefusalRoute cancel_refusal = RefusalRoute::kAnswer;
};

// A logged-in link, for the control port.
struct SessionInfo {
  LinkId link = 0;
  int front_id = 0;
  int session_id = 0;
  std::string broker_id;
  std::string user_id;
  int edition = 0;
};

struct CoreStats {
  int links = 0;
  int logins = 0;
  int refused_logins = 0;
  int authentications = 0;
};

class FrontCore {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `first_session_id` is the SessionID of the first login; `flow_id` tells this front's private topics
  // apart from those of an earlier front process (the clients resume by it).
  FrontCore(FrontFixture fixture, WallClock clock, int first_session_id, uint32_t flow_id);
  FrontCore(const FrontCore&) = delete;
  FrontCore& operator=(const FrontCore&) = delete;

  // The trading day of a front started at `now` with `fixture`: the fixture's, else the local date.
  static std::string TradingDayOf(const FrontFixture& fixture, std::chrono::system_clock::time_point now);

  // The day journal (day_journal.h): every change of the day's state (a settlement confirmation, an order or
  // cancel the engine took, a price event, a refusal sent on a private topic) is handed to `sink` as one
  // event line, in the order it happens. Empty: none.
  void SetDayJournal(std::function<void(const std::string& line)> sink) { journal_ = std::move(sink); }
  // Takes back the day from the event lines that an earlier front process journaled for it: the engine's
  // orders, trades, positions and money and the private topics come back as they were, and the sessions of
  // later logins are numbered after the earlier ones. Call before the first link and before SetDayJournal.
  // Error (InvalidArgument): "line N: ..." for an event that does not read, names what the fixture lacks or
  // is refused now; the events before it stay applied.
  Status RestoreDay(const std::vector<std::string>& lines);
  // Makes the orders the accounts' fixtures give an earlier session of the day (`day_orders`), journaled and
  // on their private topics as if placed before this front started. Call once, before the first link, for a
  // day that was not taken back (after SetDayJournal, so a restart takes them back).
  void SeedDay();

  const FrontFixture& fixture() const { return fixture_; }
  int heartbeat_ms() const { return fixture_.front.heartbeat_ms; }
  const std::string& trading_day() const { return engine_->trading_day(); }

  // A new link; nothing is sent until its greeting.
  LinkId Connect();
  // The link is gone: its session ends.
  void Disconnect(LinkId link);
  // Handles one frame body received on `link`. False when the link must be dropped: a frame that does not
  // decode, a first frame that is not a valid greeting, or a frame a client never sends.
  bool HandleFrame(LinkId link, std::string_view body, Outbox* out);

  // Control.
  Status SetPrice(std::string_view instrument, double price, Outbox* out);
  Status SetDepth(std::string_view instrument, int depth);
  // One random-walk step of instrument `index`.
  void StepWalk(int index, Outbox* out);
  TradingEngine& engine() { return *engine_; }
  void SetLimits(const RequestLimits& limits, Outbox* out);
  const RequestLimits& limits() const { return limits_; }
  CoreFaults& faults() { return faults_; }
  std::vector<SessionInfo> Sessions() const;
  // The links logged in as `user_id` (any broker); every logged-in link when `user_id` is empty.
  std::vector<LinkId> LinksOf(std::string_view user_id) const;
  const CoreStats& stats() const { return stats_; }

 private:
  struct Link {
    bool greeted = false;
    int edition = 0;
    int authenticated_account = -1;
    int account = -1;  // logged in as, or -1
    int session_id = 0;
    WireSubscribe subscribe{};  // the last subscription, for the next login
    bool subscribed = false;
  };

  LocalStamp Now() const;
  void Send(LinkId link, std::string frame, bool answer, Outbox* out) const;
  template <typename R>
  void Answer(LinkId link, MsgType type, int request_id, const CThostFtdcRspInfoField* info, const R* record, bool last,
              Outbox* out) const;
  CThostFtdcRspInfoField Info(FrontError error) const;
  // Appends a message to the account's private topic and sends it to its subscribed links.
  template <typename R>
  void Publish(int account, MsgType type, const CThostFtdcRspInfoField* info, const R& record, Outbox* out);
  void PublishReports(const std::vector<EngineReport>& reports, Outbox* out);
  void Replay(LinkId link, const Link& state, Outbox* out) const;
  void Journal(const std::string& line) const {
    if (journal_) journal_(line);
  }
  // The journal's names of an account (its broker and user ids) and of an instrument ("SHFE.rb2405").
  std::string AccountName(int account) const;
  std::string InstrumentName(int instrument) const;
  Status RestoreEvent(std::string_view line);
  // The link's account when it is logged in and the request's broker and investor (when given) are its
  // own; else an error.
  FrontError Owner(const Link& state, std::string_view broker_id, std::string_view investor_id) const;

  bool OnGreeting(LinkId link, Link& state, const Frame& frame, Outbox* out);
  bool OnRequest(LinkId link, Link& state, const Frame& frame, Outbox* out);
  bool OnAuthenticate(LinkId link, Link& state, const Frame& frame, Outbox* out);
  bool OnLogin(LinkId link, Link& state, const Frame& frame, Outbox* out);
  bool OnSettlementConfirm(LinkId link, Link& state, const Frame& frame, Outbox* out);
  bool OnOrderInsert(LinkId link, Link& state, const Frame& frame, Outbox* out);
  bool OnOrderAction(LinkId link, Link& state, const Frame& frame, Outbox* out);
  bool OnQuery(LinkId link, Link& state, const Frame& frame, Outbox* out);

  const FrontFixture fixture_;
  const WallClock clock_;
  const FrontTexts texts_;
  const std::string flow_key_;
  std::unique_ptr<TradingEngine> engine_;
  RequestLimits limits_;
  CoreFaults faults_;
  CoreStats stats_;
  int next_session_id_;
  LinkId next_link_ = 1;
  std::map<LinkId, Link> links_;
  std::vector<std::vector<std::string>> private_flows_;  // per account: frames, sequence = index + 1
  std::function<void(const std::string&)> journal_;
};

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_FRONT_CORE_H_
