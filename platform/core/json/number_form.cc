#include "platform/core/json/number_form.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
