// PointEncoder: the protobuf encoding of a daily point (performance.api.IndicatorDuration) written straight
// from the figures the day's computation holds, without first copying each position into a point record. The
// bytes are those that the record's own serialisation gives for the same content (fields in number order,
// zero values left out); a position whose record carries fields the schema does not know is encoded through
// its record instead, so that those fields come out as the library writes them.
//
// Not thread-safe; one encoder per backtest (its buffer is used again day after day).
#ifndef YV_PLATFORM_BACKTEST_SERV_POINT_ENCODER_H_
#define YV_PLATFORM_BACKTEST_SERV_POINT_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "account.pb.h"
#include "performance.pb.h"
#include "platform/backtest/serv/bt_time.h"
#include "platform/backtest/serv/wire_put.h"

namespace yv::backtest {

// The figures of a position in a daily point that the point holds in place of its record's: the holding as
// the day's snapshot had it and its marking at the day's close.
struct PointFigures {
  int64_t volume = 0;
  int64_t volume_today = 0;
  int64_t available = 0;
  int64_t available_today = 0;
  double vwap = 0;
  double amount = 0;
  double price = 0;
  double fpnl = 0;
  double cost = 0;
  bool has_updated = false;  // updated_at is `updated` (else the record's own)
  Instant updated;
};

// Writes the figures into a copy of the record (what the point holds for the position).
void ApplyFigures(const PointFigures& f, core::api::Position& p);

class PointEncoder {
 public:
  PointEncoder() = default;
  PointEncoder(const PointEncoder&) = delete;
  PointEncoder& operator=(const PointEncoder&) = delete;

  // Starts a new point.
  void Begin();
  // Appends the point's next position: `record` with the figures `f` in place of its own. `fields`
  // kKnownOnly spares the look for unknown fields when the caller knows there are none.
  void AddPosition(const core::api::Position& record, RecordFields fields, const PointFigures& f);
  // Ends the point with the fields of `point` other than its positions (whose own positions are not read) and
  // answers its encoding (the element body, without the list's tag and length), valid until the next Begin.
  // `point` must carry no fields the schema does not know.
  std::string_view Finish(const ::performance::api::IndicatorDuration& point);

 private:
  // Room for `n` more bytes at the end of the buffer; answers where they start.
  uint8_t* Room(size_t n);

  std::string buffer_;  // the point's head room, then its positions, then its tail
  size_t used_ = 0;
};

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_POINT_ENCODER_H_
