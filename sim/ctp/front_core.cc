/*
 * Turns client frames into state changes and reply frames for a simulated futures trading front.
 * HandleFrame finds the link, demands a greeting first, then sends requests through OnRequest to a
 * handler that decodes the record, checks it, calls the engine and queues frames in the outbox.
 * Publish stores a message in the account's private topic before sending it to the account's
 * links, and Replay gives the stored messages to a link that has just logged in. Changes of the
 * day are also written as journal lines, which RestoreEvent runs through the same engine calls, so
 * the writers and RestoreEvent must change together.
 */
#include "sim/ctp/front_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "sim/ctp/day_journal.h"
#include "sim/ctp/trader_flags.h"

namespace yv::ctp {
namespace {

// Cuts the value to N - 1 bytes so that the terminator always fits: "abcdef" put in a char[4]
// becomes "abc". Bytes after the terminator keep their old content, which is why the records built
// here start zeroed.
template <size_t N>
void Put(char (&field)[N], std::string_view value) {
  size_t n = std::min(value.size(), N - 1);
  std::memcpy(field, value.data(), n);
  field[n] = '\0';
}

// Stops at the terminator or at the field's end, so a record whose field is filled to its last
// byte is still read within bounds. The view borrows the field and must not outlive the record.
template <size_t N>
std::string_view View(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// Compares secrets in time that does not depend on where they differ.
bool SecretEquals(std::string_view a, std::string_view b) {
  // Unequal lengths set the result at once but do not end the work. Without this start value "ab"
  // would match "abc", because the loop only walks the bytes of `a`.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The number of rounds follows `a`, which callers fill with the client's value, so the time
  // varies with what the client sent and not with the first wrong byte. Positions past the end of
  // `b` are compared with 0 to stay in bounds.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// Spends one use of a fault switch. A count of 2 gives true, true, then false; -1 gives true each
// time because only positive counts are lowered. Calling it has a side effect, so its place in a
// condition decides which requests use up the count.
bool Consume(int* count) {
  if (*count == 0) return false;
  if (*count > 0) --*count;
  return true;
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// A journal line of a request the engine took: kind, account, session, local time, the record's encoding.
template <typename R>
std::string RequestLine(std::string_view kind, const std::string& account, const SessionRef& session,
                        const LocalStamp& now, const R& record) {
  // The record travels as hex of its wire encoding, so it holds no spaces and stays one word when
  // RestoreEvent splits the line.
  std::string bytes;
  EncodeRecord(record, &bytes);
  return fmt::format("{} {} {} {} {} {} {} {}", kind, account, session.front_id, session.session_id, session.request_id,
                     now.date, now.time, HexOf(bytes));
}

// Accepts the text only if the number uses all of it: "12x" gives false, although *value has
// already become 12. Callers must drop the value on false.
bool ReadInt(std::string_view text, int* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Runs of spaces yield no empty words, so "a  b" gives two. When no space is left, find returns
// npos, min turns it into the line's length, and the next `at` ends the loop. The words point into
// `line`, which must outlive them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < line.size();) {
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

std::string FrontCore::TradingDayOf(const FrontFixture& fixture, std::chrono::system_clock::time_point now) {
  return fixture.front.trading_day.empty() ? LocalDate(now) : fixture.front.trading_day;
}

// The initializers depend on the order in which the header declares the members: flow_key_ reads
// fixture_ and calls clock_, so both must be declared before it.
FrontCore::FrontCore(FrontFixture fixture, WallClock clock, int first_session_id, uint32_t flow_id)
    : fixture_(std::move(fixture)),
      clock_(std::move(clock)),
      flow_key_(TradingDayOf(fixture_, clock_()) + "-" + std::to_string(flow_id)),
      limits_(fixture_.front.limits),
      next_session_id_(first_session_id) {
  // The engine's trading day is cut from the flow key, so "20240506-7" gives "20240506". Asking
  // the clock a second time could give another date around midnight, and the key and the engine
  // would then disagree.
  engine_ = std::make_unique<TradingEngine>(fixture_, &texts_, flow_key_.substr(0, 8));
  // One topic per account of the fixture, in the same order. The account index from FindAccount is
  // used for both the engine and this vector, and nothing resizes it later.
  private_flows_.resize(fixture_.accounts.size());
}

LocalStamp FrontCore::Now() const {
  std::time_t tt = std::chrono::system_clock::to_time_t(clock_());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[16];
  char time[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(time, sizeof time, "%H:%M:%S", &tm);
  return LocalStamp{date, time};
}

// Link ids count up from 1 and are not handed out again after Disconnect, so a late frame for a
// closed link finds no entry instead of reaching a newer client.
LinkId FrontCore::Connect() {
  LinkId id = next_link_++;
  links_[id] = Link{};
  ++stats_.links;
  return id;
}

// Only the link's own state goes. The private topic belongs to the account and stays, so a later
// login can replay it. An unknown id changes nothing.
void FrontCore::Disconnect(LinkId link) { links_.erase(link); }

void FrontCore::Send(LinkId link, std::string frame, bool answer, Outbox* out) const {
  out->push_back(Delivery{link, std::move(frame), answer});
}

// Answers carry sequence 0 and the request's id. Topic frames are the other way round: their
// sequence starts at 1 and their request id is 0.
template <typename R>
void FrontCore::Answer(LinkId link, MsgType type, int request_id, const CThostFtdcRspInfoField* info, const R* record,
                       bool last, Outbox* out) const {
  Send(link, EncodeFrameWith(FrameHead{type, last, 0, request_id}, info, record), true, out);
}

CThostFtdcRspInfoField FrontCore::Info(FrontError error) const {
  CThostFtdcRspInfoField info{};
  info.ErrorID = static_cast<int>(error);
  Put(info.ErrorMsg, texts_.Error(error));
  return info;
}

// The frame is encoded once, stored, and copied from the topic for each link, so a live message
// and its later replay have the same bytes and sequence. The account must be a valid index, as -1
// has no topic.
template <typename R>
void FrontCore::Publish(int account, MsgType type, const CThostFtdcRspInfoField* info, const R& record, Outbox* out) {
  std::vector<std::string>& flow = private_flows_[account];
  // The sequence is the future index plus one: the first frame of an empty topic gets 1. Replay
  // relies on this to turn a client's position into an index.
  const uint32_t seq = static_cast<uint32_t>(flow.size() + 1);
  flow.push_back(EncodeFrameWith(FrameHead{type, true, seq, 0}, info, &record));
  for (const auto& [id, state] : links_) {
    if (state.account != account) continue;
    // Only an explicit subscription with THOST_TERT_NONE turns live messages off. A link that
    // logged in without subscribing still gets them.
    if (state.subscribed && state.subscribe.PrivateMode == THOST_TERT_NONE) continue;
    Send(id, flow.back(), true, out);
  }
}

// Keeps the engine's order of reports, which becomes the order of sequence numbers in the topic. A
// record that is not an order is taken as a trade, and std::get throws for any other type.
void FrontCore::PublishReports(const std::vector<EngineReport>& reports, Outbox* out) {
  for (const EngineReport& r : reports) {
    if (const auto* order = std::get_if<CThostFtdcOrderField>(&r.record)) {
      Publish(r.account, MsgType::kRtnOrder, nullptr, *order, out);
    } else {
      Publish(r.account, MsgType::kRtnTrade, nullptr, std::get<CThostFtdcTradeField>(r.record), out);
    }
  }
}

void FrontCore::Replay(LinkId link, const Link& state, Outbox* out) const {
  const std::vector<std::string>& flow = private_flows_[state.account];
  size_t from = 0;  // THOST_TERT_RESTART, and a client that did not say
  if (state.subscribed) {
    switch (state.subscribe.PrivateMode) {
      case THOST_TERT_RESUME:
        // A position in another front's topic means nothing here: the client gets the whole topic.
        if (View(state.subscribe.FlowKey) == flow_key_ && state.subscribe.PrivateFromSeq > 0) {
          // PrivateFromSeq is the last sequence the client has. With 5 stored frames and a value
          // of 3, the replay starts at index 3, which is sequence 4. A value beyond the end is
          // capped at the size, so nothing is sent.
          from = std::min(flow.size(), static_cast<size_t>(state.subscribe.PrivateFromSeq));
        }
        break;
      case THOST_TERT_QUICK:
      case THOST_TERT_NONE:
        // Both modes skip the stored messages. They differ afterwards: Publish still sends new
        // ones to a THOST_TERT_QUICK link, but not to a THOST_TERT_NONE link.
        from = flow.size();
        break;
      default:
        break;
    }
  }
  for (size_t i = from; i < flow.size(); ++i) Send(link, flow[i], true, out);
}

// The login check comes first because account -1 is no index into the engine. Callers must see
// kNone before they use state.account. Empty ids in the request count as the link's own.
FrontError FrontCore::Owner(const Link& state, std::string_view broker_id, std::string_view investor_id) const {
  if (state.account < 0) return FrontError::kNotLoggedIn;
  const AccountSpec& spec = engine_->account(state.account);
  if ((!broker_id.empty() && broker_id != spec.broker_id) || (!investor_id.empty() && investor_id != spec.user_id)) {
    return FrontError::kInvestorMismatch;
  }
  return FrontError::kNone;
}

bool FrontCore::HandleFrame(LinkId link, std::string_view body, Outbox* out) {
  auto it = links_.find(link);
  if (it == links_.end()) return false;
  Link& state = it->second;
  std::optional<Frame> frame = DecodeFrame(body);
  if (!frame) return false;
  // Until the greeting succeeds no other type is looked at, so a heartbeat sent as the first frame
  // makes the link drop.
  if (!state.greeted) return OnGreeting(link, state, *frame, out);
  switch (frame->head.type) {
    case MsgType::kHeartbeat:
      return true;
    case MsgType::kSubscribe: {
      WireSubscribe sub;
      if (!frame->has_record || !DecodeRecord(frame->record, &sub)) return false;
      // Stores the choice without sending anything. Replay reads it only at login, so a client
      // must subscribe before it logs in to choose its starting point. Publish reads the mode for
      // each message, so a later change affects live messages at once.
      state.subscribe = sub;
      state.subscribed = true;
      return true;
    }
    default:
      break;
  }
  const auto type = static_cast<uint8_t>(frame->head.type);
  // Types between kReqAuthenticate and kHelloAck that are not known requests get an error and an
  // acknowledgement, in that order. A type outside that range is not something a client sends, and
  // the link is dropped.
  if (!IsRequest(frame->head.type)) {
    // A request of a kind this front does not know: answered as such, the link stays.
    if (type >= static_cast<uint8_t>(MsgType::kReqAuthenticate) && type < static_cast<uint8_t>(MsgType::kHelloAck)) {
      CThostFtdcRspInfoField info = Info(FrontError::kUnknownRequest);
      Send(link, EncodeFrame(FrameHead{MsgType::kRspError, true, 0, frame->head.request_id}, &info, nullptr), true,
           out);
      Send(link, EncodeFrame(FrameHead{MsgType::kAck, true, frame->head.seq, 0}, nullptr, nullptr), false, out);
      return true;
    }
    return false;
  }
  // A refused request also returns true and is acknowledged, because the refusal is its answer.
  // False means that the record did not decode or that no handler takes the type, and then no
  // acknowledgement is queued.
  if (!OnRequest(link, state, *frame, out)) return false;
  // The request is fully answered: the client may count it as done.
  Send(link, EncodeFrame(FrameHead{MsgType::kAck, true, frame->head.seq, 0}, nullptr, nullptr), false, out);
  return true;
}

bool FrontCore::OnGreeting(LinkId link, Link& state, const Frame& frame, Outbox* out) {
  WireHello hello;
  if (frame.head.type != MsgType::kHello || !frame.has_record || !DecodeRecord(frame.record, &hello)) return false;
  // Both the magic and the protocol version must match before any state changes; a mismatch drops
  // the link without a reply.
  if (View(hello.Magic) != kWireMagic || hello.ProtocolVersion != kProtocolVersion) return false;
  state.greeted = true;
  state.edition = hello.Edition;
  WireHelloAck ack{};
  Put(ack.TradingDay, engine_->trading_day());
  // A client returns this key when it resumes. Replay compares it with flow_key_ to decide whether
  // the client's position refers to these topics.
  Put(ack.FlowKey, flow_key_);
  ack.ProtocolVersion = kProtocolVersion;
  ack.FrontID = fixture_.front.front_id;
  ack.HeartbeatMs = fixture_.front.heartbeat_ms;
  ack.QueryPending = limits_.query_pending;
  ack.QueryRate = limits_.query_rate;
  ack.OrderPending = limits_.order_pending;
  ack.OrderRate = limits_.order_rate;
  Send(link, EncodeFrameWith(FrameHead{MsgType::kHelloAck, true, 0, 0}, nullptr, &ack), false, out);
  return true;
}

bool FrontCore::OnRequest(LinkId link, Link& state, const Frame& frame, Outbox* out) {
  switch (frame.head.type) {
    case MsgType::kReqAuthenticate:
      return OnAuthenticate(link, state, frame, out);
    case MsgType::kReqUserLogin:
      return OnLogin(link, state, frame, out);
    case MsgType::kReqSettlementInfoConfirm:
      return OnSettlementConfirm(link, state, frame, out);
    case MsgType::kReqOrderInsert:
      return OnOrderInsert(link, state, frame, out);
    case MsgType::kReqOrderAction:
      return OnOrderAction(link, state, frame, out);
    default:
      return OnQuery(link, state, frame, out);
  }
}

bool FrontCore::OnAuthenticate(LinkId link, Link& state, const Frame& frame, Outbox* out) {
  CThostFtdcReqAuthenticateField req;
  if (!frame.has_record || !DecodeRecord(frame.record, &req)) return false;
  ++stats_.authentications;
  CThostFtdcRspAuthenticateField rsp{};
  Put(rsp.BrokerID, View(req.BrokerID));
  Put(rsp.UserID, View(req.UserID));
  Put(rsp.UserProductInfo, View(req.UserProductInfo));
  Put(rsp.AppID, View(req.AppID));
  rsp.AppType = THOST_FTDC_APP_TYPE_Investor;
  FrontError error = FrontError::kNone;
  const int account = engine_->FindAccount(View(req.BrokerID), View(req.UserID));
  // Consume stands first, so an armed refusal is used up even by a request for an unknown account.
  // The account test must still come before engine_->account, which needs a valid index.
  if (Consume(&faults_.refuse_auth) || account < 0) {
    error = FrontError::kAuthFailed;
  } else {
    const AccountSpec& spec = engine_->account(account);
    // An account without codes takes any; one with codes needs both to match.
    const bool open = spec.auth_code.empty() && spec.app_id.empty();
    // Both codes are compared, whatever the first gives, so the answer's time tells nothing.
    const bool code_matches = SecretEquals(View(req.AuthCode), spec.auth_code);
    const bool app_matches = SecretEquals(View(req.AppID), spec.app_id);
    if (!open && !(code_matches && app_matches)) {
      error = FrontError::kAuthFailed;
    }
  }
  // Only remembers which account passed; nobody is logged in yet. OnLogin compares this index with
  // the account that logs in, so authenticating as one user does not serve for another.
  if (error == FrontError::kNone) state.authenticated_account = account;
  CThostFtdcRspInfoField info = Info(error);
  Answer(link, MsgType::kRspAuthenticate, frame.head.request_id, &info, &rsp, true, out);
  return true;
}

bool FrontCore::OnLogin(LinkId link, Link& state, const Frame& frame, Outbox* out) {
  CThostFtdcReqUserLoginField req;
  if (!frame.has_record || !DecodeRecord(frame.record, &req)) return false;
  const LocalStamp now = Now();
  CThostFtdcRspUserLoginField rsp{};
  Put(rsp.TradingDay, engine_->trading_day());
  Put(rsp.LoginTime, now.time);
  Put(rsp.BrokerID, View(req.BrokerID));
  Put(rsp.UserID, View(req.UserID));
  Put(rsp.SystemName, fixture_.front.system_name);
  rsp.FrontID = fixture_.front.front_id;
  const int account = engine_->FindAccount(View(req.BrokerID), View(req.UserID));
  FrontError error = FrontError::kNone;
  // The order of these checks decides which error the client sees and whether the fault count is
  // spent. A second login on the same link is turned down before Consume and costs nothing, while
  // an armed refusal wins over a wrong password. The credentials branch also keeps account -1 away
  // from the authentication check below it.
  if (state.account >= 0) {
    error = FrontError::kAlreadyLoggedIn;
  } else if (Consume(&faults_.refuse_login)) {
    error = FrontError::kLoginRefused;
  } else if (account < 0 || !SecretEquals(View(req.Password), engine_->account(account).password)) {
    error = FrontError::kBadCredentials;
  } else if (engine_->account(account).auth_required && state.authenticated_account != account) {
    error = FrontError::kAuthRequired;
  }
  if (error != FrontError::kNone) {
    ++stats_.refused_logins;
    CThostFtdcRspInfoField info = Info(error);
    Answer(link, MsgType::kRspUserLogin, frame.head.request_id, &info, &rsp, true, out);
    return true;
  }
  ++stats_.logins;
  // From here on Publish counts the link among the account's links and Owner lets its requests
  // through.
  state.account = account;
  state.session_id = next_session_id_++;
  if (next_session_id_ <= 0) next_session_id_ = 1;
  rsp.SessionID = state.session_id;
  Put(rsp.MaxOrderRef, std::to_string(engine_->MaxOrderRef(account)));
  for (char* exchange_time : {rsp.SHFETime, rsp.DCETime, rsp.CZCETime, rsp.FFEXTime, rsp.INETime}) {
    // The loop variable is a plain pointer, so Put cannot work out the field size. Nine bytes hold
    // a time such as "09:30:00" and its terminator.
    std::snprintf(exchange_time, 9, "%s", now.time.c_str());
  }
  CThostFtdcRspInfoField info = Info(FrontError::kNone);
  Answer(link, MsgType::kRspUserLogin, frame.head.request_id, &info, &rsp, true, out);
  // The login answer is queued first, so the client knows its session before the old messages
  // arrive. Publish cannot slip a new one in between, since one thread does both.
  Replay(link, state, out);
  return true;
}

bool FrontCore::OnSettlementConfirm(LinkId link, Link& state, const Frame& frame, Outbox* out) {
  CThostFtdcSettlementInfoConfirmField req;
  if (!frame.has_record || !DecodeRecord(frame.record, &req)) return false;
  FrontError error = Owner(state, View(req.BrokerID), View(req.InvestorID));
  // A refusal sends the request back as it came. On success the ids, date and time are replaced by
  // the front's own values, which fills in ids the client left empty.
  CThostFtdcSettlementInfoConfirmField rsp = req;
  if (error == FrontError::kNone) {
    engine_->ConfirmSettlement(state.account);
    Journal("confirm " + AccountName(state.account));
    const LocalStamp now = Now();
    const AccountSpec& spec = engine_->account(state.account);
    Put(rsp.BrokerID, spec.broker_id);
    Put(rsp.InvestorID, spec.user_id);
    Put(rsp.ConfirmDate, now.date);
    Put(rsp.ConfirmTime, now.time);
    Put(rsp.CurrencyID, "CNY");
    rsp.SettlementID = 1;
  }
  CThostFtdcRspInfoField info = Info(error);
  Answer(link, MsgType::kRspSettlementInfoConfirm, frame.head.request_id, &info, &rsp, true, out);
  return true;
}

bool FrontCore::OnOrderInsert(LinkId link, Link& state, const Frame& frame, Outbox* out) {
  CThostFtdcInputOrderField req;
  if (!frame.has_record || !DecodeRecord(frame.record, &req)) return false;
  FrontError error = Owner(state, View(req.BrokerID), View(req.InvestorID));
  // The engine is not asked about the settlement here; this handler applies the rule before
  // InsertOrder. RestoreEvent calls the engine directly, so the rule is not applied again to
  // journaled orders.
  if (error == FrontError::kNone && fixture_.front.settlement_required &&
      !engine_->settlement_confirmed(state.account)) {
    error = FrontError::kSettlementNotConfirmed;
  }
  std::vector<EngineReport> reports;
  const LocalStamp now = Now();
  const SessionRef session{fixture_.front.front_id, state.session_id, frame.head.request_id};
  if (error == FrontError::kNone) error = engine_->InsertOrder(state.account, session, req, now, &reports);
  if (error == FrontError::kNone) {
    // The line keeps the request, session and time instead of the reports. A restore passes the
    // same values to InsertOrder again and gets the reports from the engine.
    Journal(RequestLine("insert", AccountName(state.account), session, now, req));
    PublishReports(reports, out);
    return true;
  }
  CThostFtdcRspInfoField info = Info(error);
  // A link that is not logged in has no private topic, so its refusal goes out as an answer
  // whatever the fault switch says. Publishing with account -1 would index outside private_flows_.
  const RefusalRoute route = state.account >= 0 ? faults_.insert_refusal : RefusalRoute::kAnswer;
  if (route != RefusalRoute::kPrivate) {
    Answer(link, MsgType::kRspOrderInsert, frame.head.request_id, &info, &req, true, out);
  }
  if (route != RefusalRoute::kAnswer) {
    Publish(state.account, MsgType::kErrRtnOrderInsert, &info, req, out);
    // The engine took nothing, so a restore could not produce this message by repeating the
    // request. The finished frame is journaled instead, which keeps its place and sequence in the
    // topic.
    Journal("topic " + AccountName(state.account) + " " + HexOf(private_flows_[state.account].back()));
  }
  return true;
}

bool FrontCore::OnOrderAction(LinkId link, Link& state, const Frame& frame, Outbox* out) {
  CThostFtdcInputOrderActionField req;
  if (!frame.has_record || !DecodeRecord(frame.record, &req)) return false;
  FrontError error = Owner(state, View(req.BrokerID), View(req.InvestorID));
  const LocalStamp now = Now();
  std::vector<EngineReport> reports;
  const SessionRef session{fixture_.front.front_id, state.session_id, frame.head.request_id};
  if (error == FrontError::kNone) error = engine_->CancelOrder(state.account, session, req, now, &reports);
  if (error == FrontError::kNone) {
    // An accepted cancel gets no kRspOrderAction. The client learns the result from the reports on
    // the private topic, followed by the acknowledgement that HandleFrame queues.
    Journal(RequestLine("cancel", AccountName(state.account), session, now, req));
    PublishReports(reports, out);
    return true;
  }
  CThostFtdcRspInfoField info = Info(error);
  const RefusalRoute route = state.account >= 0 ? faults_.cancel_refusal : RefusalRoute::kAnswer;
  if (route != RefusalRoute::kPrivate) {
    Answer(link, MsgType::kRspOrderAction, frame.head.request_id, &info, &req, true, out);
  }
  if (route != RefusalRoute::kAnswer) {
    // The error report for an action uses another record type than the request, so the fields are
    // copied one by one. An insert refusal can publish its request as it is.
    CThostFtdcOrderActionField action{};
    Put(action.BrokerID, View(req.BrokerID));
    Put(action.InvestorID, View(req.InvestorID));
    Put(action.UserID, View(req.UserID));
    Put(action.InstrumentID, View(req.InstrumentID));
    Put(action.ExchangeID, View(req.ExchangeID));
    Put(action.OrderRef, View(req.OrderRef));
    Put(action.OrderSysID, View(req.OrderSysID));
    Put(action.ActionDate, now.date);
    Put(action.ActionTime, now.time);
    Put(action.StatusMsg, View(info.ErrorMsg));
    action.ActionFlag = req.ActionFlag;
    action.OrderActionStatus = THOST_FTDC_OAS_Rejected;
    action.OrderActionRef = req.OrderActionRef;
    action.RequestID = req.RequestID;
    // FrontID and SessionID come from the request, because together with OrderRef they name the
    // order to cancel. The link's own session may be a different one.
    action.FrontID = req.FrontID;
    action.SessionID = req.SessionID;
    action.VolumeChange = req.VolumeChange;
    action.LimitPrice = req.LimitPrice;
    Publish(state.account, MsgType::kErrRtnOrderAction, &info, action, out);
    Journal("topic " + AccountName(state.account) + " " + HexOf(private_flows_[state.account].back()));
  }
  return true;
}

namespace {

// Sends a query answer: one frame per record, or one without a record when there is none.
template <typename R, typename SendFn>
void AnswerRecords(const std::vector<R>& records, const CThostFtdcRspInfoField& empty_info, SendFn send) {
  // An empty result still needs one frame marked last, or the client would wait for an end that
  // never comes. With three records the last flags are false, false, true, and no error info is
  // attached.
  if (records.empty()) {
    send(&empty_info, static_cast<const R*>(nullptr), true);
    return;
  }
  for (size_t i = 0; i < records.size(); ++i) send(nullptr, &records[i], i + 1 == records.size());
}

}  // namespace

bool FrontCore::OnQuery(LinkId link, Link& state, const Frame& frame, Outbox* out) {
  const int id = frame.head.request_id;
  const CThostFtdcRspInfoField ok = Info(FrontError::kNone);
  // One body serves all query types. The `query` argument chooses the record type and is also the
  // buffer that DecodeRecord fills; the type of the answer record is taken from the vector that
  // `answer` returns.
  auto run = [&](auto query, MsgType answer_type, auto answer) -> bool {
    if (!frame.has_record || !DecodeRecord(frame.record, &query)) return false;
    using Rec = typename decltype(answer(query))::value_type;
    FrontError error = Owner(state, View(query.BrokerID), View(query.InvestorID));
    auto send = [&](const CThostFtdcRspInfoField* info, const Rec* record, bool last) {
      Answer(link, answer_type, id, info, record, last, out);
    };
    // Must come before answer(query): the lambdas below capture the account index, which is -1 on
    // a link that is not logged in.
    if (error != FrontError::kNone) {
      CThostFtdcRspInfoField info = Info(error);
      send(&info, nullptr, true);
      return true;
    }
    // The vector returned by answer(query) lives until this statement ends, so the record pointers
    // stay valid while the frames are encoded.
    AnswerRecords(answer(query), ok, send);
    return true;
  };
  const int account = state.account;
  switch (frame.head.type) {
    case MsgType::kReqQryOrder:
      return run(CThostFtdcQryOrderField{}, MsgType::kRspQryOrder,
                 [&](const CThostFtdcQryOrderField& q) { return engine_->QueryOrders(account, q); });
    case MsgType::kReqQryTrade:
      return run(CThostFtdcQryTradeField{}, MsgType::kRspQryTrade,
                 [&](const CThostFtdcQryTradeField& q) { return engine_->QueryTrades(account, q); });
    case MsgType::kReqQryInvestorPosition:
      return run(CThostFtdcQryInvestorPositionField{}, MsgType::kRspQryInvestorPosition,
                 [&](const CThostFtdcQryInvestorPositionField& q) { return engine_->QueryPositions(account, q); });
    case MsgType::kReqQryTradingAccount:
      return run(CThostFtdcQryTradingAccountField{}, MsgType::kRspQryTradingAccount,
                 [&](const CThostFtdcQryTradingAccountField& q) { return engine_->QueryTradingAccount(account, q); });
    default:
      return false;
  }
}

Status FrontCore::SetPrice(std::string_view instrument, double price, Outbox* out) {
  const int index = engine_->FindInstrument(instrument);
  if (index < 0) return Status::NotFound("unknown instrument " + std::string(instrument));
  std::vector<EngineReport> reports;
  const LocalStamp now = Now();
  Status status = engine_->SetPrice(index, price, now, &reports);
  // Seventeen significant digits bring back exactly the same double when the line is read, so a
  // restored price matches or misses the same orders. Only a price the engine accepted is
  // journaled.
  if (status.ok()) Journal(fmt::format("price {} {:.17g} {} {}", InstrumentName(index), price, now.date, now.time));
  PublishReports(reports, out);
  return status;
}

Status FrontCore::SetDepth(std::string_view instrument, int depth) {
  const int index = engine_->FindInstrument(instrument);
  if (index < 0) return Status::NotFound("unknown instrument " + std::string(instrument));
  if (depth < 0) return Status::InvalidArgument("depth must not be negative");
  engine_->SetDepth(index, depth);
  Journal("depth " + InstrumentName(index) + " " + std::to_string(depth));
  return Status();
}

// The index is used as given, so the caller must pass a valid one. The line names the step but not
// the resulting price: a restore calls StepWalk again and relies on the engine to take the same
// step.
void FrontCore::StepWalk(int index, Outbox* out) {
  std::vector<EngineReport> reports;
  const LocalStamp now = Now();
  engine_->StepWalk(index, now, &reports);
  Journal("walk " + InstrumentName(index) + " " + now.date + " " + now.time);
  PublishReports(reports, out);
}

// Replaces the values that later greetings announce. Links already greeted are told now; the
// others learn the new values from their greeting's acknowledgement.
void FrontCore::SetLimits(const RequestLimits& limits, Outbox* out) {
  limits_ = limits;
  WireLimits wire{limits.query_pending, limits.query_rate, limits.order_pending, limits.order_rate};
  for (const auto& [id, state] : links_) {
    if (state.greeted) Send(id, EncodeFrameWith(FrameHead{MsgType::kLimits, true, 0, 0}, nullptr, &wire), false, out);
  }
}

std::vector<SessionInfo> FrontCore::Sessions() const {
  std::vector<SessionInfo> out;
  for (const auto& [id, state] : links_) {
    if (state.account < 0) continue;
    const AccountSpec& spec = engine_->account(state.account);
    out.push_back(
        SessionInfo{id, fixture_.front.front_id, state.session_id, spec.broker_id, spec.user_id, state.edition});
  }
  return out;
}

std::vector<LinkId> FrontCore::LinksOf(std::string_view user_id) const {
  std::vector<LinkId> out;
  for (const auto& [id, state] : links_) {
    if (state.account < 0) continue;
    if (user_id.empty() || engine_->account(state.account).user_id == user_id) out.push_back(id);
  }
  return out;
}

// Gives two words, broker then user. RestoreEvent counts on that when it checks the number of
// words and reads the account from positions 1 and 2.
std::string FrontCore::AccountName(int account) const {
  const AccountSpec& spec = engine_->account(account);
  return spec.broker_id + " " + spec.user_id;
}

std::string FrontCore::InstrumentName(int instrument) const {
  const InstrumentSpec& spec = engine_->instrument(instrument);
  return spec.exchange_id + "." + spec.instrument_id;
}

Status FrontCore::RestoreDay(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // The file's first line names the day, so events start at its second line.
    if (Status s = RestoreEvent(lines[i]); !s.ok()) {
      return Status::InvalidArgument("line " + std::to_string(i + 2) + ": " + s.message());
    }
  }
  return Status();
}

void FrontCore::SeedDay() {
  const LocalStamp now = Now();
  for (int a = 0; a < static_cast<int>(fixture_.accounts.size()); ++a) {
    const AccountSpec& account = fixture_.accounts[a];
    // Orders are made only for accounts that ask for them, and they all use the fixture's first
    // instrument, so an empty instrument list leaves nothing to trade.
    if (account.day_orders <= 0 || engine_->instrument_count() == 0) continue;
    constexpr int kInstrument = 0;
    const InstrumentSpec& spec = engine_->instrument(kInstrument);
    const bool splits_today = spec.exchange_id == "SHFE" || spec.exchange_id == "INE";
    // Each seeded account gets a session number of its own from the counter that logins use, so a
    // later login does not share it.
    SessionRef session{fixture_.front.front_id, next_session_id_++, 0};
    if (next_session_id_ <= 0) next_session_id_ = 1;
    // Every order fills: the price events offer any volume while the day is made.
    auto depth = [&](int lots) {
      engine_->SetDepth(kInstrument, lots);
      Journal("depth " + InstrumentName(kInstrument) + " " + std::to_string(lots));
    };
    // Depth is set to 0 for the seeding and back to the fixture's value after it. Both changes are
    // journaled, so a restore fills the seeded orders under the same conditions.
    depth(0);
    Outbox unsent;  // no link exists yet: the reports only fill the private topic
    for (int i = 0; i < account.day_orders; ++i) {
      CThostFtdcInputOrderField in{};
      Put(in.BrokerID, account.broker_id);
      Put(in.InvestorID, account.user_id);
      Put(in.UserID, account.user_id);
      Put(in.InstrumentID, spec.instrument_id);
      Put(in.ExchangeID, spec.exchange_id);
      Put(in.OrderRef, std::to_string(i + 1));
      // Even rounds buy to open and odd rounds sell to close, so each pair ends flat. With
      // day_orders = 3 the sides are buy, sell, buy, and one lot stays open.
      const bool buy = i % 2 == 0;
      in.Direction = buy ? THOST_FTDC_D_Buy : THOST_FTDC_D_Sell;
      // SHFE and INE tell today's positions from older ones when closing. The lot was opened in
      // the round before, so there it must be closed with CloseToday.
      in.CombOffsetFlag[0] = buy ? THOST_FTDC_OF_Open : (splits_today ? THOST_FTDC_OF_CloseToday : THOST_FTDC_OF_Close);
      in.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
      in.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
      in.LimitPrice = engine_->last_price(kInstrument);
      in.VolumeTotalOriginal = 1;
      in.MinVolume = 1;
      in.TimeCondition = THOST_FTDC_TC_GFD;
      in.VolumeCondition = THOST_FTDC_VC_AV;
      in.ContingentCondition = THOST_FTDC_CC_Immediately;
      in.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;
      session.request_id = i + 1;
      std::vector<EngineReport> reports;
      // A refusal ends the seeding of this account only. The depth is still put back below, and
      // the next account gets its turn.
      if (engine_->InsertOrder(a, session, in, now, &reports) != FrontError::kNone) break;
      Journal(RequestLine("insert", AccountName(a), session, now, in));
      PublishReports(reports, &unsent);
    }
    depth(spec.depth);
  }
}

// Runs one journal line through the engine call that first made it. Each kind is matched together
// with its exact word count, which is also what makes the indexing of `w` valid; a known kind with
// a wrong count falls through to the final error.
Status FrontCore::RestoreEvent(std::string_view line) {
  const std::vector<std::string_view> w = Words(line);
  const std::string_view kind = w.empty() ? std::string_view() : w[0];
  // Reads two words without a bounds check, so it may only be called after the branch has tested
  // w.size().
  auto account = [&](size_t at) { return engine_->FindAccount(w[at], w[at + 1]); };
  auto instrument = [&](size_t at) { return engine_->FindInstrument(w[at]); };
  const Status unknown_account = Status::InvalidArgument("no account " + std::string(line.substr(0, 64)));
  const Status unknown_instrument = Status::InvalidArgument("no instrument " + std::string(line.substr(0, 64)));
  std::vector<EngineReport> reports;
  Outbox unsent;  // no link exists yet: the reports only fill the private topics
  if (kind == "confirm" && w.size() == 3) {
    const int a = account(1);
    if (a < 0) return unknown_account;
    engine_->ConfirmSettlement(a);
    return Status();
  }
  // RequestLine writes eight fields, but the account is two words, which makes nine: kind, broker,
  // user, front, session, request, date, time and the hex record.
  if ((kind == "insert" || kind == "cancel") && w.size() == 9) {
    const int a = account(1);
    if (a < 0) return unknown_account;
    SessionRef session;
    std::string bytes;
    if (!ReadInt(w[3], &session.front_id) || !ReadInt(w[4], &session.session_id) ||
        !ReadInt(w[5], &session.request_id) || !BytesOfHex(w[8], &bytes)) {
      return Status::InvalidArgument("a malformed " + std::string(kind));
    }
    const LocalStamp now{std::string(w[6]), std::string(w[7])};
    FrontError error = FrontError::kNone;
    if (kind == "insert") {
      CThostFtdcInputOrderField req;
      if (!DecodeRecord(bytes, &req)) return Status::InvalidArgument("an order record that does not decode");
      error = engine_->InsertOrder(a, session, req, now, &reports);
    } else {
      CThostFtdcInputOrderActionField req;
      if (!DecodeRecord(bytes, &req)) return Status::InvalidArgument("a cancel record that does not decode");
      error = engine_->CancelOrder(a, session, req, now, &reports);
    }
    // The engine took this event when it was journaled, so a refusal now means the rebuilt state
    // or the fixture differs. Going on would build the rest of the day on a wrong base.
    if (error != FrontError::kNone) return Status::InvalidArgument("refused now: " + texts_.Error(error));
    // Later logins get sessions of their own, so their order refs never meet the day's.
    if (session.session_id >= next_session_id_) next_session_id_ = session.session_id + 1;
    if (next_session_id_ <= 0) next_session_id_ = 1;
    // Appends the regenerated reports to the topics. Sequence numbers match the earlier ones only
    // if the events run in their old order and yield the same reports.
    PublishReports(reports, &unsent);
    return Status();
  }
  if ((kind == "price" && w.size() == 5) || (kind == "walk" && w.size() == 4)) {
    const int i = instrument(1);
    if (i < 0) return unknown_instrument;
    // Date and time are the last two words of both kinds: positions 3 and 4 of a price line, 2 and
    // 3 of a walk line.
    const LocalStamp now{std::string(w[w.size() - 2]), std::string(w[w.size() - 1])};
    if (kind == "walk") {
      engine_->StepWalk(i, now, &reports);
    } else {
      double price = 0;
      const auto [end, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), price);
      if (ec != std::errc() || end != w[2].data() + w[2].size()) return Status::InvalidArgument("a malformed price");
      if (Status s = engine_->SetPrice(i, price, now, &reports); !s.ok()) return s;
    }
    PublishReports(reports, &unsent);
    return Status();
  }
  if (kind == "depth" && w.size() == 3) {
    const int i = instrument(1);
    int depth = 0;
    if (i < 0) return unknown_instrument;
    if (!ReadInt(w[2], &depth) || depth < 0) return Status::InvalidArgument("a malformed depth");
    engine_->SetDepth(i, depth);
    return Status();
  }
  if (kind == "topic" && w.size() == 4) {
    const int a = account(1);
    std::string frame;
    if (a < 0) return unknown_account;
    // A stored frame has four bytes ahead of the body that DecodeFrame reads. The length test
    // comes before substr, which throws when the start lies past the end.
    if (!BytesOfHex(w[3], &frame) || frame.size() < 4 || !DecodeFrame(std::string_view(frame).substr(4))) {
      return Status::InvalidArgument("a topic frame that does not decode");
    }
    // The frame goes in unchanged, with the sequence it was given when published. That number fits
    // its new index only if the events before it refilled the topic to the same length.
    private_flows_[a].push_back(std::move(frame));
    return Status();
  }
  return Status::InvalidArgument("not an event of the day journal: " + std::string(line.substr(0, 64)));
}

}  // namespace yv::ctp
