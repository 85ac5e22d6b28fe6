/*
 * Checks exchange trading-time records, finds the sections that apply to a symbol, and runs
 * callbacks at the daily events derived from each record. TradeTime::New validates the records and
 * compiles their patterns into tables by exchange code, which GetTradeTimeOfSymbol then only
 * reads. StartTimer gets the first event times from ComputeEventTimes, and each task afterwards
 * sets its own next run through NextWeekdayRun. The records sit behind a shared pointer because
 * the table entries point into them and the timer tasks use them as well.
 */
#include "platform/data/tradetime/trade_time.h"

#include <utility>

#include "platform/core/base/trade_util.h"
#include "platform/data/tradetime/clock_text.h"

namespace yv::tradetime {
namespace {

using data::api::ExchangeTradeTimeSection;
using data::api::TradeTimeSection;

std::string JoinCodes(const ExchangeTradeTimeSection& record) {
  std::string out;
  for (int i = 0; i < record.exchange_size(); ++i) {
    if (i > 0) out += ",";
    out += record.exchange(i);
  }
  return out;
}

std::vector<std::string> CodeList(const ExchangeTradeTimeSection& record) {
  return std::vector<std::string>(record.exchange().begin(), record.exchange().end());
}

// Texts have to come in pairs, at least one: 2 or 4 pass, while 0 and 3 are refused.
bool ValidSections(const TradeTimeSection& group) {
  return group.sections_size() >= 2 && group.sections_size() % 2 == 0;
}

// The compiled patterns of a group; empty optional when one does not compile.
std::optional<std::vector<std::shared_ptr<const RE2>>> CompilePatterns(const TradeTimeSection& group) {
  std::vector<std::shared_ptr<const RE2>> out;
  out.reserve(static_cast<size_t>(group.secids_size()));
  RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; here the caller turns it into an error that
  // names the exchanges.
  options.set_log_errors(false);
  for (const std::string& pattern : group.secids()) {
    // RE2 objects can be neither copied nor moved, so the list holds pointers to them.
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) return std::nullopt;
    out.push_back(std::move(re));
  }
  return out;
}

// The group list of a record in table order: specific groups, then the default group.
std::vector<const TradeTimeSection*> Groups(const ExchangeTradeTimeSection& record) {
  // The pointers lead into the record, which must outlive the list. The order matters to
  // GetTradeTimeOfSymbol, where the first matching group wins.
  std::vector<const TradeTimeSection*> groups;
  for (const auto& g : record.specific()) groups.push_back(&g);
  if (record.has_defaults()) groups.push_back(&record.defaults());
  return groups;
}

// `date`'s calendar date with `clock`'s hour, minute and second, in `date`'s zone.
ZonedTime OnDateOf(const ZonedTime& date, const ZonedTime& clock) {
  // With a date of Monday 21:00 and a clock of Tuesday 08:30, the result is Monday 08:30.
  CivilTime d = date.civil();
  CivilTime c = clock.civil();
  d.hour = c.hour;
  d.minute = c.minute;
  d.second = c.second;
  return ZonedTime{date.zone.FromCivil(d), date.zone};
}

// Allocated on first use and not destroyed, so references handed out stay valid even during
// program exit.
const Sections& EmptySections() {
  static const Sections* const kEmpty = new Sections();
  return *kEmpty;
}

}  // namespace

// Gives the start of the trading day for a group's first and last clock text. With "21:00" and
// "15:00" on a Tuesday at 10:00, the start lies after the end and still ahead of now, so it moves
// back one day to Monday 21:00. On a Monday at 10:00 it moves back three days to Friday, and on a
// Tuesday at 22:00 it stays on Tuesday.
Result<ZonedTime> AdjustBodByCrossday(std::string_view first, std::string_view last, Seconds now) {
  Result<ZonedTime> start = ParseClockText(first, now);
  if (!start.ok()) return start;
  Result<ZonedTime> end = ParseClockText(last, now);
  if (!end.ok()) return end.status();
  // Equal times do not pass this test and are treated like a session through midnight.
  if (start->instant < end->instant) return start;
  // A session through midnight: its trading day opened on the evening before, or on Friday evening for a
  // Monday.
  if (now < start->instant) {
    // Weekdays count from Sunday as 0, so 1 is Monday.
    int back = TimeZone::Local().ToCivil(now).weekday == 1 ? 3 : 1;
    return AddDays(*start, -back);
  }
  return start;
}

Result<EventTimes> ComputeEventTimes(const ExchangeTradeTimeSection& record, Seconds now) {
  std::vector<const TradeTimeSection*> groups = Groups(record);
  if (groups.empty()) return Status::InvalidArgument("no trading-time groups");
  std::optional<ZonedTime> bod;
  std::optional<ZonedTime> eod;
  for (const TradeTimeSection* g : groups) {
    // Guards the first and last index below for callers whose record has not been through
    // TradeTime::New.
    if (g->sections_size() == 0) return Status::InvalidArgument("trading-time group without sections");
    Result<ZonedTime> start = AdjustBodByCrossday(g->sections(0), g->sections(g->sections_size() - 1), now);
    if (!start.ok()) return start.status();
    Result<ZonedTime> end = ParseClockText(g->sections(g->sections_size() - 1), now);
    if (!end.ok()) return end.status();
    // The day spans all groups, from the earliest start to the latest end. If one group opens at
    // 9:30 today and another opened at 21:00 yesterday, bod is yesterday 21:00.
    if (!bod || start->instant < bod->instant) bod = *start;
    if (!eod || end->instant > eod->instant) eod = *end;
  }
  Result<ZonedTime> init = ParseClockText(record.initializeat(), now);
  if (!init.ok()) return init.status();
  Result<ZonedTime> settle = ParseClockText(record.settlementat(), now);
  if (!settle.ok()) return settle.status();
  // The initialize clock goes on the date of bod and the settlement clock on the date of eod, so a
  // start on the evening before also moves iod to that day.
  return EventTimes{OnDateOf(*bod, *init), *bod, *eod, OnDateOf(*eod, *settle)};
}

// Moves at least one day and then on past Saturday and Sunday, so a Friday run is followed by one
// on Monday. Stepping with NextDay keeps the wall clock time across a daylight saving change.
ZonedTime NextWeekdayRun(const ZonedTime& t) {
  ZonedTime next = NextDay(t);
  for (int wd = next.civil().weekday; wd == 0 || wd == 6; wd = next.civil().weekday) next = NextDay(next);
  return next;
}

TradeTime::TradeTime(std::shared_ptr<const std::vector<ExchangeTradeTimeSection>> records, Logger logger)
    : records_(std::move(records)), logger_(std::move(logger)) {}

Result<std::unique_ptr<TradeTime>> TradeTime::New(std::vector<ExchangeTradeTimeSection> records,
                                                  TradeTimeOptions options) {
  // The records move to their final place before any table is built, because the entries keep
  // pointers to the sections inside them.
  auto shared = std::make_shared<const std::vector<ExchangeTradeTimeSection>>(std::move(records));
  // Check every record before building anything, so a failure hands out nothing half built.
  std::vector<std::shared_ptr<const Table>> tables;
  tables.reserve(shared->size());
  for (const ExchangeTradeTimeSection& record : *shared) {
    auto invalid = [&] { return Status::InvalidArgument("invalid time sections: " + JoinCodes(record)); };
    // The default group needs its own check, since Groups simply leaves out one that is missing
    // and the loop below would not notice.
    if (!record.has_defaults() || !ValidSections(record.defaults())) return invalid();
    auto table = std::make_shared<Table>();
    for (const TradeTimeSection* group : Groups(record)) {
      if (!ValidSections(*group)) return invalid();
      auto patterns = CompilePatterns(*group);
      if (!patterns) return invalid();
      table->push_back(Entry{std::move(*patterns), &group->sections()});
    }
    tables.push_back(std::move(table));
  }
  Logger logger = options.logger ? std::move(*options.logger) : NewDevelopmentLogger("tradetime");
  std::unique_ptr<TradeTime> calendar(new TradeTime(shared, std::move(logger)));
  for (size_t i = 0; i < shared->size(); ++i) {
    // All codes of a record share one table. If two records name the same code, the later one
    // takes its place in tables_.
    for (const std::string& code : (*shared)[i].exchange()) calendar->tables_[code] = tables[i];
  }
  return calendar;
}

// Scans the records in order and returns the first that lists the code, or null if none does. The
// pointer leads into records_, so it is valid only while those records live.
const ExchangeTradeTimeSection* TradeTime::GetTradeTimeOfExchange(std::string_view code) const {
  for (const ExchangeTradeTimeSection& record : *records_) {
    for (const std::string& c : record.exchange()) {
      if (c == code) return &record;
    }
  }
  return nullptr;
}

// Returns a reference to the sections inside the records, not a copy. A symbol that does not
// split, an unknown exchange and a code that no pattern matches all give the same empty list, so
// callers cannot tell them apart.
const Sections& TradeTime::GetTradeTimeOfSymbol(std::string_view symbol) const {
  core::base::SymbolParts parts = core::base::SplitSymbol(symbol);
  if (!parts.ok) return EmptySections();
  auto it = tables_.find(std::string(parts.exchange));
  if (it == tables_.end()) return EmptySections();
  re2::StringPiece code(parts.sec_id.data(), parts.sec_id.size());
  for (const Entry& entry : *it->second) {
    for (const auto& pattern : entry.patterns) {
      // A partial match succeeds anywhere in the code unless the pattern is anchored: "60" matches
      // 600000 and also 000601, while "^60" matches only the first.
      if (RE2::PartialMatch(code, *pattern)) return *entry.sections;
    }
  }
  return EmptySections();
}

DailyTimers TradeTime::StartTimer(Scheduler& scheduler) const {
  DailyTimers timers;
  // Taken once from the scheduler's clock, so all records are worked out for the same moment, cut
  // down to whole seconds.
  const Seconds now = std::chrono::floor<std::chrono::seconds>(scheduler.Now());
  for (size_t index = 0; index < records_->size(); ++index) {
    const ExchangeTradeTimeSection& record = (*records_)[index];
    Result<EventTimes> times = ComputeEventTimes(record, now);
    // A record whose times cannot be computed is logged and skipped, and the other records still
    // get their timers.
    if (!times.ok()) {
      logger_.Error("invalid time config, skip",
                    {LogField("exchange", CodeList(record)), LogField("error", times.status().message())});
      continue;
    }
    const std::pair<const EventCallback*, ZonedTime> events[] = {
        {&cb_iod_, times->iod}, {&cb_bod_, times->bod}, {&cb_eod_, times->eod}, {&cb_sod_, times->sod}};
    for (const std::string& code : record.exchange()) {
      for (const auto& [cb, first] : events) {
        // An event without a callback gets no task. The task below copies the callback, so one
        // that is set later does not reach timers already started.
        if (!*cb) continue;
        // Shared state lets the lambda advance the time between runs, and copies of the lambda
        // keep working on the same value.
        auto at = std::make_shared<ZonedTime>(first);
        // The lambda captures the shared records and copies of what else it needs, but not this,
        // so a task does not depend on the TradeTime object still existing.
        timers.tasks_.push_back(std::make_unique<RepeatingTask>(
            scheduler, first.time_point(),
            [records = records_, index, code, callback = *cb, at,
             logger = logger_](TimePoint) -> std::optional<TimePoint> {
              // The callback receives the planned time, not the moment the task actually ran. The
              // next run is also counted from the planned time, so a late run does not shift the
              // ones after it.
              callback(code, at->time_point(), (*records)[index]);
              logger.Debug("trigger ticker", {LogField("name", code), LogField("at", at->ToString())});
              *at = NextWeekdayRun(*at);
              return at->time_point();
            }));
      }
    }
  }
  return timers;
}

}  // namespace yv::tradetime
