// The trader API's implementation: one object per CreateFtdcTraderApi, with a network thread, a callback
// thread and, with a flow path, a thread that writes the flow file (the contract is in trader_api.h).
//
// Locks, each guarding its own state and never held while calling out:
//  - mu_: the registered fronts and the started flag;
//  - send_mu_: the current link (socket, readiness, outgoing bytes, request sequence and limiter) and the
//    private topic position; taken by Req* callers, the network thread and, to mark a link ready, the
//    callback thread;
//  - queue_mu_: the queue of events for the callback thread;
//  - spi_mu_: the callback interface and whether a callback is running;
//  - flow_mu_: the flow file and the sequence last written to it, held while it is written.
// No lock is held while a callback runs, and none is taken in another's scope except flow_mu_ -> send_mu_.
#ifndef YV_SIM_CTP_TRADER_API_IMPL_H_
#define YV_SIM_CTP_TRADER_API_IMPL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sim/ctp/front_address.h"
#include "sim/ctp/request_limiter.h"
#include "sim/ctp/trader_api.h"
#include "sim/ctp/wire_format.h"
#include "sim/ctp/wire_records.h"

namespace yv::ctp {

class TraderApiImpl final : public CThostFtdcTraderApi {
 public:
  TraderApiImpl(std::string flow_path, ApiOptions options);
  TraderApiImpl(const TraderApiImpl&) = delete;
  TraderApiImpl& operator=(const TraderApiImpl&) = delete;

  void Release() override;
  void Init() override;
  void RegisterFront(const char* pszFrontAddress) override;
  void RegisterSpi(CThostFtdcTraderSpi* pSpi) override;
  void SubscribePrivateTopic(ThostResumeType nResumeType) override;
  void SubscribePublicTopic(ThostResumeType nResumeType) override;
#if YV_CTP_HAS_AUTHENTICATE
  int ReqAuthenticate(const CThostFtdcReqAuthenticateField* pReqAuthenticateField, int nRequestID) override;
#endif
  int ReqUserLogin(const CThostFtdcReqUserLoginField* pReqUserLoginField, int nRequestID) override;
  int ReqSettlementInfoConfirm(const CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm,
                               int nRequestID) override;
  int ReqOrderInsert(const CThostFtdcInputOrderField* pInputOrder, int nRequestID) override;
  int ReqOrderAction(const CThostFtdcInputOrderActionField* pInputOrderAction, int nRequestID) override;
  int ReqQryOrder(const CThostFtdcQryOrderField* pQryOrder, int nRequestID) override;
  int ReqQryTrade(const CThostFtdcQryTradeField* pQryTrade, int nRequestID) override;
  int ReqQryInvestorPosition(const CThostFtdcQryInvestorPositionField* pQryInvestorPosition, int nRequestID) override;
  int ReqQryTradingAccount(const CThostFtdcQryTradingAccountField* pQryTradingAccount, int nRequestID) override;

 private:
  using Record = std::variant<std::monostate, CThostFtdcRspAuthenticateField, CThostFtdcRspUserLoginField,
                              CThostFtdcSettlementInfoConfirmField, CThostFtdcInputOrderField,
                              CThostFtdcInputOrderActionField, CThostFtdcOrderActionField, CThostFtdcOrderField,
                              CThostFtdcTradeField, CThostFtdcInvestorPositionField, CThostFtdcTradingAccountField>;

  // What the network thread hands to the callback thread.
  struct Event {
    enum class Kind { kConnected, kDisconnected, kHeartbeatWarning, kMessage };
    Kind kind = Kind::kMessage;
    uint64_t link = 0;
    int value = 0;  // disconnect reason, or the seconds of a heartbeat warning
    MsgType type = MsgType::kHeartbeat;
    int request_id = 0;
    bool is_last = true;
    uint32_t private_seq = 0;  // non-zero for private topic messages
    std::optional<CThostFtdcRspInfoField> info;
    Record record;
  };

  ~TraderApiImpl() override;

  template <typename R>
  int SendRequest(MsgType type, const R* record, int request_id);

  // Network thread.
  void NetworkLoop();
  int ConnectTo(const FrontAddress& address);
  bool Handshake(int fd, FrameSplitter* splitter, WireHelloAck* ack);
  int RunLink(int fd, const WireHelloAck& ack, FrameSplitter* splitter, uint64_t link);
  // False when the frame does not decode or does not belong on this link.
  bool HandleFrame(std::string_view body, uint64_t link);
  // Writes what it can of out_ without blocking. send_mu_ held.
  void FlushLocked();
  std::string SubscribeFrameLocked() const;
  // Waits up to `timeout` for the wake-up descriptor; true when the API is stopping.
  bool Pause(std::chrono::milliseconds timeout);
  void Wake();
  void LoadFlow();
  // Writes the flow file when the delivered sequence moved; the flow thread calls it every second (so a file
  // system that holds a write back never holds the link's reading back), the network thread at a link's end.
  void SaveFlow();
  void FlowLoop();

  // Callback thread.
  void Push(Event event);
  void CallbackLoop();
  void Dispatch(CThostFtdcTraderSpi* spi, Event& event);

  const std::string flow_path_;
  const ApiOptions options_;
  const int wake_fd_;  // eventfd: outgoing bytes waiting, or stopping

  std::mutex mu_;
  std::vector<FrontAddress> fronts_;  // guarded by mu_
  bool started_ = false;              // guarded by mu_

  std::atomic<int> private_mode_{THOST_TERT_RESTART};
  std::atomic<int> public_mode_{THOST_TERT_RESTART};
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> callback_thread_id_{};
  std::thread network_thread_;
  std::thread callback_thread_;

  std::mutex send_mu_;
  int fd_ = -1;                             // guarded by send_mu_; -1 without a link
  uint64_t link_ = 0;                       // guarded by send_mu_; number of the current (or last) link
  bool ready_ = false;                      // guarded by send_mu_; OnFrontConnected of link_ has been delivered
  bool write_failed_ = false;               // guarded by send_mu_
  uint32_t next_seq_ = 0;                   // guarded by send_mu_; last request sequence number on the link
  std::string out_;                         // guarded by send_mu_; bytes not yet written
  RequestLimiter limiter_;                  // guarded by send_mu_
  std::string flow_key_;                    // guarded by send_mu_; the front's topic key of private_seq_
  uint32_t private_seq_ = 0;                // guarded by send_mu_; last private message received
  std::atomic<uint32_t> delivered_seq_{0};  // last private message delivered to the interface
  std::mutex flow_mu_;                      // held while the flow file is written
  uint32_t saved_seq_ = 0;                  // guarded by flow_mu_ (Init's load aside): last sequence written
  std::thread flow_thread_;
  std::mutex flow_wait_mu_;
  std::condition_variable flow_cv_;
  bool flow_stop_ = false;  // guarded by flow_wait_mu_

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Event> queue_;  // guarded by queue_mu_
  bool queue_stop_ = false;  // guarded by queue_mu_

  std::mutex spi_mu_;
  std::condition_variable spi_cv_;
  CThostFtdcTraderSpi* spi_ = nullptr;  // guarded by spi_mu_
  bool in_callback_ = false;            // guarded by spi_mu_
};

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_TRADER_API_IMPL_H_
