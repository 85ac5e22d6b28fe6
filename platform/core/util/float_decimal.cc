#include "platform/core/util/float_decimal.h"

#include <charconv>
#include <cmath>

namespace yv {

double DecimalFloat(float v) {
  if (!std::isfinite(v) || v == 0) return static_cast<double>(v);
  char buf[32];
  const auto printed = std::to_chars(buf, buf + sizeof buf, v);  // the shortest text that reads back as v
  double out = 0;
  const auto read = std::from_chars(buf, printed.ptr, out);
  if (printed.ec != std::errc() || read.ec != std::errc()) return static_cast<double>(v);
  return out;
}

}  // namespace yv
