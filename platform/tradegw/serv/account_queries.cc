#include "platform/tradegw/serv/account_queries.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "platform/core/auth/debug_text.h"
#include "platform/core/util/lenient_time.h"
#include "platform/core/util/text.h"
#include "platform/tradegw/serv/service_answers.h"

namespace yv::tradegw {

namespace {

using std::chrono::sys_seconds;

// Which records of a newest-first list a request's filter asks for: those created within [from, to] (an
// absent bound does not restrict); of them, the newest `count` (0: all) once the newest `skip` are left out.
struct Window {
  std::optional<sys_seconds> from;
  std::optional<sys_seconds> to;
  int64_t skip = 0;
  int64_t count = 0;
  bool none = false;  // nothing matches (a page past the limit)
};

Status Unsupported(std::string_view key) {
  return RefusedRequest(std::string(key) + " is not supported by this query");
}

// The filter of a list query: limit (the newest `limit`), page and pagesize (page `page`, 1 when below 1,
// counted from the newest and within `limit` when that is set too), fromdate and todate (read as UTC
// without a zone; a todate without a time of day covers that whole day). fields, filter and sort cannot be
// honoured: refused with their names, as is a date that cannot be read or a fromdate after the todate.
Result<Window> WindowOf(const core::api::Filter& filter) {
  for (const auto& [key, text] : {std::pair<std::string_view, const std::string*>{"filter.fields", &filter.fields()},
                                  {"filter.filter", &filter.filter()},
                                  {"filter.sort", &filter.sort()}}) {
    if (!TrimSpace(*text).empty()) return Unsupported(key);
  }
  Window w;
  const auto bound = [](std::string_view name, const std::string& text) -> Result<std::optional<LenientTime>> {
    if (TrimSpace(text).empty()) return std::optional<LenientTime>();
    std::optional<LenientTime> t = ParseLenientTime(text, ZonelessAs::kUtc);
    if (!t) return RefusedRequest("invalid filter." + std::string(name) + ": \"" + text + "\"");
    return t;
  };
  auto from = bound("fromdate", filter.fromdate());
  if (!from.ok()) return from.status();
  auto to = bound("todate", filter.todate());
  if (!to.ok()) return to.status();
  if (*from) w.from = std::chrono::ceil<std::chrono::seconds>(**from);
  if (*to) {
    sys_seconds end = std::chrono::floor<std::chrono::seconds>(**to);
    if (IsDateOnly(filter.todate())) end += std::chrono::days(1) - std::chrono::seconds(1);
    w.to = end;
  }
  if (w.from && w.to && *w.from > *w.to) {
    return RefusedRequest("invalid filter: fromdate after todate");
  }
  if (filter.pagesize() > 0) {
    const int64_t page = std::max<int64_t>(filter.page(), 1);
    w.skip = (page - 1) * filter.pagesize();
    w.count = filter.pagesize();
    if (filter.limit() > 0) {
      w.count = std::min<int64_t>(w.count, std::max<int64_t>(filter.limit() - w.skip, 0));
      w.none = w.count == 0;
    }
  } else if (filter.limit() > 0) {
    w.count = filter.limit();
  }
  return w;
}

// Only `limit` can apply to a list without times or order of its own (cash, positions).
Status OnlyLimit(const core::api::Filter& filter) {
  const struct {
    std::string_view key;
    bool set;
  } keys[] = {{"filter.fields", !TrimSpace(filter.fields()).empty()},
              {"filter.filter", !TrimSpace(filter.filter()).empty()},
              {"filter.sort", !TrimSpace(filter.sort()).empty()},
              {"filter.page", filter.page() != 0},
              {"filter.pagesize", filter.pagesize() != 0},
              {"filter.fromdate", !TrimSpace(filter.fromdate()).empty()},
              {"filter.todate", !TrimSpace(filter.todate()).empty()}};
  for (const auto& k : keys) {
    if (k.set) return Unsupported(k.key);
  }
  return Status();
}

// The records of the ranked `map`, newest created_at first (equal times by key), that lie in the window and
// that `match` takes. Call with the account lock held shared: every writer of the map holds it exclusively.
// Only the visited records are looked at, only the chosen ones copied.
template <typename Map, typename Record, typename Match>
void NewestFirst(const Map& map, const Window& w, Match&& match, google::protobuf::RepeatedPtrField<Record>& out) {
  if (w.none) return;
  int64_t skipped = 0;
  map.NewestFirstWhile([&](const std::string&, const Record& record) {
    if (w.count > 0 && out.size() >= w.count) return false;
    const sys_seconds at{std::chrono::seconds(record.created_at().seconds())};
    if (w.to && at > *w.to) return true;
    if (w.from && at < *w.from) return false;  // every later one is older still
    if (!match(record)) return true;
    if (skipped < w.skip) {
      ++skipped;
      return true;
    }
    *out.Add() = record;
    return true;
  });
}

constexpr auto kAll = [](const auto&) { return true; };

template <typename Req>
void DebugCount(const Logger& log, std::string_view name, const Req& req, int count) {
  if (log.Enabled(LogLevel::kDebug)) log.Debug(name, {{"in", rpc::MaskedDebugText(req)}, {"res", count}});
}

}  // namespace

Result<core::api::Cashes> AccountQueries::GetCash(std::string_view user_id, const trade::api::GetCashReq& req) const {
  if (Status s = OnlyLimit(req.filter()); !s.ok()) return s;
  core::api::Cashes answer;
  if (AccountPtr account = held_.QueriedAccount(user_id, req.account_id(), req.account_name())) {
    std::shared_lock lock(account->lock());
    *answer.add_data() = account->GetCash().Get();
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("GetCash", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(answer)}});
  }
  return answer;
}

Result<core::api::Positions> AccountQueries::GetPositions(std::string_view user_id,
                                                          const trade::api::GetPositionsReq& req) const {
  if (Status s = OnlyLimit(req.filter()); !s.ok()) return s;
  if (!core::api::PositionSide_IsValid(req.side())) {
    return RefusedRequest("side must be 0 (any), 1 (long) or 2 (short), not " + std::to_string(req.side()));
  }
  core::api::Positions answer;
  if (AccountPtr account = held_.QueriedAccount(user_id, req.account_id(), req.account_name())) {
    const size_t most = req.filter().limit() > 0 ? static_cast<size_t>(req.filter().limit()) : 0;
    std::shared_lock lock(account->lock());
    account->GetPositions().ForEach([&](const std::string&, const core::api::Position& position) {
      if (most != 0 && static_cast<size_t>(answer.data_size()) == most) return;
      if (!req.symbol().empty() && position.symbol() != req.symbol()) return;
      if (req.side() != 0 && position.side() != req.side()) return;
      *answer.add_data() = position;
    });
  }
  DebugCount(logger_, "GetPositions", req, answer.data_size());
  return answer;
}

Result<core::api::Orders> AccountQueries::GetOrders(std::string_view user_id, const trade::api::GetOrdersReq& req,
                                                    bool unfinished, std::string_view name) const {
  auto window = WindowOf(req.filter());
  if (!window.ok()) return window.status();
  const std::set<std::string> symbols(req.symbols().begin(), req.symbols().end());
  const std::set<std::string> ids(req.cl_ord_ids().begin(), req.cl_ord_ids().end());
  const auto match = [&](const core::api::Order& order) {
    return (symbols.empty() || symbols.count(order.symbol()) > 0) && (ids.empty() || ids.count(order.cl_ord_id()) > 0);
  };
  core::api::Orders answer;
  if (AccountPtr account = held_.QueriedAccount(user_id, req.account_id(), req.account_name())) {
    std::shared_lock lock(account->lock());
    const auto& orders = unfinished ? account->GetUnfinishedOrders() : account->GetIntradayOrders();
    if (symbols.empty() && ids.empty()) {
      NewestFirst(orders, *window, kAll, *answer.mutable_data());
    } else {
      NewestFirst(orders, *window, match, *answer.mutable_data());
    }
  }
  DebugCount(logger_, name, req, answer.data_size());
  return answer;
}

Result<core::api::ExecRpts> AccountQueries::GetExecrpts(std::string_view user_id,
                                                        const trade::api::GetExecrptsReq& req) const {
  auto window = WindowOf(req.filter());
  if (!window.ok()) return window.status();
  if (req.exec_type() != core::api::ExecType_Unknown && !core::api::ExecType_IsValid(req.exec_type())) {
    return RefusedRequest("exec_type " + std::to_string(req.exec_type()) + " is no execution type");
  }
  core::api::ExecRpts answer;
  if (AccountPtr account = held_.QueriedAccount(user_id, req.account_id(), req.account_name())) {
    // Refused cancels (type 19) are published, never kept: a query for them answers none.
    const auto match = [&req](const core::api::ExecRpt& report) {
      return (req.exec_type() == core::api::ExecType_Unknown || report.exec_type() == req.exec_type()) &&
             (req.cl_ord_id().empty() || report.cl_ord_id() == req.cl_ord_id());
    };
    std::shared_lock lock(account->lock());
    NewestFirst(account->GetIntradayExecRpts(), *window, match, *answer.mutable_data());
  }
  DebugCount(logger_, "GetIntradayExecrpts", req, answer.data_size());
  return answer;
}

Result<core::api::AccountStatus> AccountQueries::GetAccountStatus(std::string_view user_id,
                                                                  const trade::api::GetAccountStatusReq& req) const {
  core::api::AccountStatus answer;
  answer.set_account_id(req.account_id());
  if (AccountPtr account = held_.QueriedAccount(user_id, req.account_id(), req.account_name())) {
    *answer.mutable_status() = account->channel().GetChannelStatus();
  } else {
    answer.mutable_status()->set_state(core::api::ConnectionStatus::State_DISCONNECTED);
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("GetAccountStatus", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(answer)}});
  }
  return answer;
}

}  // namespace yv::tradegw
