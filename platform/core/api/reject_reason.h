// The user texts of order reject reasons.
//
// The table is a compile-time constant: every function here is thread-safe and never fails.

#ifndef PLATFORM_CORE_API_REJECT_REASON_H_
#define PLATFORM_CORE_API_REJECT_REASON_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace core::api {

// One entry of the reject-reason text table: an `OrderRejectReason` number and its UTF-8 text.
struct RejectReasonText {
  int32_t reason;
  std::string_view text;
};

// Every entry of the table, one per value of `OrderRejectReason`, in the enumeration's declaration
// order. The texts are static; the span stays valid for the life of the program.
std::span<const RejectReasonText> OrderRejectReasonTexts();

// The Chinese user text of `reason` (an `OrderRejectReason` number, e.g. OrderRejectReason_Internal).
// A number the table does not hold (9, 18, 1000, ...) gives the empty text.
std::string_view OrderRejectReasonText(int32_t reason);

}  // namespace core::api

#endif  // PLATFORM_CORE_API_REJECT_REASON_H_
