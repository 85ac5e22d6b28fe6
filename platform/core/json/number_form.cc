#include "platform/core/json/number_form.h"

#include <array>
#include <bit>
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

char* PutText(std::string_view text, char* w) {
  std::memcpy(w, text.data(), text.size());
  return w + text.size();
}

// The texts of NaN and the infinities at `w`; null for a finite value.
char* PutNonFinite(double v, char* w) {
  if (std::isnan(v)) return PutText("\"NaN\"", w);
  if (std::isinf(v)) return PutText(v > 0 ? "\"Infinity\"" : "\"-Infinity\"", w);
  return nullptr;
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
// At `w`, which has room for 25 bytes ("-0.0000" and 17 digits, or "-d." 16 digits "e-308"); answers the end.
char* PutG(const Decimal& d, int precision, char* w) {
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
  return w;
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

static_assert(std::endian::native == std::endian::little, "digits are laid out as bytes of a little-endian word");
constexpr uint64_t kAsciiZeros = 0x3030303030303030ull;

// The eight digits of `v` (below 10^8, zeros in front) as the bytes of a word, the first digit lowest: each
// step splits every lane of the word in two, by multiplications that stay inside their lanes (4 digits in 32
// bits, 2 in 16, 1 in 8).
uint64_t EightDigits(uint32_t v) {
  const uint64_t x = (v / 10000) | (static_cast<uint64_t>(v % 10000) << 32);
  const uint64_t hundreds = ((x * 5243) >> 19) & 0x0000007F0000007Full;  // n / 100 for n below 10^4
  const uint64_t pairs = hundreds | ((x - hundreds * 100) << 16);
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;  // n / 10 for n below 100
  return (tens | ((pairs - tens * 10) << 8)) | kAsciiZeros;
}

// `n` (at least 10^(count-1) and at most 10^count, count 15 or 17) as a decimal of `count` digits whose first
// digit's exponent is `exponent`; 10^count becomes the single digit 1 one exponent up.
Decimal DecimalOf(bool negative, uint64_t n, int count, int exponent) {
  Decimal d;
  d.negative = negative;
  d.exponent = exponent;
  if (n == kPow10[count]) {
    d.digits[0] = '1';
    d.size = 1;
    d.exponent = exponent + 1;
    return d;
  }
  // The digits before the last eight: nine (one, then eight) of seventeen, seven of fifteen.
  const uint64_t high = n / kPow10[8];
  const uint64_t last = EightDigits(static_cast<uint32_t>(n % kPow10[8]));
  int before = 7;
  if (count == 17) {
    d.digits[0] = static_cast<char>('0' + high / kPow10[8]);
    const uint64_t middle = EightDigits(static_cast<uint32_t>(high % kPow10[8]));
    std::memcpy(d.digits + 1, &middle, 8);
    before = 9;
  } else {
    const uint64_t seven = EightDigits(static_cast<uint32_t>(high)) >> 8;  // without its leading zero
    std::memcpy(d.digits, &seven, 8);
  }
  std::memcpy(d.digits + before, &last, 8);
  // Trailing zeros are the highest zero digits of the last word; when it holds only zeros, the digits before.
  const int zeros = std::countl_zero(last ^ kAsciiZeros) / 8;
  d.size = count - zeros;
  if (zeros == 8) {
    while (d.size > 1 && d.digits[d.size - 1] == '0') --d.size;
  }
  return d;
}

// The printer's text of a normal `v` with a decimal exponent in the range above, at `w`; answers its end, or
// null (nothing written) for other values.
char* PutDoubleExactly(double v, char* w) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff) return nullptr;
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int b = biased - 1075;  // |v| = m * 2^b
  // floor(log10(2^(b + 52))): 10^k <= |v| < 10^(k + 2).
  const int k = ((b + 52) * 78913) >> 18;
  if (k < kFastMinExponent || k > kFastMaxExponent) return nullptr;
  const int p = 16 - k;
  const Uint128 x = Uint128{m} * kPow5[p];
  // |v| * 10^p = x * 2^(b + p) = q + r / 2^s, at least 10^16.
  const int shift = b + p;
  uint64_t q = 0;
  Uint128 r = 0;
  int s = 0;
  if (shift >= 0) {
    if (shift > 10) return nullptr;
    q = static_cast<uint64_t>(x << shift);
  } else {
    s = -shift;
    if (s >= 127) return nullptr;
    q = static_cast<uint64_t>(x >> s);
    r = x & ((Uint128{1} << s) - 1);
  }
  if (q < kPow10[16] || q >= kPow10[18]) return nullptr;
  const int extra = q >= kPow10[17] ? 1 : 0;  // |v| >= 10^(k + 1)
  const int exponent = k + extra;
  const uint64_t fifteen = extra == 0 ? RoundScaled<2>(q, r, s) : RoundScaled<3>(q, r, s);
  const int scale = exponent - 14;  // of the last of the fifteen digits
  const double back = scale >= 0 ? static_cast<double>(fifteen) * kExactPow10[scale]
                                 : static_cast<double>(fifteen) / kExactPow10[-scale];
  if (back == (negative ? -v : v)) return PutG(DecimalOf(negative, fifteen, 15, exponent), 15, w);
  const uint64_t seventeen = extra == 0 ? RoundScaled<0>(q, r, s) : RoundScaled<1>(q, r, s);
  return PutG(DecimalOf(negative, seventeen, 17, exponent), 17, w);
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

char* PutDoubleJson(double v, char* w) {
  if (char* end = PutNonFinite(v, w)) return end;
  if (v == 0) return PutText(std::signbit(v) ? "-0" : "0", w);
  if (char* end = PutDoubleExactly(v, w)) return end;
  if (std::isnormal(v)) {
    const Decimal d = Shortest(v);
    // With at most 15 significant digits the shortest form is what "%.15g" prints (the value lies far
    // closer to it than half a step of 15 digits).
    if (d.size <= 15) return PutG(d, 15, w);
    // Needing 16 or 17 digits, no text of 15 reads back as the value, so the form is "%.17g"'s. Of the texts
    // of 17 digits that read back, the shortest form takes the one nearest the value: the value rounded to
    // 17 digits, as "%.17g" rounds it.
    if (d.size == 17) return PutG(d, 17, w);
    return PutG(SeventeenDigits(v), 17, w);
  }
  int n = std::snprintf(w, kMaxNumberJson, "%.15g", v);
  if (std::strtod(w, nullptr) != v) n = std::snprintf(w, kMaxNumberJson, "%.17g", v);
  return w + n;
}

char* PutFloatJson(float v, char* w) {
  if (char* end = PutNonFinite(static_cast<double>(v), w)) return end;
  // The shortest digits, laid out as "%.6g" lays out up to six digits and "%.9g" seven to nine.
  const Decimal d = Shortest(v);
  return PutG(d, d.size <= 6 ? 6 : 9, w);
}

void AppendDoubleJson(double v, std::string& out) {
  char buf[kMaxNumberJson];
  out.append(buf, static_cast<size_t>(PutDoubleJson(v, buf) - buf));
}

void AppendFloatJson(float v, std::string& out) {
  char buf[kMaxNumberJson];
  out.append(buf, static_cast<size_t>(PutFloatJson(v, buf) - buf));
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
