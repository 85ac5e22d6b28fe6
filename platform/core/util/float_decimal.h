// Single-precision figures (the market data's prices) carried on as double precision. A float such as
// 10.46f holds 10.4600000381469727; widened as it is, that noise shows in every figure computed from it (a
// fill price of 10.460000038146973, a value of 3138.000011444092). DecimalFloat widens through the float's
// shortest decimal text instead, which is the figure its source meant. Pure, thread-safe.
#ifndef YV_PLATFORM_CORE_UTIL_FLOAT_DECIMAL_H_
#define YV_PLATFORM_CORE_UTIL_FLOAT_DECIMAL_H_

namespace yv {

// The double nearest the shortest decimal text that reads back as `v` (10.46f gives 10.46, 1e-7f gives
// 1e-7); NaN, the infinities and zeros keep their value and sign.
double DecimalFloat(float v);

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_FLOAT_DECIMAL_H_
