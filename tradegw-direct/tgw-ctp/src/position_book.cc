/*
 * Adds up the records of a position answer and turns the sums into positions once the answer is
 * complete. Begin opens a request id; OnRecord drops records of other ids, sums the rest into
 * merged_ and today_ under one shared key, and at the last record has Build make the positions.
 * reported_ outlives Begin, Reset and failed answers, so a complete answer is compared with the
 * last complete one before it.
 */
#include "tradegw-direct/tgw-ctp/src/position_book.h"

#include "tradegw-direct/tgw-ctp/src/conversions.h"

namespace yv::kestrion {
namespace {

int SideOf(char direction) {
  if (direction == THOST_FTDC_PD_Long) return core::api::PositionSide_Long;
  if (direction == THOST_FTDC_PD_Short) return core::api::PositionSide_Short;
  return core::api::PositionSide_Unknown;
}

}  // namespace

PositionBook::PositionBook(const InstrumentTable& instruments, Log& log) : instruments_(instruments), log_(log) {}

void PositionBook::Begin(int request_id) {
  std::lock_guard<std::mutex> lock(mu_);
  request_id_ = request_id;
  failed_ = false;
  merged_.clear();
  today_.clear();
}

// Id 0 means that no answer is open: OnRecord refuses it, so records still in flight are dropped
// until the next Begin.
void PositionBook::Reset() { Begin(0); }

bool PositionBook::SplitsToday(const CThostFtdcInvestorPositionField& rec) const {
  std::string exchange(FieldText(rec.ExchangeID));
  // A record without an exchange takes it from the instrument table, so the split is still
  // recognized.
  if (exchange.empty()) exchange = SymbolExchange(instruments_.SymbolFromCode(FieldText(rec.InstrumentID)));
  return exchange == "SHFE" || exchange == "INE";
}

std::vector<core::api::Position> PositionBook::OnRecord(const CThostFtdcInvestorPositionField* rec,
                                                        const CThostFtdcRspInfoField* info, int request_id,
                                                        bool is_last) {
  std::vector<core::api::Position> out;
  std::lock_guard<std::mutex> lock(mu_);
  if (request_id == 0 || request_id != request_id_) return out;  // an answer that no longer counts
  if (info != nullptr && info->ErrorID != 0) {
    log_.Error("OnRspQryInvestorPosition error, code:" + std::to_string(info->ErrorID) +
               " msg:" + std::string(FieldText(info->ErrorMsg)));
    // Stays set until the next Begin, so good records after the error cannot rescue the answer.
    failed_ = true;
  } else if (rec != nullptr) {
    const std::string key = std::string(FieldText(rec->InstrumentID)) + "-" + std::string(1, rec->PosiDirection);
    auto it = merged_.find(key);
    if (it == merged_.end()) {
      // The copy also supplies the exchange, code and direction that Build reads later.
      merged_.emplace(key, *rec);
    } else {
      CThostFtdcInvestorPositionField& m = it->second;
      m.Position += rec->Position;
      m.TodayPosition += rec->TodayPosition;  // each hedge flag's record holds its own part of today's volume
      m.PositionCost += rec->PositionCost;
      m.PositionProfit += rec->PositionProfit;
      m.UseMargin += rec->UseMargin;
      m.LongFrozen += rec->LongFrozen;
      m.ShortFrozen += rec->ShortFrozen;
    }
    if (rec->PositionDate == THOST_FTDC_PSD_Today && SplitsToday(*rec)) {
      Today& t = today_[key];
      t.position += rec->Position;
      t.long_frozen += rec->LongFrozen;
      t.short_frozen += rec->ShortFrozen;
    }
  }
  if (!is_last) return out;
  request_id_ = 0;  // the answer is over
  if (failed_) {
    merged_.clear();
    today_.clear();
    return out;
  }
  std::map<std::string, std::pair<std::string, int>> reported;
  for (const auto& [key, m] : merged_) {
    const int side = SideOf(m.PosiDirection);
    if (side == core::api::PositionSide_Unknown) {
      log_.Warn("position " + key + ": direction '" + std::string(1, m.PosiDirection) +
                "' has no mapping, not reported");
      continue;
    }
    out.push_back(Build(key, m));
    reported[key] = {out.back().symbol(), side};
  }
  // With rb2410-2 and m2409-3 reported before and just rb2410-2 now, m2409-3 goes out with volume
  // 0. reported_ is then replaced, so that zero is sent once.
  for (const auto& [key, symbol_side] : reported_) {
    if (reported.count(key)) continue;
    core::api::Position gone;  // no longer held: volume 0
    gone.set_symbol(symbol_side.first);
    gone.set_side(symbol_side.second);
    out.push_back(std::move(gone));
  }
  reported_ = std::move(reported);
  merged_.clear();
  today_.clear();
  return out;
}

// Reads today_, so the caller holds mu_ and calls it before today_ is cleared.
core::api::Position PositionBook::Build(const std::string& key, const CThostFtdcInvestorPositionField& m) const {
  core::api::Position p;
  const std::string symbol = instruments_.SymbolFromCtp(FieldText(m.ExchangeID), FieldText(m.InstrumentID));
  const int side = SideOf(m.PosiDirection);
  p.set_symbol(symbol);
  p.set_side(side);
  p.set_volume(m.Position);
  p.set_amount(m.PositionCost);
  p.set_fpnl(m.PositionProfit);
  // cost carries the margin; the position's own cost went into amount.
  p.set_cost(m.UseMargin);
  // Cost 175000 for 5 lots with multiplier 10 gives 3500; an empty position gets 0 instead of a
  // division by zero.
  p.set_vwap(m.Position > 0 ? m.PositionCost / m.Position / instruments_.Multiplier(symbol) : 0);
  // A long position is closed by selling, so short orders freeze it, and the other way round.
  const int64_t frozen = side == core::api::PositionSide_Long ? m.ShortFrozen : m.LongFrozen;
  p.set_order_frozen(frozen);
  p.set_available(m.Position - frozen);
  p.set_available_now(m.Position - frozen);
  if (SplitsToday(m)) {
    auto t = today_.find(key);
    if (t != today_.end()) {
      const int64_t today_frozen =
          side == core::api::PositionSide_Long ? t->second.short_frozen : t->second.long_frozen;
      p.set_volume_today(t->second.position);
      p.set_order_frozen_today(today_frozen);
      p.set_available_today(t->second.position - today_frozen);
    }
  } else {
    p.set_volume_today(m.TodayPosition);
  }
  return p;
}

// Margin in use becomes frozen, while cash held for orders becomes order_frozen; fields not set
// here keep their default of 0.
core::api::Cash CashFromCtp(const CThostFtdcTradingAccountField& rec) {
  core::api::Cash c;
  c.set_nav(rec.Balance);
  c.set_fpnl(rec.PositionProfit);
  c.set_frozen(rec.CurrMargin);
  c.set_order_frozen(rec.FrozenCash);
  c.set_available(rec.Available);
  c.set_cum_commission(rec.Commission);
  return c;
}

}  // namespace yv::kestrion
