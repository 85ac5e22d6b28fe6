#include "platform/backtest/serv/point_encoder.h"

#include <algorithm>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>

#include "platform/backtest/serv/wire_put.h"

namespace yv::backtest {

using core::api::Position;
using google::protobuf::io::CodedOutputStream;
using ::performance::api::IndicatorDuration;

using wire::kDelimited;
using wire::PutDouble;
using wire::PutInt32;
using wire::PutInt64;
using wire::PutString;
using wire::PutTag;
using wire::PutTime;
using wire::PutTimeIf;
using wire::Tag;

namespace {

// The point's fields before its positions (account_id and six doubles) take at most this many bytes, but for
// a long account_id.
constexpr size_t kHeadRoom = 64;
constexpr size_t kHeadFigures = 6 * 9 + 6;  // the six doubles and account_id's tag and length
// A position's bytes but for its texts: 25 figures of at most 12 bytes, two times of at most 24, its own tag
// and length.
constexpr size_t kPositionRoom = 25 * 12 + 2 * 24 + 8;
// The point's fields after its positions: four doubles and three times.
constexpr size_t kTailRoom = 4 * 12 + 3 * 24;

// Writes the length of the element whose body runs from `body` to `end`, into the two bytes before `body`,
// moving the body when its length takes another number of bytes; answers the element's new end.
uint8_t* SetLength(uint8_t* body, uint8_t* end) {
  const size_t size = static_cast<size_t>(end - body);
  const size_t length_bytes = CodedOutputStream::VarintSize32(static_cast<uint32_t>(size));
  uint8_t* length = body - 2;
  if (length_bytes != 2) {
    std::memmove(length + length_bytes, body, size);
    end = length + length_bytes + size;
  }
  CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), length);
  return end;
}

}  // namespace

void ApplyFigures(const PointFigures& f, Position& p) {
  p.set_volume(f.volume);
  p.set_volume_today(f.volume_today);
  p.set_available(f.available);
  p.set_available_today(f.available_today);
  p.set_vwap(f.vwap);
  p.set_amount(f.amount);
  p.set_price(f.price);
  p.set_fpnl(f.fpnl);
  p.set_cost(f.cost);
  if (f.has_updated) {
    google::protobuf::Timestamp* t = p.mutable_updated_at();
    t->Clear();
    SetTimestamp(t, f.updated);
  }
}

uint8_t* PointEncoder::Room(size_t n) {
  if (buffer_.size() - used_ < n) buffer_.resize(std::max(buffer_.size() * 2, used_ + n));
  return reinterpret_cast<uint8_t*>(buffer_.data()) + used_;
}

void PointEncoder::Begin() {
  if (buffer_.size() < kHeadRoom + kTailRoom) buffer_.resize(size_t{4} << 10);
  used_ = kHeadRoom;
}

void PointEncoder::AddPosition(const Position& r, RecordFields fields, const PointFigures& f) {
  constexpr uint32_t kPositionTag = Tag(8, kDelimited);
  if (fields == RecordFields::kMaybeUnknown && CarriesUnknownFields(r)) {
    // Through a copy of the record, which writes those fields where the library puts them.
    Position copy = r;
    ApplyFigures(f, copy);
    const size_t size = copy.ByteSizeLong();
    uint8_t* p = Room(size + 6);
    p = CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), PutTag(kPositionTag, p));
    p = copy.SerializeWithCachedSizesToArray(p);
    used_ = static_cast<size_t>(p - reinterpret_cast<uint8_t*>(buffer_.data()));
    return;
  }
  const size_t texts = r.account_id().size() + r.account_name().size() + r.symbol().size() + r.change_event_id().size();
  uint8_t* p = Room(kPositionRoom + texts + 4 * 5);
  p = PutTag(kPositionTag, p);
  uint8_t* body = p + 2;
  p = body;
  p = PutString(1, r.account_id(), p);
  p = PutString(2, r.account_name(), p);
  p = PutString(3, r.symbol(), p);
  p = PutInt32(6, r.side(), p);
  p = PutInt64(7, f.volume, p);
  p = PutInt64(8, f.volume_today, p);
  p = PutDouble(9, f.vwap, p);
  p = PutDouble(10, f.amount, p);
  p = PutDouble(11, f.price, p);
  p = PutDouble(12, f.fpnl, p);
  p = PutDouble(13, f.cost, p);
  p = PutInt64(14, r.order_frozen(), p);
  p = PutInt64(15, r.order_frozen_today(), p);
  p = PutInt64(16, f.available, p);
  p = PutInt64(17, f.available_today, p);
  p = PutDouble(18, r.last_price(), p);
  p = PutInt64(19, r.last_volume(), p);
  p = PutInt64(20, r.last_inout(), p);
  p = PutInt32(21, r.change_reason(), p);
  p = PutString(22, r.change_event_id(), p);
  p = PutInt32(23, r.has_dividend(), p);
  p = PutTimeIf(24, r.has_created_at(), r.created_at(), p);
  if (f.has_updated) {
    p = PutTime(25, f.updated.sec, f.updated.nsec, p);
  } else {
    p = PutTimeIf(25, r.has_updated_at(), r.updated_at(), p);
  }
  p = PutDouble(26, r.vwap_diluted(), p);
  p = PutDouble(27, r.market_value(), p);
  p = PutInt64(28, r.available_now(), p);
  p = SetLength(body, p);
  used_ = static_cast<size_t>(p - reinterpret_cast<uint8_t*>(buffer_.data()));
}

std::string_view PointEncoder::Finish(const IndicatorDuration& d) {
  uint8_t* p = Room(kTailRoom);
  p = PutDouble(9, d.cum_pnl(), p);
  p = PutDouble(10, d.cum_buy(), p);
  p = PutDouble(11, d.cum_sell(), p);
  p = PutDouble(12, d.cum_commission(), p);
  p = PutTimeIf(13, d.has_duration(), d.duration(), p);
  p = PutTimeIf(14, d.has_created_at(), d.created_at(), p);
  p = PutTimeIf(15, d.has_updated_at(), d.updated_at(), p);
  used_ = static_cast<size_t>(p - reinterpret_cast<uint8_t*>(buffer_.data()));

  const auto write_head = [&](uint8_t* h) {
    h = PutString(1, d.account_id(), h);
    h = PutDouble(2, d.pnl_ratio(), h);
    h = PutDouble(3, d.pnl(), h);
    h = PutDouble(4, d.fpnl(), h);
    h = PutDouble(5, d.frozen(), h);
    h = PutDouble(6, d.cash(), h);
    return PutDouble(7, d.nav(), h);
  };
  uint8_t head[kHeadRoom];
  if (d.account_id().size() + kHeadFigures > kHeadRoom) {
    // A long account_id: the head goes in front of the room kept for it.
    std::string long_head(d.account_id().size() + kHeadFigures, '\0');
    uint8_t* start = reinterpret_cast<uint8_t*>(long_head.data());
    long_head.resize(static_cast<size_t>(write_head(start) - start));
    buffer_.replace(0, kHeadRoom, long_head);
    used_ = used_ - kHeadRoom + long_head.size();
    return std::string_view(buffer_.data(), used_);
  }
  const size_t size = static_cast<size_t>(write_head(head) - head);
  const size_t start = kHeadRoom - size;
  std::memcpy(buffer_.data() + start, head, size);
  return std::string_view(buffer_.data() + start, used_ - start);
}

}  // namespace yv::backtest
