/*
 * Drives a FrontCore in process: requests are encoded as wire frames and handed to HandleFrame,
 * and the answers are read back out of an Outbox. Client plays one link and adds the greeting, the
 * login and the picking of its own frames, while the test class holds a front and an outbox that
 * several clients share. A test greets first, subscribes if it wants a certain replay, logs in,
 * and confirms the settlement before an order can be accepted. Taking frames removes them, so a
 * check sees what came since the previous take on that link. The last two tests rebuild a day from
 * journal lines and compare the second front with the first.
 */
#include "sim/ctp/front_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/ctp/trader_flags.h"

namespace yv::ctp {
namespace {

// u1 has to authenticate before the login, while u2 gets in with the password alone, so most tests
// use u2. With the price at 3500, a buy at 3400 or 3300 waits and a buy at 3500 trades at once.
// The front and limit values come back in the greeting test.
constexpr char kFixture[] = R"(
[front]
front_id = 3
trading_day = "20240105"
heartbeat_ms = 700

[limits]
query_rate = 1

[[instruments]]
instrument_id = "rb2405"
exchange_id = "SHFE"
price = 3500.0

[[accounts]]
broker_id = "9999"
user_id = "u1"
password = "pw1"
auth_code = "AC1"
app_id = "app1"
auth_required = true

[[accounts]]
broker_id = "9999"
user_id = "u2"
password = "pw2"
)";

// The array is taken by reference so that N is the field's real width. snprintf cuts a longer text
// to N - 1 bytes and still writes the terminating zero, so a text that is too long is shortened
// without a failure.
template <size_t N>
void Put(char (&field)[N], const std::string& v) {
  std::snprintf(field, N, "%s", v.c_str());
}

// Speaks the wire protocol to a FrontCore on one link and keeps what came back.
class Client {
 public:
  // The link opens here, before any greeting. Nothing closes it when the client goes away, so a
  // test that wants the session gone calls Disconnect itself.
  Client(FrontCore& core, Outbox& box) : core_(core), box_(box), link_(core.Connect()) {}

  // HandleFrame wants the frame without its four-byte prefix, so that is cut off here; a string
  // shorter than four bytes would make substr throw. True does not mean the request succeeded: a
  // request refused with an error answer also gives true.
  bool Raw(const std::string& frame) { return core_.HandleFrame(link_, std::string_view(frame).substr(4), &box_); }

  // Numbers the messages of this client from 1. The greeting takes 1, so the first request after
  // it is 2, the number its acknowledgement carries. Frames passed straight to Raw do not move the
  // counter.
  template <typename R>
  bool Send(MsgType type, const R& record, int request_id = 0) {
    return Raw(EncodeFrameWith(FrameHead{type, true, ++seq_, request_id}, nullptr, &record));
  }

  // Leaves the kHelloAck in the outbox, so a test that counts frames exactly has to call Take
  // before its own request.
  bool Greet() {
    WireHello hello{};
    Put(hello.Magic, kWireMagic);
    hello.ProtocolVersion = kProtocolVersion;
    hello.Edition = 1;
    return Send(MsgType::kHello, hello);
  }

  // Call this between Greet and Login, because the replay it asks for arrives with the login. The
  // ASSERT leaves this helper only; the calling test goes on after a failure.
  void Subscribe(int mode, int from, const std::string& key) {
    WireSubscribe sub{};
    sub.PrivateMode = mode;
    sub.PrivateFromSeq = from;
    Put(sub.FlowKey, key);
    ASSERT_TRUE(Send(MsgType::kSubscribe, sub));
  }

  // The first info of a frame of `type` for this link since the last Take, or -1 when none came.
  int ErrorOf(MsgType type) {
    // Take drops the link's other frames too, so a second call for another type of the same
    // exchange returns -1. A matching frame without an info counts as 0, success.
    for (const Frame& f : Take()) {
      if (f.head.type == type) return f.info ? f.info->ErrorID : 0;
    }
    return -1;
  }

  // Logs in under broker 9999 and returns true only when an answer came with ErrorID 0. A refusal
  // is no test failure here, so tests can expect it and then look at last_error_.
  bool Login(const std::string& user, const std::string& password) {
    CThostFtdcReqUserLoginField login{};
    Put(login.BrokerID, "9999");
    Put(login.UserID, user);
    Put(login.Password, password);
    EXPECT_TRUE(Send(MsgType::kReqUserLogin, login));
    // Replayed private reports come in the same batch as the login answer, so the whole batch is
    // kept for the tests to count. A Take after Login no longer finds them.
    frames_ = Take();
    // Reset first, so that a login without any answer reads as -1 and not as the result of the
    // login before it.
    last_error_ = -1;
    for (const Frame& f : frames_) {
      if (f.head.type != MsgType::kRspUserLogin) continue;
      last_login_ = CThostFtdcRspUserLoginField{};
      EXPECT_TRUE(DecodeRecord(f.record, &last_login_));
      // Stricter than ErrorOf: an answer without an info gives -1 here, so success needs an
      // explicit ErrorID of 0.
      last_error_ = f.info ? f.info->ErrorID : -1;
      break;
    }
    return last_error_ == 0;
  }

  // Frames for this link since the last call.
  std::vector<Frame> Take() {
    // Splits the outbox in two: this link's frames are decoded and removed, the others go to rest
    // in their old order and are put back. Without that, one client's Take would swallow what
    // another client on the same outbox has yet to read.
    std::vector<Frame> out;
    std::vector<Delivery> rest;
    for (Delivery& d : box_) {
      if (d.link != link_) {
        rest.push_back(std::move(d));
        continue;
      }
      std::optional<Frame> f = DecodeFrame(std::string_view(d.frame).substr(4));
      // A frame that does not decode fails the test but is then skipped, so the remaining frames
      // are still looked at.
      EXPECT_TRUE(f.has_value());
      if (f) out.push_back(*f);
    }
    box_ = std::move(rest);
    return out;
  }

  std::vector<Frame> frames_;
  CThostFtdcRspUserLoginField last_login_{};
  int last_error_ = -1;  // ErrorID of the last login answer
  LinkId link() const { return link_; }

 private:
  // Both refer to objects of the test, which must outlive the client.
  FrontCore& core_;
  Outbox& box_;
  LinkId link_;
  uint32_t seq_ = 0;
};

class FrontCoreTest : public ::testing::Test {
 protected:
  // The clock stands still and the last two arguments are fixed, so the tests can name exact
  // values: 1000 is the first session number given out, and 42 ends the flow key 20240105-42.
  FrontCoreTest()
      : core_(
            ParseFixture(kFixture).value(), [] { return std::chrono::system_clock::time_point{}; }, 1000, 42) {}

  // A buy of 1 lot at 3400, below the price of 3500, so it waits until the price comes down.
  // OrderRef stays empty and the front numbers the orders itself: 1, 2, 3 in the journal test.
  CThostFtdcInputOrderField Order() {
    CThostFtdcInputOrderField in{};
    Put(in.InstrumentID, "rb2405");
    in.Direction = THOST_FTDC_D_Buy;
    in.CombOffsetFlag[0] = THOST_FTDC_OF_Open;
    in.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
    in.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
    in.LimitPrice = 3400;
    in.VolumeTotalOriginal = 1;
    in.TimeCondition = THOST_FTDC_TC_GFD;
    in.VolumeCondition = THOST_FTDC_VC_AV;
    in.ContingentCondition = THOST_FTDC_CC_Immediately;
    return in;
  }

  // The client must be logged in already. The confirmation names no investor and is accepted for
  // the logged-in user; a filled-in investor is compared with that user, as the settlement test
  // shows. Without the confirmation the insert would be answered with kSettlementNotConfirmed.
  void ConfirmAndOrder(Client& c) {
    CThostFtdcSettlementInfoConfirmField confirm{};
    ASSERT_TRUE(c.Send(MsgType::kReqSettlementInfoConfirm, confirm));
    ASSERT_TRUE(c.Send(MsgType::kReqOrderInsert, Order()));
  }

  static int Count(const std::vector<Frame>& frames, MsgType type) {
    int n = 0;
    for (const Frame& f : frames) n += f.head.type == type;
    return n;
  }

  FrontCore core_;
  Outbox box_;
};

TEST_F(FrontCoreTest, GreetingComesFirst) {
  Client wrong(core_, box_);
  EXPECT_FALSE(wrong.Send(MsgType::kReqQryOrder, CThostFtdcQryOrderField{})) << "a request before the greeting";
  Client bad_magic(core_, box_);
  WireHello hello{};
  Put(hello.Magic, "HTTP/");
  hello.ProtocolVersion = kProtocolVersion;
  EXPECT_FALSE(bad_magic.Send(MsgType::kHello, hello));
  // The length 8 is given because the literal contains zero bytes and would otherwise end after
  // its first byte. Raw cuts the first four bytes, so what reaches the front is "junk".
  EXPECT_FALSE(bad_magic.Raw(std::string("\x04\0\0\0junk", 8))) << "bytes that are no frame";

  Client c(core_, box_);
  ASSERT_TRUE(c.Greet());
  std::vector<Frame> frames = c.Take();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].head.type, MsgType::kHelloAck);
  WireHelloAck ack;
  ASSERT_TRUE(DecodeRecord(frames[0].record, &ack));
  EXPECT_EQ(ack.FrontID, 3);
  EXPECT_EQ(ack.HeartbeatMs, 700);
  EXPECT_EQ(ack.QueryRate, 1);
  EXPECT_STREQ(ack.TradingDay, "20240105");
  // The trading day, a dash and the last constructor argument. A client that resumes its private
  // topic has to show this key.
  EXPECT_STREQ(ack.FlowKey, "20240105-42");
  EXPECT_FALSE(c.Send(MsgType::kRtnOrder, CThostFtdcOrderField{})) << "a front-to-client message from a client";
}

TEST_F(FrontCoreTest, RequestsBeforeLoginAreRefusedAndAcknowledged) {
  Client c(core_, box_);
  ASSERT_TRUE(c.Greet());
  c.Take();
  ASSERT_TRUE(c.Send(MsgType::kReqOrderInsert, Order(), 5));
  std::vector<Frame> frames = c.Take();
  // The order matters: the answer comes first, then the acknowledgement.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].head.type, MsgType::kRspOrderInsert);
  EXPECT_EQ(frames[0].head.request_id, 5);
  EXPECT_EQ(frames[0].info->ErrorID, static_cast<int>(FrontError::kNotLoggedIn));
  EXPECT_EQ(frames[1].head.type, MsgType::kAck);
  // The acknowledgement repeats the sequence number of the request. The greeting was 1, so this
  // insert is 2.
  EXPECT_EQ(frames[1].head.seq, 2u);
  ASSERT_TRUE(c.Send(MsgType::kReqQryTradingAccount, CThostFtdcQryTradingAccountField{}));
  EXPECT_EQ(c.ErrorOf(MsgType::kRspQryTradingAccount), static_cast<int>(FrontError::kNotLoggedIn));
  // A request kind this front does not know: a general error answer, and the link stays.
  EXPECT_TRUE(c.Raw(EncodeFrame(FrameHead{static_cast<MsgType>(30), true, 9, 1}, nullptr, nullptr)));
  EXPECT_EQ(c.ErrorOf(MsgType::kRspError), static_cast<int>(FrontError::kUnknownRequest));
}

// Goes through authentication and login on one link. A refused step leaves the link usable, so the
// next attempt can follow on the same client.
TEST_F(FrontCoreTest, LoginVariants) {
  Client c(core_, box_);
  ASSERT_TRUE(c.Greet());
  // The password is right, but u1 has not authenticated yet, and that is what the answer reports.
  EXPECT_FALSE(c.Login("u1", "pw1"));
  EXPECT_EQ(c.last_error_, static_cast<int>(FrontError::kAuthRequired));
  CThostFtdcReqAuthenticateField auth{};
  Put(auth.BrokerID, "9999");
  Put(auth.UserID, "u1");
  Put(auth.AuthCode, "AC1");
  Put(auth.AppID, "wrong");
  ASSERT_TRUE(c.Send(MsgType::kReqAuthenticate, auth));
  EXPECT_EQ(c.ErrorOf(MsgType::kRspAuthenticate), static_cast<int>(FrontError::kAuthFailed));
  Put(auth.AppID, "app1");
  ASSERT_TRUE(c.Send(MsgType::kReqAuthenticate, auth));
  EXPECT_EQ(c.ErrorOf(MsgType::kRspAuthenticate), 0);
  // Authentication has passed by now, so the wrong password, which is u2's, is what gets refused.
  EXPECT_FALSE(c.Login("u1", "pw2"));
  EXPECT_EQ(c.last_error_, static_cast<int>(FrontError::kBadCredentials));
  ASSERT_TRUE(c.Login("u1", "pw1"));
  EXPECT_EQ(c.last_login_.FrontID, 3);
  // Still the first number, since the two refused logins before it used up none.
  EXPECT_EQ(c.last_login_.SessionID, 1000);
  EXPECT_STREQ(c.last_login_.MaxOrderRef, "0");
  EXPECT_FALSE(c.Login("u1", "pw1"));
  EXPECT_EQ(c.last_error_, static_cast<int>(FrontError::kAlreadyLoggedIn));

  Client d(core_, box_);
  ASSERT_TRUE(d.Greet());
  // A countdown: 1 refuses the next login and is then used up, so the second attempt goes through
  // without a reset.
  core_.faults().refuse_login = 1;
  EXPECT_FALSE(d.Login("u2", "pw2"));
  EXPECT_EQ(d.last_error_, static_cast<int>(FrontError::kLoginRefused));
  ASSERT_TRUE(d.Login("u2", "pw2")) << "the fault refused one login only";
  EXPECT_EQ(d.last_login_.SessionID, 1001) << "every login gets a new session";
  // Refused attempts are not counted: of the six logins tried in this test, two succeeded.
  EXPECT_EQ(core_.stats().logins, 2);
  EXPECT_EQ(core_.Sessions().size(), 2u);
  EXPECT_EQ(core_.LinksOf("u2"), std::vector<LinkId>{d.link()});
}

TEST_F(FrontCoreTest, OrdersNeedTheSettlementConfirmed) {
  Client c(core_, box_);
  ASSERT_TRUE(c.Greet());
  ASSERT_TRUE(c.Login("u2", "pw2"));
  ASSERT_TRUE(c.Send(MsgType::kReqOrderInsert, Order()));
  EXPECT_EQ(c.ErrorOf(MsgType::kRspOrderInsert), static_cast<int>(FrontError::kSettlementNotConfirmed));
  CThostFtdcSettlementInfoConfirmField confirm{};
  Put(confirm.BrokerID, "9999");
  // The link is logged in as u2, so a confirmation for u1 has to be refused and must not unlock
  // the orders.
  Put(confirm.InvestorID, "u1");
  ASSERT_TRUE(c.Send(MsgType::kReqSettlementInfoConfirm, confirm));
  EXPECT_EQ(c.ErrorOf(MsgType::kRspSettlementInfoConfirm), static_cast<int>(FrontError::kInvestorMismatch));
  Put(confirm.InvestorID, "u2");
  ASSERT_TRUE(c.Send(MsgType::kReqSettlementInfoConfirm, confirm));
  EXPECT_EQ(c.ErrorOf(MsgType::kRspSettlementInfoConfirm), 0);
  ASSERT_TRUE(c.Send(MsgType::kReqOrderInsert, Order()));
  std::vector<Frame> frames = c.Take();
  EXPECT_EQ(Count(frames, MsgType::kRspOrderInsert), 0) << "an accepted insert has no direct answer";
  // One order that waits without trading still gives two reports. The other tests count in the
  // same pairs.
  EXPECT_EQ(Count(frames, MsgType::kRtnOrder), 2);
}

TEST_F(FrontCoreTest, PrivateTopicReachesEverySessionAndResumes) {
  Client first(core_, box_);
  Client second(core_, box_);
  ASSERT_TRUE(first.Greet());
  ASSERT_TRUE(second.Greet());
  ASSERT_TRUE(first.Login("u2", "pw2"));
  ASSERT_TRUE(second.Login("u2", "pw2"));
  ConfirmAndOrder(first);
  std::vector<Frame> own = first.Take();
  std::vector<Frame> other = second.Take();
  ASSERT_EQ(Count(own, MsgType::kRtnOrder), 2);
  ASSERT_EQ(Count(other, MsgType::kRtnOrder), 2) << "the user's other session sees the order too";
  std::vector<uint32_t> seqs;
  for (const Frame& f : other) {
    if (f.head.type == MsgType::kRtnOrder) seqs.push_back(f.head.seq);
  }
  // The order reports are numbered from 1 on the user's topic, and the session that did not send
  // the order sees the same numbers. A client hands such a number back in PrivateFromSeq.
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2}));

  // Two reports are on the topic when these cases run. On a resume, from is the last number the
  // client already has: 1 replays report 2, and 2 replays nothing. A key ending in 41 does not
  // match this front's 42, so the number 2 is worthless there and both reports come again.
  const struct {
    const char* what;
    int mode;
    int from;
    const char* key;
    int replayed;
  } cases[] = {
      {"restart", THOST_TERT_RESTART, 0, "", 2},
      {"resume after the first", THOST_TERT_RESUME, 1, "20240105-42", 1},
      {"resume after the last", THOST_TERT_RESUME, 2, "20240105-42", 0},
      {"resume of another front's topic", THOST_TERT_RESUME, 2, "20240105-41", 2},
      {"quick", THOST_TERT_QUICK, 0, "", 0},
      {"none", THOST_TERT_NONE, 0, "", 0},
  };
  for (const auto& c : cases) {
    Client late(core_, box_);
    ASSERT_TRUE(late.Greet());
    late.Subscribe(c.mode, c.from, c.key);
    ASSERT_TRUE(late.Login("u2", "pw2")) << c.what;
    // Counted in frames_, because Login has already taken the replay out of the outbox.
    EXPECT_EQ(Count(late.frames_, MsgType::kRtnOrder), c.replayed) << c.what;
    core_.Disconnect(late.link());
  }
  Client silent(core_, box_);
  ASSERT_TRUE(silent.Greet());
  // This mode also shuts out the reports made after the login. The second client never subscribed
  // and still gets both.
  silent.Subscribe(THOST_TERT_NONE, 0, "");
  ASSERT_TRUE(silent.Login("u2", "pw2"));
  ASSERT_TRUE(first.Send(MsgType::kReqOrderInsert, Order()));
  EXPECT_EQ(Count(silent.Take(), MsgType::kRtnOrder), 0) << "no private topic at all";
  EXPECT_EQ(Count(second.Take(), MsgType::kRtnOrder), 2);
}

TEST_F(FrontCoreTest, RefusalRoutes) {
  Client c(core_, box_);
  Client other(core_, box_);
  ASSERT_TRUE(c.Greet());
  ASSERT_TRUE(other.Greet());
  ASSERT_TRUE(c.Login("u2", "pw2"));
  ASSERT_TRUE(other.Login("u2", "pw2"));
  CThostFtdcInputOrderField bad = Order();
  // This test checks where a refusal goes. The reason for refusing the insert is not checked, the
  // one for the cancel is.
  bad.VolumeTotalOriginal = 0;
  CThostFtdcInputOrderActionField unknown{};
  unknown.ActionFlag = THOST_FTDC_AF_Delete;
  // No order carries this reference, so the cancel must fail as not found.
  Put(unknown.OrderRef, "77");
  // The expected numbers hold for one refused request: kBoth, for example, gives one answer and
  // one private report for the insert, and the same again for the cancel.
  const struct {
    RefusalRoute route;
    int answers;
    int reports;
  } cases[] = {{RefusalRoute::kAnswer, 1, 0}, {RefusalRoute::kPrivate, 0, 1}, {RefusalRoute::kBoth, 1, 1}};
  for (const auto& route : cases) {
    core_.faults().insert_refusal = route.route;
    core_.faults().cancel_refusal = route.route;
    ASSERT_TRUE(c.Send(MsgType::kReqOrderInsert, bad));
    ASSERT_TRUE(c.Send(MsgType::kReqOrderAction, unknown));
    std::vector<Frame> frames = c.Take();
    EXPECT_EQ(Count(frames, MsgType::kRspOrderInsert), route.answers);
    EXPECT_EQ(Count(frames, MsgType::kRspOrderAction), route.answers);
    EXPECT_EQ(Count(frames, MsgType::kErrRtnOrderInsert), route.reports);
    EXPECT_EQ(Count(frames, MsgType::kErrRtnOrderAction), route.reports);
    // Taken in every round, like the frames of the asking client, so that reports of one route are
    // not counted under the next.
    std::vector<Frame> seen = other.Take();
    EXPECT_EQ(Count(seen, MsgType::kErrRtnOrderAction), route.reports) << "private reports go to every session";
    EXPECT_EQ(Count(seen, MsgType::kRspOrderAction), 0) << "answers only to the asking session";
    // With kAnswer there is no such report and the loop checks nothing; the counts above cover
    // that round.
    for (const Frame& f : frames) {
      if (f.head.type != MsgType::kErrRtnOrderAction) continue;
      CThostFtdcOrderActionField action;
      ASSERT_TRUE(DecodeRecord(f.record, &action));
      EXPECT_EQ(f.info->ErrorID, static_cast<int>(FrontError::kCancelOrderNotFound));
      EXPECT_STREQ(action.OrderRef, "77");
      EXPECT_EQ(action.OrderActionStatus, THOST_FTDC_OAS_Rejected);
    }
  }
}

TEST_F(FrontCoreTest, NewLimitsArePushedToEveryGreetedLink) {
  Client greeted(core_, box_);
  Client silent(core_, box_);
  ASSERT_TRUE(greeted.Greet());
  // Drops the greeting's answer, so the next take holds nothing but the push.
  greeted.Take();
  // Four different values, so that swapped fields would show. The first and the last are checked
  // below.
  core_.SetLimits(RequestLimits{1, 2, 3, 4}, &box_);
  std::vector<Frame> frames = greeted.Take();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].head.type, MsgType::kLimits);
  WireLimits limits;
  ASSERT_TRUE(DecodeRecord(frames[0].record, &limits));
  EXPECT_EQ(limits.QueryPending, 1);
  EXPECT_EQ(limits.OrderRate, 4);
  EXPECT_TRUE(silent.Take().empty());
}

// Turns records into their wire bytes, since the plain CTP structs have no comparison of their
// own. Two lists are equal only when they have the same records in the same order.
template <typename R>
std::vector<std::string> Encoded(const std::vector<R>& records) {
  std::vector<std::string> out;
  for (const R& r : records) {
    std::string bytes;
    EncodeRecord(r, &bytes);
    out.push_back(bytes);
  }
  return out;
}

// The day journal: a front started again on the same day from the first one's event lines has the same
// orders, trades, positions, money, prices and private topics, and numbers what comes next after them.
TEST_F(FrontCoreTest, ADayTakenBackFromItsJournalIsTheSameDay) {
  std::vector<std::string> journal;
  // Set before the settlement is confirmed, because that confirmation has to be the first line
  // recorded.
  core_.SetDayJournal([&journal](const std::string& line) { journal.push_back(line); });
  Client c(core_, box_);
  ASSERT_TRUE(c.Greet());
  ASSERT_TRUE(c.Login("u2", "pw2"));
  ConfirmAndOrder(c);  // OrderRef 1 waits at 3400
  CThostFtdcInputOrderField crossing = Order();
  crossing.LimitPrice = 3500;
  crossing.VolumeTotalOriginal = 2;
  ASSERT_TRUE(c.Send(MsgType::kReqOrderInsert, crossing));  // 2 lots trade at once
  // The instrument is named without its exchange here and with it in the next call; both forms are
  // accepted.
  ASSERT_TRUE(core_.SetDepth("rb2405", 3).ok());
  ASSERT_TRUE(core_.SetPrice("SHFE.rb2405", 3400, &box_).ok());  // OrderRef 1 trades
  CThostFtdcInputOrderField waiting = Order();
  waiting.LimitPrice = 3300;
  ASSERT_TRUE(c.Send(MsgType::kReqOrderInsert, waiting));  // OrderRef 3 waits, then is cancelled
  CThostFtdcInputOrderActionField cancel{};
  cancel.ActionFlag = THOST_FTDC_AF_Delete;
  Put(cancel.OrderRef, "3");
  ASSERT_TRUE(c.Send(MsgType::kReqOrderAction, cancel));
  core_.faults().insert_refusal = RefusalRoute::kPrivate;
  CThostFtdcInputOrderField unknown = Order();
  Put(unknown.InstrumentID, "nope");
  ASSERT_TRUE(c.Send(MsgType::kReqOrderInsert, unknown));  // refused on the private topic
  // Instrument 0 is rb2405, the fixture's only one. The price after these five steps is compared
  // with the restored front below.
  for (int i = 0; i < 5; ++i) core_.StepWalk(0, &box_);
  std::vector<Frame> seen = c.Take();
  // One trade for the 2-lot order that crossed at 3500, and one for OrderRef 1 when the price came
  // down to 3400.
  ASSERT_EQ(Count(seen, MsgType::kRtnTrade), 2);
  ASSERT_EQ(Count(seen, MsgType::kErrRtnOrderInsert), 1);
  EXPECT_EQ(journal.front().rfind("confirm 9999 u2", 0), 0u) << journal.front();

  // Built from the same fixture, clock, first session and last argument as core_. With another
  // last argument the flow key would differ and a client could not resume.
  FrontCore again(
      ParseFixture(kFixture).value(), [] { return std::chrono::system_clock::time_point{}; }, 1000, 42);
  ASSERT_TRUE(again.RestoreDay(journal).ok());
  // The account index comes from the first front and is used on the second as well, which works
  // because both were built from the same fixture.
  const int u2 = core_.engine().FindAccount("9999", "u2");
  EXPECT_TRUE(again.engine().settlement_confirmed(u2));
  EXPECT_EQ(Encoded(again.engine().QueryOrders(u2, {})), Encoded(core_.engine().QueryOrders(u2, {})));
  EXPECT_EQ(Encoded(again.engine().QueryTrades(u2, {})), Encoded(core_.engine().QueryTrades(u2, {})));
  EXPECT_EQ(Encoded(again.engine().QueryPositions(u2, {})), Encoded(core_.engine().QueryPositions(u2, {})));
  EXPECT_EQ(Encoded(again.engine().QueryTradingAccount(u2, {})), Encoded(core_.engine().QueryTradingAccount(u2, {})));
  // Two traded orders and one cancelled; the insert for the unknown instrument was refused and
  // left no order behind.
  EXPECT_EQ(again.engine().QueryOrders(u2, {}).size(), 3u);
  EXPECT_EQ(again.engine().last_price(0), core_.engine().last_price(0)) << "the random walk went the same way";

  // The private topic is the same frames, under the same flow key, so a client resumes where it was.
  Outbox before_box, after_box;
  Client before(core_, before_box), after(again, after_box);
  for (Client* late : {&before, &after}) {
    ASSERT_TRUE(late->Greet());
    late->Subscribe(THOST_TERT_RESTART, 0, "");
    ASSERT_TRUE(late->Login("u2", "pw2"));
  }
  // Keeps the numbered frames except acknowledgements, whose number is that of the client's own
  // request. Type and record are compared, the session answers are not meant to match.
  auto topic = [](const std::vector<Frame>& frames) {
    std::vector<std::pair<MsgType, std::string>> out;
    for (const Frame& f : frames) {
      if (f.head.seq > 0 && f.head.type != MsgType::kAck) out.emplace_back(f.head.type, f.record);
    }
    return out;
  };
  const auto replayed = topic(after.frames_);
  EXPECT_EQ(replayed, topic(before.frames_));
  EXPECT_EQ(
      std::count_if(replayed.begin(), replayed.end(), [](const auto& m) { return m.first == MsgType::kRtnTrade; }), 2);
  // The refused insert was the last event that put anything on the topic; the walk steps after it
  // added nothing.
  EXPECT_EQ(replayed.back().first, MsgType::kErrRtnOrderInsert);
  EXPECT_STREQ(after.last_login_.MaxOrderRef, "3");
  EXPECT_GT(after.last_login_.SessionID, c.last_login_.SessionID) << "a later session than the day's";

  // What follows goes on from there: a new order of the new session gets the next exchange number.
  ASSERT_TRUE(after.Send(MsgType::kReqOrderInsert, waiting));
  // The new order has an empty OrderRef and gets 4, one above the restored maximum of 3. Index 2
  // is the cancelled order of the restored day.
  const std::vector<CThostFtdcOrderField> orders = again.engine().QueryOrders(u2, {});
  ASSERT_EQ(orders.size(), 4u);
  EXPECT_STRNE(orders.back().OrderSysID, orders[2].OrderSysID);
  EXPECT_STREQ(orders.back().OrderRef, "4");

  // A line that does not read, or that the engine refuses now, is named.
  FrontCore third(
      ParseFixture(kFixture).value(), [] { return std::chrono::system_clock::time_point{}; }, 1000, 42);
  const Status bad = third.RestoreDay({journal[0], "insert 9999 u9 3 1 1 20240105 09:00:00 00"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().rfind("line 3: no account", 0), 0u) << bad.message();
  EXPECT_EQ(third.RestoreDay({"walk SHFE.rb2405 x"}).message().rfind("line 2: not an event", 0), 0u);
}

// A busy day made at the start: the account's orders of an earlier session, all filled, the position back where
// it began, on its private topic and in the journal, so a front started again takes the same day back.
TEST_F(FrontCoreTest, ABusyDayIsMadeBeforeTheFirstLink) {
  FrontFixture fixture = ParseFixture(kFixture).value();
  // Index 1 is u2; u1 keeps no seeded orders, which is checked below.
  fixture.accounts[1].day_orders = 5;
  std::vector<std::string> journal;
  FrontCore busy(
      fixture, [] { return std::chrono::system_clock::time_point{}; }, 1000, 42);
  // Has to come before SeedDay, or the seeded orders would be missing from the journal that the
  // second front is restored from.
  busy.SetDayJournal([&journal](const std::string& line) { journal.push_back(line); });
  busy.SeedDay();
  const int u2 = busy.engine().FindAccount("9999", "u2");
  const std::vector<CThostFtdcOrderField> orders = busy.engine().QueryOrders(u2, {});
  ASSERT_EQ(orders.size(), 5u);
  for (const CThostFtdcOrderField& o : orders) EXPECT_EQ(o.OrderStatus, THOST_FTDC_OST_AllTraded) << o.OrderRef;
  EXPECT_EQ(orders[0].Direction, THOST_FTDC_D_Buy);
  EXPECT_EQ(orders[1].CombOffsetFlag[0], THOST_FTDC_OF_CloseToday) << "SHFE closes today's lots";
  EXPECT_EQ(busy.engine().QueryTrades(u2, {}).size(), 5u);
  EXPECT_EQ(busy.engine().MaxOrderRef(u2), 5);
  EXPECT_TRUE(busy.engine().QueryOrders(busy.engine().FindAccount("9999", "u1"), {}).empty());
  // Buys that open and sells that close take turns, one lot each: orders 1, 3 and 5 buy, 2 and 4
  // sell, and 3 - 2 leaves one lot. An even count would leave none.
  int held = 0;
  for (const CThostFtdcInvestorPositionField& p : busy.engine().QueryPositions(u2, {})) held += p.Position;
  EXPECT_EQ(held, 1) << "three lots bought, two sold";

  Outbox box;
  Client c(busy, box);
  ASSERT_TRUE(c.Greet());
  c.Subscribe(THOST_TERT_RESTART, 0, "");
  ASSERT_TRUE(c.Login("u2", "pw2"));
  EXPECT_EQ(Count(c.frames_, MsgType::kRtnTrade), 5) << "the day's trades are on the private topic";
  EXPECT_GT(c.last_login_.SessionID, 1000) << "a later session than the day's";

  // The plain fixture without day_orders, and no SeedDay, so the orders compared below can only
  // come from the journal.
  FrontCore again(
      ParseFixture(kFixture).value(), [] { return std::chrono::system_clock::time_point{}; }, 1000, 42);
  ASSERT_TRUE(again.RestoreDay(journal).ok());
  EXPECT_EQ(Encoded(again.engine().QueryOrders(u2, {})), Encoded(orders));
  EXPECT_EQ(Encoded(again.engine().QueryPositions(u2, {})), Encoded(busy.engine().QueryPositions(u2, {})));
}

}  // namespace
}  // namespace yv::ctp
