// PositionBook: turns the broker's answers to a position query into one position per symbol and side,
// without I/O; CashFromCtp maps the trading-account record.
//
// An answer may hold several records of one instrument and direction (one per hedge flag and, on SHFE and
// INE, one for today's part and one for the earlier part): their volumes (today's volume included), costs,
// margins, profits and frozen volumes are summed; other fields are the first record's. On SHFE and INE today's volume and frozen volume
// come from the record marked today; elsewhere from the record's TodayPosition. Only the last record of a
// complete answer (no error, of the current request) reports: every merged position, and a volume of 0 for
// each position of the previous complete answer that is missing now. A new query (Begin) and a front drop
// (Reset) empty the merge store, so no record counts twice. A direction without a mapping (net) is logged,
// not reported.
//
// Thread-safe: one mutex (the query thread begins answers, the API's thread feeds and resets them).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "account.pb.h"
#include "sim/ctp/trader_api.h"
#include "tradegw-direct/tgw-ctp/src/adapter_log.h"
#include "tradegw-direct/tgw-ctp/src/instrument_table.h"

namespace yv::kestrion {

class PositionBook {
 public:
  PositionBook(const InstrumentTable& instruments, Log& log);

  // A position query with this request id goes out: the merge store is emptied and records of other
  // requests are ignored from now on.
  void Begin(int request_id);
  // The front dropped: the merge store is emptied and nothing in flight counts.
  void Reset();
  // One callback of a position answer; the positions to report (only at the last record of a complete
  // answer).
  std::vector<core::api::Position> OnRecord(const CThostFtdcInvestorPositionField* rec,
                                            const CThostFtdcRspInfoField* info, int request_id, bool is_last);

 private:
  struct Today {
    int position = 0;
    int long_frozen = 0;
    int short_frozen = 0;
  };
  core::api::Position Build(const std::string& key, const CThostFtdcInvestorPositionField& m) const;
  bool SplitsToday(const CThostFtdcInvestorPositionField& rec) const;

  const InstrumentTable& instruments_;
  Log& log_;
  std::mutex mu_;
  int request_id_ = 0;                                             // guarded by mu_
  bool failed_ = false;                                            // guarded by mu_
  std::map<std::string, CThostFtdcInvestorPositionField> merged_;  // guarded by mu_: "code-direction"
  std::map<std::string, Today> today_;                             // guarded by mu_
  std::map<std::string, std::pair<std::string, int>> reported_;    // guarded by mu_: key -> symbol, side
};

core::api::Cash CashFromCtp(const CThostFtdcTradingAccountField& rec);

}  // namespace yv::kestrion
