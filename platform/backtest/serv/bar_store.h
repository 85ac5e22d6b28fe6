// The daily bars of a backtest: the providers that supply them, one symbol's bars as the engine reads them
// (begin, open and close, with a forward-only cursor), and the fetch with its repeats.
//
// The prices stay the providers' single-precision floats, so a long backtest's bars take 24 bytes each, and
// are widened when read through their shortest decimal text (10.46f reads as 10.46, not as
// 10.460000038146973), so that fills and values computed from them carry no binary noise.
//
// SymbolBars is a plain value, not thread-safe (its backtest's lock guards it); BarFetcher is reentrant when
// its providers are.
#ifndef YV_PLATFORM_BACKTEST_SERV_BAR_STORE_H_
#define YV_PLATFORM_BACKTEST_SERV_BAR_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/timestamp.pb.h>
#include "platform/core/util/float_decimal.h"

#include "data.pb.h"
#include "platform/backtest/serv/bt_time.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"

namespace yv::backtest {

// The daily bars of `symbol` from the calendar day of `start` to that of `end` (UTC), in ascending order of
// `bob`, or the provider's error. `adjust` is the request's price-adjustment mode, passed on unchanged. The
// provider must give up within a bounded time (its remote calls carry deadlines).
using DailyBarProvider = std::function<Result<std::vector<data::api::Bar>>(const std::string& symbol, int32_t adjust,
                                                                           const google::protobuf::Timestamp& start,
                                                                           const google::protobuf::Timestamp& end)>;

// A daily bar as the engine reads it: its begin (a Timestamp's seconds and nanos) and its open and close.
struct DailyBar {
  int64_t bob_seconds = 0;
  int32_t bob_nanos = 0;
  float open = 0;
  float close = 0;
};

// The same bars as DailyBarProvider answers, for a provider that holds them in plain form.
using PlainDailyBarProvider = std::function<Result<std::vector<DailyBar>>(const std::string& symbol, int32_t adjust,
                                                                          const google::protobuf::Timestamp& start,
                                                                          const google::protobuf::Timestamp& end)>;

inline constexpr std::string_view kNoProviderText = "GetDailyBarHandler not set, backtest failed.";

// DecimalFloat(v), the same double for every float, found in a few exact steps for the figures prices take
// (positive, below 2^23, at most ten decimals) and through DecimalFloat's text for any other.
double WidenPrice(float v);

// One bar as kept: 24 bytes.
struct BarPoint {
  int64_t bob_sec = 0;
  int32_t bob_nsec = 0;
  float open_price = 0;
  float close_price = 0;

  Instant bob() const { return Instant{bob_sec, bob_nsec}; }
  double open() const { return WidenPrice(open_price); }
  double close() const { return WidenPrice(close_price); }
};
static_assert(sizeof(BarPoint) == 24);

// One symbol's bars, ascending by begin, with the cursor of the last look-up.
class SymbolBars {
 public:
  SymbolBars() = default;
  // Takes the bars, sorted by begin (stable) when they are not.
  explicit SymbolBars(std::vector<BarPoint> bars);

  bool empty() const { return bars_.empty(); }
  size_t size() const { return bars_.size(); }
  const BarPoint& front() const { return bars_.front(); }
  const BarPoint& back() const { return bars_.back(); }

  // The first bar that begins at or after `t`, or null: what a binary search over all bars answers, searched
  // outward from its last answer (the orders of a symbol mostly come in time order), else from the cursor.
  const BarPoint* FirstFrom(Instant t);
  // The last bar that begins at or before `t`, walking the cursor forward only (for a `t` before the
  // cursor's bar it answers that bar); null while no bar qualifies.
  const BarPoint* At(Instant t);
  // The close of the bar At(t) answers, widened once per bar however often it is asked for (every position
  // of the symbol is marked at it each day); nullopt while no bar qualifies.
  std::optional<double> CloseAt(Instant t);

 private:
  std::vector<BarPoint> bars_;
  int64_t cursor_ = -1;
  std::optional<Instant> asked_at_;  // the time At was last asked for
  int64_t first_from_ = -1;  // FirstFrom's last answer (size() when it found none), -1 before the first
  int64_t widened_ = -1;  // the bar whose close `close_` holds
  double close_ = 0;
};

struct BarFetchOptions {
  // Asks of the provider per symbol, the pause between them, and the time after which no further ask starts.
  int attempts = 5;
  std::chrono::milliseconds retry_pause{100};
  std::chrono::seconds budget{120};
  // Waits between asks; the thread's sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Asks one provider or the other (the records of `bars`, else the plain bars of `plain`) for a symbol's bars,
// again after a pause while it answers an error, within the attempts and the budget. Answers the bars with a
// valid begin, or the last error (kNoProviderText without a provider). `clock` must outlive the fetcher.
class BarFetcher {
 public:
  BarFetcher(DailyBarProvider bars, PlainDailyBarProvider plain, const Clock& clock, BarFetchOptions options);

  bool has_provider() const { return bars_ || plain_; }
  Result<std::vector<BarPoint>> Fetch(const std::string& symbol, int32_t adjust,
                                      const google::protobuf::Timestamp& start,
                                      const google::protobuf::Timestamp& end) const;

 private:
  Result<std::vector<BarPoint>> AskOnce(const std::string& symbol, int32_t adjust,
                                        const google::protobuf::Timestamp& start,
                                        const google::protobuf::Timestamp& end) const;

  DailyBarProvider bars_;
  PlainDailyBarProvider plain_;
  const Clock& clock_;
  BarFetchOptions options_;
};

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_BAR_STORE_H_
