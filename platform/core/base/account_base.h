// AccountBase, the live trading state of one account (its record, channel description, cash, positions,
// orders, execution reports and the ledger of its orders on their way), and AccountHolder, the view of an
// account through which risk control and performance statistics reach it without knowing the trade gateway's
// own account type.
//
// Thread-safe: every part is a ConcurrentValue or ConcurrentMap (the ledger guards itself likewise), safe for
// concurrent use entry by entry, and readers get copies. A change that must see the current record (a fill
// moving a position, figures recomputed into the cash) goes through Update/Upsert, never as a read followed
// by a later Set. Keys:
// positions by PositionKey(symbol, side) ("%s.%d"), orders by cl_ord_id, execution reports by exec_id.
#ifndef YV_PLATFORM_CORE_BASE_ACCOUNT_BASE_H_
#define YV_PLATFORM_CORE_BASE_ACCOUNT_BASE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "account.pb.h"
#include "platform/core/base/concurrent_map.h"
#include "platform/core/base/working_orders.h"

namespace core::base {

// The rank of a record in its table: its created_at, later being newer.
struct ByCreatedAt {
  template <typename Record>
  std::pair<int64_t, int32_t> operator()(const Record& record) const {
    return {record.created_at().seconds(), record.created_at().nanos()};
  }
};

using PositionMap = ConcurrentMap<std::string, core::api::Position>;
// Orders and execution reports are ranked by created_at, so the newest few are read without a sort. Order
// tables hold shared records: the intraday and unfinished tables keep one copy of a live order.
using OrderMap = ConcurrentMap<std::string, core::api::Order, std::hash<std::string>, ByCreatedAt, true>;
using ExecRptMap = ConcurrentMap<std::string, core::api::ExecRpt, std::hash<std::string>, ByCreatedAt>;

// The live parts of one account. Each operation returns the account's own container (not a copy of it);
// the containers hand out copies of their records.
class AccountHolder {
 public:
  virtual ~AccountHolder() = default;

  virtual ConcurrentValue<core::api::Account>& GetAccount() = 0;
  // Empty until the gateway sets the channel description.
  virtual ConcurrentValue<std::optional<core::api::AccountChannel>>& GetAccountChannel() = 0;
  virtual ConcurrentValue<core::api::Cash>& GetCash() = 0;
  virtual ExecRptMap& GetIntradayExecRpts() = 0;
  virtual OrderMap& GetIntradayOrders() = 0;
  virtual PositionMap& GetPositions() = 0;
  // Orders not yet in a final state.
  virtual OrderMap& GetUnfinishedOrders() = 0;
  // The volume of the orders on their way to and out of each position (working_orders.h).
  virtual WorkingOrders& GetWorkingOrders() = 0;
};

class AccountBase : public AccountHolder {
 public:
  // The state of a new account: `account`, no channel description, a Cash record with the account's id and
  // name, created now, every figure 0, and empty maps.
  explicit AccountBase(core::api::Account account);

  AccountBase(const AccountBase&) = delete;
  AccountBase& operator=(const AccountBase&) = delete;

  ConcurrentValue<core::api::Account>& GetAccount() override { return account_; }
  ConcurrentValue<std::optional<core::api::AccountChannel>>& GetAccountChannel() override { return channel_; }
  ConcurrentValue<core::api::Cash>& GetCash() override { return cash_; }
  ExecRptMap& GetIntradayExecRpts() override { return intraday_exec_rpts_; }
  OrderMap& GetIntradayOrders() override { return intraday_orders_; }
  PositionMap& GetPositions() override { return positions_; }
  OrderMap& GetUnfinishedOrders() override { return unfinished_orders_; }
  WorkingOrders& GetWorkingOrders() override { return working_orders_; }

  // Forwarded fields of the account record; the id is fixed for the life of the object.
  const std::string& AccountId() const { return account_id_; }
  std::string AccountName() const;
  std::string Title() const;
  bool IsActive() const;

  // Forwarded fields of the channel description; empty or 0 while none is set.
  void SetAccountChannel(core::api::AccountChannel channel);
  bool HasAccountChannel() const;
  std::string ChannelId() const;
  int32_t ChannelMode() const;
  int32_t ChannelConnType() const;
  bool ChannelSsl() const;

 private:
  const std::string account_id_;
  ConcurrentValue<core::api::Account> account_;
  ConcurrentValue<std::optional<core::api::AccountChannel>> channel_;
  ConcurrentValue<core::api::Cash> cash_;
  PositionMap positions_;
  OrderMap unfinished_orders_;
  OrderMap intraday_orders_;
  ExecRptMap intraday_exec_rpts_;
  WorkingOrders working_orders_;
};

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_ACCOUNT_BASE_H_
