// OrderEncoder: the protobuf encoding of an accepted order (core.api.Order) written field by field, without
// the library's size pass over the record's 34 fields and its text checks. The bytes are those that the
// record's own serialisation gives (fields in number order, zero values left out, -0.0 written); a record
// whose order or times carry fields the schema does not know is encoded by the library instead, so that
// those fields come out as the library writes them.
//
// Not thread-safe; one encoder per backtest (its buffer is used again order after order).
#ifndef YV_PLATFORM_BACKTEST_SERV_ORDER_ENCODER_H_
#define YV_PLATFORM_BACKTEST_SERV_ORDER_ENCODER_H_

#include <string>
#include <string_view>

#include "account.pb.h"
#include "platform/backtest/serv/wire_put.h"

namespace yv::backtest {

class OrderEncoder {
 public:
  OrderEncoder() = default;
  OrderEncoder(const OrderEncoder&) = delete;
  OrderEncoder& operator=(const OrderEncoder&) = delete;

  // The encoding of `order` (what order.SerializeAsString() answers), valid until the next call. `fields`
  // kKnownOnly spares the look for unknown fields when the caller knows there are none.
  std::string_view Encode(const core::api::Order& order, RecordFields fields);

 private:
  std::string buffer_;
};

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_ORDER_ENCODER_H_
