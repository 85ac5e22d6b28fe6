#include "platform/core/json/number_form.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace yv::json {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

constexpr std::string_view kFloatValue = "google.protobuf.FloatValue";

bool IsWellKnownType(const Descriptor* d) { return d->file()->name().rfind("google/protobuf/", 0) == 0; }

// ---- The number forms ----

bool AppendNonFinite(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return true;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return true;
  }
  return false;
}

// A finite value's decimal digits: sign, significant digits without trailing zeros, decimal exponent.
struct Decimal {
  bool negative = false;
  int size = 0;
  int exponent = 0;
  char digits[24];  // at most 17 for a double
};

// The decimal of what std::to_chars wrote in scientific form in [p, end): "-d.ddde+XX", the point only with
// more than one digit.
Decimal ReadScientific(const char* p, const char* end) {
  Decimal d;
  d.negative = *p == '-';
  if (d.negative) ++p;
  d.digits[d.size++] = *p++;
  if (p < end && *p == '.') {
    for (++p; p < end && *p != 'e' && d.size < static_cast<int>(sizeof d.digits); ++p) d.digits[d.size++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = p < end && *p == '-';
  ++p;  // the exponent's sign
  int x = 0;
  for (; p < end; ++p) x = x * 10 + (*p - '0');
  d.exponent = negative_exponent ? -x : x;
  while (d.size > 1 && d.digits[d.size - 1] == '0') --d.size;
  return d;
}

// The shortest digits that read back as `v` (finite).
template <typename T>
Decimal Shortest(T v) {
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  return ReadScientific(buf, end);
}

// `v` (finite) correctly rounded to 17 significant digits, as "%.17g" rounds it.
Decimal SeventeenDigits(double v) {
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16).ptr;
  return ReadScientific(buf, end);
}

char* CopyDigits(const char* from, const char* to, char* w) {
  while (from < to) *w++ = *from++;
  return w;
}

// The digits written the way printf's %g writes them with `precision`, which is at least their number.
void AppendG(const Decimal& d, int precision, std::string& out) {
  char buf[48];  // at most 25: "-0.0000" and 17 digits, or "-d." 16 digits "e-308"
  char* w = buf;
  if (d.negative) *w++ = '-';
  const int e = d.exponent;
  const char* digits = d.digits;
  if (e < -4 || e >= precision) {
    *w++ = digits[0];
    if (d.size > 1) {
      *w++ = '.';
      w = CopyDigits(digits + 1, digits + d.size, w);
    }
    *w++ = 'e';
    *w++ = e < 0 ? '-' : '+';
    const int a = e < 0 ? -e : e;
    if (a >= 100) *w++ = static_cast<char>('0' + a / 100);
    *w++ = static_cast<char>('0' + a / 10 % 10);
    *w++ = static_cast<char>('0' + a % 10);
  } else if (e < 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = 0; i < -e - 1; ++i) *w++ = '0';
    w = CopyDigits(digits, digits + d.size, w);
  } else if (d.size <= e + 1) {
    w = CopyDigits(digits, digits + d.size, w);
    for (int i = d.size; i < e + 1; ++i) *w++ = '0';
  } else {
    w = CopyDigits(digits, digits + e + 1, w);
    *w++ = '.';
    w = CopyDigits(digits + e + 1, digits + d.size, w);
  }
  out.append(buf, static_cast<size_t>(w - buf));
}

// ---- Doubles from their bits ----
//
// For a normal double between 1e-8 and 1e17 the printer's text comes from exact integer arithmetic: the value
// is m * 2^b (m below 2^53), so v * 10^p = m * 5^p * 2^(b + p) is held exactly as an integer part and a binary
// fraction (m * 5^p stays below 2^109 for p up to 24). Rounding that to 15 or 17 significant digits, ties to
// even, gives "%.15g"'s and "%.17g"'s digits; 15 digits read back as the value exactly when the double
// nearest them is the value, which one multiplication or division by an exact power of ten gives (both
// operands are exact, so IEEE rounding is the correct rounding).

constexpr int kFastMinExponent = -8;  // decimal exponents of the values taken this way
constexpr int kFastMaxExponent = 16;

// base^0 to base^(N-1).
template <size_t N>
constexpr std::array<uint64_t, N> Powers(uint64_t base) {
  std::array<uint64_t, N> out{};
  uint64_t v = 1;
  for (uint64_t& p : out) {
    p = v;
    v *= base;
  }
  return out;
}
constexpr std::array<uint64_t, 19> kPow10 = Powers<19>(10);
constexpr std::array<uint64_t, 25> kPow5 = Powers<25>(5);  // up to 16 - kFastMinExponent
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

using Uint128 = unsigned __int128;

// A positive value q + r / 2^s (0 <= r < 2^s) divided by 10^J and rounded to the nearest integer, ties to even.
template <int J>
uint64_t RoundScaled(uint64_t q, Uint128 r, int s) {
  if constexpr (J == 0) {
    if (s == 0) return q;
    const Uint128 half = Uint128{1} << (s - 1);
    return q + ((r > half || (r == half && (q & 1) != 0)) ? 1 : 0);
  } else {
    constexpr uint64_t kUnit = kPow10[J];
    const uint64_t whole = q / kUnit;
    const uint64_t rest = q % kUnit;
    constexpr uint64_t kHalf = kUnit / 2;
    return whole + ((rest > kHalf || (rest == kHalf && (r != 0 || (whole & 1) != 0))) ? 1 : 0);
  }
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight digits of `v` (below 10^8), zeros in front, at `w`.
void PutEight(uint32_t v, char* w) {
  const uint32_t high = v / 10000;
  const uint32_t low = v % 10000;
  std::memcpy(w, kDigitPairs + 2 * (high / 100), 2);
  std::memcpy(w + 2, kDigitPairs + 2 * (high % 100), 2);
  std::memcpy(w + 4, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(w + 6, kDigitPairs + 2 * (low % 100), 2);
}

// `n` (at least 10^(count-1) and at most 10^count, count 15 or 17) as a decimal of `count` digits whose first
// digit's exponent is `exponent`; 10^count becomes the single digit 1 one exponent up.
Decimal DecimalOf(bool negative, uint64_t n, int count, int exponent) {
  Decimal d;
  d.negative = negative;
  if (n == kPow10[count]) {
    d.digits[0] = '1';
    d.size = 1;
    d.exponent = exponent + 1;
    return d;
  }
  // Seventeen digits of n, zeros in front: the first, then two groups of eight; of fifteen, the last fifteen.
  char all[17];
  const uint64_t low16 = n % kPow10[16];
  all[0] = static_cast<char>('0' + n / kPow10[16]);
  PutEight(static_cast<uint32_t>(low16 / kPow10[8]), all + 1);
  PutEight(static_cast<uint32_t>(low16 % kPow10[8]), all + 9);
  std::memcpy(d.digits, all + (17 - count), static_cast<size_t>(count));
  d.size = count;
  d.exponent = exponent;
  while (d.size > 1 && d.digits[d.size - 1] == '0') --d.size;
  return d;
}

// The printer's text of a normal `v` with a decimal exponent in the range above; false (nothing written)
// for other values.
bool AppendDoubleExactly(double v, std::string& out) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff) return false;
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int b = biased - 1075;  // |v| = m * 2^b
  // floor(log10(2^(b + 52))): 10^k <= |v| < 10^(k + 2).
  const int k = ((b + 52) * 78913) >> 18;
  if (k < kFastMinExponent || k > kFastMaxExponent) return false;
  const int p = 16 - k;
  const Uint128 x = Uint128{m} * kPow5[p];
  // |v| * 10^p = x * 2^(b + p) = q + r / 2^s, at least 10^16.
  const int shift = b + p;
  uint64_t q = 0;
  Uint128 r = 0;
  int s = 0;
  if (shift >= 0) {
    if (shift > 10) return false;
    q = static_cast<uint64_t>(x << shift);
  } else {
    s = -shift;
    if (s >= 127) return false;
    q = static_cast<uint64_t>(x >> s);
    r = x & ((Uint128{1} << s) - 1);
  }
  if (q < kPow10[16] || q >= kPow10[18]) return false;
  const int extra = q >= kPow10[17] ? 1 : 0;  // |v| >= 10^(k + 1)
  const int exponent = k + extra;
  const uint64_t fifteen = extra == 0 ? RoundScaled<2>(q, r, s) : RoundScaled<3>(q, r, s);
  const int scale = exponent - 14;  // of the last of the fifteen digits
  const double back = scale >= 0 ? static_cast<double>(fifteen) * kExactPow10[scale]
                                 : static_cast<double>(fifteen) / kExactPow10[-scale];
  if (back == (negative ? -v : v)) {
    AppendG(DecimalOf(negative, fifteen, 15, exponent), 15, out);
  } else {
    const uint64_t seventeen = extra == 0 ? RoundScaled<0>(q, r, s) : RoundScaled<1>(q, r, s);
    AppendG(DecimalOf(negative, seventeen, 17, exponent), 17, out);
  }
  return true;
}

// ---- Reading protobuf's output ----

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the printed text to `out_`, rewriting the numbers of float fields. Any surprise sets `failed_`.
class Rewriter {
 public:
  explicit Rewriter(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  bool Run(const Descriptor* type) {
    Space();
    Object(type, 0);
    Space();
    return !failed_ && p_ == in_.size();
  }
  std::string Take() { return std::move(out_); }

 private:
  static constexpr int kMaxDepth = 100;

  bool At(char c) const { return p_ < in_.size() && in_[p_] == c; }
  void Space() {
    while (p_ < in_.size() && IsBlank(in_[p_])) out_ += in_[p_++];
  }
  void Expect(char c) {
    Space();
    if (!At(c)) {
      failed_ = true;
      return;
    }
    out_ += in_[p_++];
    Space();
  }

  // A string, copied as it stands; answers its raw content.
  std::string_view String() {
    if (!At('"')) {
      failed_ = true;
      return {};
    }
    const size_t begin = ++p_;
    while (p_ < in_.size() && in_[p_] != '"') p_ += in_[p_] == '\\' ? 2 : 1;
    if (p_ >= in_.size()) {
      failed_ = true;
      return {};
    }
    const std::string_view content = in_.substr(begin, p_ - begin);
    ++p_;
    out_ += '"';
    out_.append(content);
    out_ += '"';
    return content;
  }

  // Any value, copied as it stands.
  void Skip() {
    if (At('"')) {
      String();
      return;
    }
    if (At('{') || At('[')) {
      int depth = 0;
      while (p_ < in_.size() && !failed_) {
        const char c = in_[p_];
        if (c == '"') {
          String();
          continue;
        }
        out_ += c;
        ++p_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return;
      }
      failed_ = true;
      return;
    }
    const size_t begin = p_;
    while (p_ < in_.size() && !IsBlank(in_[p_]) && in_[p_] != ',' && in_[p_] != '}' && in_[p_] != ']') ++p_;
    if (p_ == begin) failed_ = true;
    out_.append(in_.substr(begin, p_ - begin));
  }

  // A float's number, rewritten; its texts ("NaN") as they stand.
  void Float() {
    if (At('"') || At('n')) {
      Skip();
      return;
    }
    const char* begin = in_.data() + p_;
    float v = 0;
    const auto read = std::from_chars(begin, in_.data() + in_.size(), v);
    if (read.ec != std::errc()) {
      failed_ = true;
      return;
    }
    p_ += static_cast<size_t>(read.ptr - begin);
    AppendFloatJson(v, out_);
  }

  // The value of field `f` (one element of a list, one value of a map).
  void Element(const FieldDescriptor* f, int depth) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
      Float();
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && f->message_type()->full_name() == kFloatValue) {
      Float();
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && At('{') && HoldsFloats(f->message_type()) &&
               !IsWellKnownType(f->message_type())) {
      Object(f->message_type(), depth + 1);
    } else {
      Skip();
    }
  }

  static bool MayHoldFloats(const FieldDescriptor* f) {
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return HoldsFloats(f->message_type());
    return f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT;
  }

  void Member(const FieldDescriptor* f, int depth) {
    if (f == nullptr || !MayHoldFloats(f)) {
      Skip();
    } else if (f->is_map()) {
      Entries(f->message_type()->map_value(), depth);
    } else if (f->is_repeated() && At('[')) {
      Expect('[');
      while (!failed_ && !At(']')) {
        Element(f, depth);
        Space();
        if (At(',')) Expect(',');
      }
      Expect(']');
    } else {
      Element(f, depth);
    }
  }

  void Entries(const FieldDescriptor* value, int depth) {
    if (!At('{')) {
      Skip();
      return;
    }
    Expect('{');
    while (!failed_ && !At('}')) {
      String();
      Expect(':');
      Element(value, depth);
      Space();
      if (At(',')) Expect(',');
    }
    Expect('}');
  }

  void Object(const Descriptor* d, int depth) {
    if (depth > kMaxDepth) {
      failed_ = true;
      return;
    }
    Expect('{');
    while (!failed_ && !At('}')) {
      const std::string_view key = String();
      Expect(':');
      Member(FieldNamed(d, key), depth);
      Space();
      if (At(',')) Expect(',');
    }
    Expect('}');
  }

  // The field a member names, by its JSON name or its schema name.
  static const FieldDescriptor* FieldNamed(const Descriptor* d, std::string_view key) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->json_name() == key || f->name() == key) return f;
    }
    return nullptr;
  }

  std::string_view in_;
  size_t p_ = 0;
  std::string out_;
  bool failed_ = false;
};

bool Holds(const Descriptor* d, std::unordered_set<const Descriptor*>& seen) {
  if (d->full_name() == kFloatValue) return true;
  if (IsWellKnownType(d) || !seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) return true;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && Holds(f->message_type(), seen)) return true;
  }
  return false;
}

}  // namespace

void AppendDoubleJson(double v, std::string& out) {
  if (AppendNonFinite(v, out)) return;
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  if (AppendDoubleExactly(v, out)) return;
  if (std::isnormal(v)) {
    const Decimal d = Shortest(v);
    // With at most 15 significant digits the shortest form is what "%.15g" prints (the value lies far
    // closer to it than half a step of 15 digits).
    if (d.size <= 15) return AppendG(d, 15, out);
    // Needing 16 or 17 digits, no text of 15 reads back as the value, so the form is "%.17g"'s. Of the texts
    // of 17 digits that read back, the shortest form takes the one nearest the value: the value rounded to
    // 17 digits, as "%.17g" rounds it.
    if (d.size == 17) return AppendG(d, 17, out);
    return AppendG(SeventeenDigits(v), 17, out);
  }
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%.15g", v);
  if (std::strtod(buf, nullptr) != v) n = std::snprintf(buf, sizeof buf, "%.17g", v);
  out.append(buf, static_cast<size_t>(n));
}

void AppendFloatJson(float v, std::string& out) {
  if (AppendNonFinite(static_cast<double>(v), out)) return;
  // The shortest digits, laid out as "%.6g" lays out up to six digits and "%.9g" seven to nine.
  const Decimal d = Shortest(v);
  AppendG(d, d.size <= 6 ? 6 : 9, out);
}

bool HoldsFloats(const Descriptor* type) {
  static std::mutex mu;
  static auto* cache = new std::unordered_map<const Descriptor*, bool>();
  std::lock_guard lock(mu);
  auto it = cache->find(type);
  if (it != cache->end()) return it->second;
  std::unordered_set<const Descriptor*> seen;
  const bool holds = Holds(type, seen);
  cache->emplace(type, holds);
  return holds;
}

std::string ShortestFloats(const Descriptor* type, std::string_view printed) {
  if (!HoldsFloats(type)) return std::string(printed);
  Rewriter rewriter(printed);
  if (!rewriter.Run(type)) return std::string(printed);
  return rewriter.Take();
}

}  // namespace yv::json
