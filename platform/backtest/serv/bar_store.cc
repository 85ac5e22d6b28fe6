#include "platform/backtest/serv/bar_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>

namespace yv::backtest {

namespace {

// x rounded to an integer in the current rounding mode, as std::nearbyint rounds it, for x >= 0, without the
// library call (which saves and restores the floating-point environment): below 2^52 the sum with 2^52 lands
// where the unit of the last place is 1, so the addition rounds; from 2^52 on every double is an integer.
double RoundNonNegative(double x) {
  constexpr double kTwo52 = 4503599627370496.0;
  return x < kTwo52 ? (x + kTwo52) - kTwo52 : x;
}

}  // namespace

double WidenPrice(float v) {
  // v = m × 2^e with m in [0.5, 1): its neighbours lie 2^(e − 24) away on both sides (but for a power of two,
  // whose lower neighbour is nearer), and every real closer than half that reads back as v. The shortest such
  // decimal is the one with the fewest decimal places k, the nearest multiple of 10^−k, r / 10^k with r the
  // nearest integer to v × 10^k. For k ≤ 10 the product is exact (24 bits times 5^k's at most 24), so are its
  // distance to r and the half gap times 10^k, and the division rounds the decimal to its nearest double as
  // reading its text does. Ties and figures on the edge go the long way.
  //
  // m and e come from the float's bits: a positive normal float has sign 0 and a biased exponent b in
  // [1, 254], e = b − 126, and m = 0.5 exactly when its fraction bits are 0 (zero, subnormals, infinities and
  // NaN take the long way, as negatives do).
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const int biased = static_cast<int>(bits >> 23);  // the sign bit makes it above 255
  const int e = biased - 126;
  if (biased == 0 || biased >= 255 || (bits & 0x7fffffu) == 0 || e > 23 || e < -100) return DecimalFloat(v);
  const double x0 = v;
  const double half_gap = std::bit_cast<double>(static_cast<uint64_t>(e - 25 + 1023) << 52);  // 2^(e − 25)
  for (const double scale : kPow10) {
    const double x = x0 * scale;
    const double r = RoundNonNegative(x);
    const double distance = std::fabs(r - x);
    const double reach = half_gap * scale;
    if (distance == 0.5 || distance == reach) break;
    if (distance < reach) return r / scale;
  }
  return DecimalFloat(v);
}

SymbolBars::SymbolBars(std::vector<BarPoint> bars) : bars_(std::move(bars)) {
  const auto by_begin = [](const BarPoint& a, const BarPoint& b) { return a.bob() < b.bob(); };
  if (!std::is_sorted(bars_.begin(), bars_.end(), by_begin)) std::stable_sort(bars_.begin(), bars_.end(), by_begin);
}

namespace {

// The index of the first bar that begins at or after `t`: galloping from `hint` towards it, then a binary
// search of the last stride. O(log distance).
size_t FirstIndexFrom(const std::vector<BarPoint>& bars, size_t hint, Instant t) {
  const size_t n = bars.size();
  size_t lo = 0;
  size_t hi = 0;
  if (hint < n && bars[hint].bob() < t) {
    // Every bar up to `hint` begins before t: forward until one does not.
    lo = hint + 1;
    hi = lo;
    for (size_t step = 1; hi < n && bars[hi].bob() < t; step *= 2) {
      lo = hi + 1;
      hi = lo + step;
    }
    hi = std::min(hi, n);
  } else {
    // Every bar from `hint` on begins at or after t: back until one does not.
    hi = std::min(hint, n);
    lo = hi;
    for (size_t step = 1; lo > 0 && !(bars[lo - 1].bob() < t); step *= 2) {
      hi = lo - 1;
      lo = hi >= step ? hi - step : 0;
    }
  }
  const auto it =
      std::lower_bound(bars.begin() + static_cast<std::ptrdiff_t>(lo), bars.begin() + static_cast<std::ptrdiff_t>(hi),
                       t, [](const BarPoint& b, Instant at) { return b.bob() < at; });
  return static_cast<size_t>(it - bars.begin());
}

}  // namespace

const BarPoint* SymbolBars::FirstFrom(Instant t) {
  const int64_t hint = first_from_ >= 0 ? first_from_ : cursor_;
  const size_t i = FirstIndexFrom(bars_, hint >= 0 ? static_cast<size_t>(hint) : bars_.size() / 2, t);
  first_from_ = static_cast<int64_t>(i);
  return i < bars_.size() ? &bars_[i] : nullptr;
}

const BarPoint* SymbolBars::At(Instant t) {
  if (bars_.empty()) return nullptr;
  // Every position of the symbol asks for the same time in turn.
  if (asked_at_ == t) return cursor_ < 0 ? nullptr : &bars_[static_cast<size_t>(cursor_)];
  asked_at_ = t;
  size_t i = cursor_ < 0 ? 0 : static_cast<size_t>(cursor_);
  while (i < bars_.size() && !(bars_[i].bob() > t)) {
    cursor_ = static_cast<int64_t>(i);
    ++i;
  }
  return cursor_ < 0 ? nullptr : &bars_[static_cast<size_t>(cursor_)];
}

std::optional<double> SymbolBars::CloseAt(Instant t) {
  const BarPoint* bar = At(t);
  if (bar == nullptr) return std::nullopt;
  if (widened_ != cursor_) {
    close_ = bar->close();
    widened_ = cursor_;
  }
  return close_;
}

BarFetcher::BarFetcher(DailyBarProvider bars, PlainDailyBarProvider plain, const Clock& clock, BarFetchOptions options)
    : bars_(std::move(bars)), plain_(std::move(plain)), clock_(clock), options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (options_.attempts < 1) options_.attempts = 1;
}

Result<std::vector<BarPoint>> BarFetcher::AskOnce(const std::string& symbol, int32_t adjust,
                                                  const google::protobuf::Timestamp& start,
                                                  const google::protobuf::Timestamp& end) const {
  std::vector<BarPoint> out;
  if (plain_) {
    Result<std::vector<DailyBar>> answer = plain_(symbol, adjust, start, end);
    if (!answer.ok()) return answer.status();
    out.reserve(answer->size());
    for (const DailyBar& b : *answer) {
      if (IsValid(Instant{b.bob_seconds, b.bob_nanos})) out.push_back({b.bob_seconds, b.bob_nanos, b.open, b.close});
    }
    return out;
  }
  Result<std::vector<data::api::Bar>> answer = bars_(symbol, adjust, start, end);
  if (!answer.ok()) return answer.status();
  out.reserve(answer->size());
  for (const data::api::Bar& b : *answer) {
    if (IsValidTimestamp(b.bob())) out.push_back({b.bob().seconds(), b.bob().nanos(), b.open(), b.close()});
  }
  return out;
}

Result<std::vector<BarPoint>> BarFetcher::Fetch(const std::string& symbol, int32_t adjust,
                                                const google::protobuf::Timestamp& start,
                                                const google::protobuf::Timestamp& end) const {
  if (!has_provider()) return Status::FailedPrecondition(std::string(kNoProviderText));
  const TimePoint deadline = clock_.Now() + options_.budget;
  for (int attempt = 1;; ++attempt) {
    Result<std::vector<BarPoint>> answer = AskOnce(symbol, adjust, start, end);
    if (answer.ok() || attempt >= options_.attempts || clock_.Now() + options_.retry_pause > deadline) {
      return answer;
    }
    options_.sleep(options_.retry_pause);
  }
}

}  // namespace yv::backtest
