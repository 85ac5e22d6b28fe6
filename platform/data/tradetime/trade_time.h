// TradeTime: the trading calendar. It validates the exchanges' trading-time sections, builds for every
// exchange code a table from security-id patterns (RE2, matched anywhere in the code part of a symbol) to
// trading periods, answers the periods of an exchange or a symbol, and runs daily timers at each
// exchange's initialisation (IOD), beginning-of-day (BOD), end-of-day (EOD) and settlement (SOD) times
// on weekdays. It knows weekends, not holidays; times are the machine's local times.
//
// Thread-safety: New and the callback setters run before the calendar is shared; afterwards every
// look-up may run from any thread without a lock (the tables are immutable). Timers run on the given
// Scheduler; callbacks may be called concurrently for different exchange codes.
#ifndef YV_PLATFORM_DATA_TRADETIME_TRADE_TIME_H_
#define YV_PLATFORM_DATA_TRADETIME_TRADE_TIME_H_

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "platform/data/tradetime/zoned_time.h"
#include "tradetime.pb.h"

namespace yv::tradetime {

using Sections = google::protobuf::RepeatedPtrField<std::string>;

// A daily event: the exchange code, the scheduled time of the event (not the time of the call) and the
// record of that exchange. The record stays valid for the duration of the call.
using EventCallback =
    std::function<void(const std::string& exchange, TimePoint at, const data::api::ExchangeTradeTimeSection& record)>;

// The four daily event times of one record.
struct EventTimes {
  ZonedTime iod;
  ZonedTime bod;
  ZonedTime eod;
  ZonedTime sod;
};

// The start of one group's trading day, from its first and last `sections` entries read at `now`: the
// start itself for a day session (start earlier than end); for a session through midnight, when `now` is
// before today's start, the start of the evening before (on a Monday: the Friday evening), else today's.
// Errors: those of ParseClockText.
Result<ZonedTime> AdjustBodByCrossday(std::string_view first, std::string_view last, Seconds now);

// The event times of a record at `now`: BOD the earliest group start (AdjustBodByCrossday), EOD the latest
// group end (no night-session adjustment), IOD BOD's date with `initializeAt`'s clock, SOD EOD's date
// with `settlementAt`'s clock. Errors: the first clock text that cannot be read (an empty
// `initializeAt` or `settlementAt` included); a group without sections gives InvalidArgument.
Result<EventTimes> ComputeEventTimes(const data::api::ExchangeTradeTimeSection& record, Seconds now);

// The next run of a daily timer after `t`: the same wall-clock time on the next day that is not a
// Saturday or a Sunday.
ZonedTime NextWeekdayRun(const ZonedTime& t);

struct TradeTimeOptions {
  // The logger of the calendar; empty: a development logger named "tradetime" on standard error.
  std::optional<Logger> logger;
};

// The running daily timers of one StartTimer call. Stop() or the destructor ends them (a callback in
// progress is waited for). Movable.
class DailyTimers {
 public:
  DailyTimers() = default;
  DailyTimers(DailyTimers&&) = default;
  DailyTimers& operator=(DailyTimers&&) = default;
  ~DailyTimers() { Stop(); }

  void Stop() { tasks_.clear(); }
  // Number of running timers (one per exchange code and set callback).
  size_t size() const { return tasks_.size(); }

 private:
  friend class TradeTime;
  std::vector<std::unique_ptr<RepeatingTask>> tasks_;
};

class TradeTime {
 public:
  // Validates and builds the calendar. A record is invalid when its `defaults` group is missing, when
  // the `sections` of `defaults` or of a `specific` group are fewer than two or odd in number, or when a
  // `secIds` entry is not a valid RE2 pattern. Error: InvalidArgument "invalid time sections: " + the
  // first invalid record's `exchange` codes joined by ","; nothing is built.
  static Result<std::unique_ptr<TradeTime>> New(std::vector<data::api::ExchangeTradeTimeSection> records,
                                                TradeTimeOptions options = {});

  TradeTime(const TradeTime&) = delete;
  TradeTime& operator=(const TradeTime&) = delete;

  // Store the callback of an event, replacing an earlier one; timers started afterwards see it.
  void SetBODCallback(EventCallback cb) { cb_bod_ = std::move(cb); }
  void SetEODCallback(EventCallback cb) { cb_eod_ = std::move(cb); }
  void SetIODCallback(EventCallback cb) { cb_iod_ = std::move(cb); }
  void SetSODCallback(EventCallback cb) { cb_sod_ = std::move(cb); }

  // The records given to New, in their order.
  const std::vector<data::api::ExchangeTradeTimeSection>& GetTradeTimeConfigs() const { return *records_; }

  // The first record, in list order, whose `exchange` list holds `code` (exact comparison); null when
  // none. The record lives as long as the calendar.
  const data::api::ExchangeTradeTimeSection* GetTradeTimeOfExchange(std::string_view code) const;

  // The trading periods of "EXCHANGE.CODE": the `sections` of the first group (specific groups in order,
  // then the default group) with a `secIds` pattern that matches the code; empty for a symbol without
  // exactly one ".", an unknown exchange or a code that no pattern matches. When several records name
  // the exchange, the last one's table is used. The list lives as long as the calendar.
  const Sections& GetTradeTimeOfSymbol(std::string_view symbol) const;

  // Starts the daily timers on `scheduler`: for every record whose event times can be computed now, one
  // timer per exchange code and per set callback (IOD, BOD, EOD, SOD). Each fires first at its computed
  // time (at once when that has passed), then at the same clock time on each following weekday. A record
  // whose times cannot be computed is logged ("invalid time config, skip") and skipped. The timers hold
  // what they need; they may outlive the calendar, not the scheduler.
  [[nodiscard]] DailyTimers StartTimer(Scheduler& scheduler) const;

 private:
  struct Entry {
    std::vector<std::shared_ptr<const RE2>> patterns;
    const Sections* sections = nullptr;
  };
  using Table = std::vector<Entry>;

  TradeTime(std::shared_ptr<const std::vector<data::api::ExchangeTradeTimeSection>> records, Logger logger);

  std::shared_ptr<const std::vector<data::api::ExchangeTradeTimeSection>> records_;
  std::unordered_map<std::string, std::shared_ptr<const Table>> tables_;
  EventCallback cb_bod_;
  EventCallback cb_eod_;
  EventCallback cb_iod_;
  EventCallback cb_sod_;
  Logger logger_;
};

}  // namespace yv::tradetime

#endif  // YV_PLATFORM_DATA_TRADETIME_TRADE_TIME_H_
