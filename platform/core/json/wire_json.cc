#include "platform/core/json/wire_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/core/json/number_form.h"

namespace yv::json {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

constexpr int kMaxDepth = 64;                           // the printer's own recursion limit
constexpr int64_t kTimestampMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kTimestampMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr int64_t kDurationMaxSeconds = 315576000000;
constexpr int32_t kNanosPerSecond = 1000000000;

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// ---- The text ----

// The text being written, through a cursor into room taken from the caller's string in small steps, so that
// each piece is stored without a call into the string (the bytes not written are cut off when it ends).
class Text {
 public:
  explicit Text(std::string& out) : out_(out), w_(out.data() + out.size()), end_(w_) {}
  ~Text() { out_.resize(static_cast<size_t>(w_ - out_.data())); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  void operator+=(char c) {
    if (w_ == end_) Grow(1);
    *w_++ = c;
  }
  void operator+=(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* p, size_t n) {
    std::memcpy(Room(n), p, n);
    w_ += n;
  }
  // At least `n` bytes to write at the end of the text; Wrote takes the end of what was written there.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - w_) < n) Grow(n);
    return w_;
  }
  void Wrote(char* end) { w_ = end; }
  // The size of the caller's string with what was written so far.
  size_t size() const { return static_cast<size_t>(w_ - out_.data()); }

 private:
  // Steps small enough that the zeros the string writes into new room are still in cache when overwritten.
  static constexpr size_t kStep = 4096;
  void Grow(size_t n) {
    const size_t used = static_cast<size_t>(w_ - out_.data());
    out_.resize(used + std::max(n, kStep));
    w_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* w_;    // the end of the text written
  char* end_;  // the end of the room taken
};

// ---- Escaping, as the printer escapes strings and member names ----

constexpr char kHex[] = "0123456789abcdef";

template <typename Out>
void AppendHex4(uint32_t v, Out& out) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xf];
  out += kHex[(v >> 8) & 0xf];
  out += kHex[(v >> 4) & 0xf];
  out += kHex[v & 0xf];
}

// The printer escapes these code points above U+009F (besides the C0 and C1 controls, '"', '\\', '<', '>'
// and DEL below), so that the text is safe to embed in HTML and script.
bool EscapedAbove9F(uint32_t cp) {
  switch (cp) {
    case 0xfeff:
    case 0xfff9:
    case 0xfffa:
    case 0xfffb:
    case 0x00ad:
    case 0x06dd:
    case 0x070f:
    case 0x17b4:
    case 0x17b5:
      return true;
    default:
      break;
  }
  return (cp >= 0x0600 && cp <= 0x0603) || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x206a && cp <= 0x206f) || cp == 0x000e0001 ||
         (cp >= 0x0001d173 && cp <= 0x0001d17a) || (cp >= 0x000e0020 && cp <= 0x000e007f);
}

template <typename Out>
void AppendEscapedCodePoint(uint32_t cp, Out& out) {
  if (cp < 0x10000) {
    AppendHex4(cp, out);
    return;
  }
  const uint32_t v = cp - 0x10000;
  AppendHex4(0xd800 | (v >> 10), out);
  AppendHex4(0xdc00 | (v & 0x3ff), out);
}

// The bytes copied as they are: printable ASCII but '"', '\\', '<', '>' and DEL.
constexpr std::array<bool, 256> kCopied = [] {
  std::array<bool, 256> copied{};
  for (int c = 0x20; c < 0x7f; ++c) copied[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>';
  return copied;
}();

// Appends `s` escaped (without quotes); false for text that is not valid UTF-8.
template <typename Out>
bool AppendEscaped(std::string_view s, Out& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > run) out.append(s.data() + run, end - run);
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (kCopied[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          AppendHex4(c, out);
          break;
      }
      run = ++i;
      continue;
    }
    // A multi-byte sequence: decoded and checked strictly.
    uint32_t cp = 0;
    size_t len = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      cp = c & 0x1f;
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      cp = c & 0x0f;
      len = 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = p[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    if (cp < 0xa0 || EscapedAbove9F(cp)) {
      flush(i);
      AppendEscapedCodePoint(cp, out);
      run = i + len;
    }
    i += len;
  }
  flush(n);
  return true;
}

template <typename Out>
bool AppendQuoted(std::string_view s, Out& out) {
  out += '"';
  if (!AppendEscaped(s, out)) return false;
  out += '"';
  return true;
}

// ---- Numbers, in the printer's forms ----

template <typename T, typename Out>
void AppendInt(T v, Out& out) {
  if constexpr (std::is_same_v<Out, Text>) {
    char* w = out.Room(24);
    out.Wrote(std::to_chars(w, w + 24, v).ptr);
  } else {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(end - buf));
  }
}

// `v` (below 10^width) in `width` digits, zeros in front.
char* PutDigits(uint32_t v, int width, char* w) {
  for (int i = width - 1; i >= 0; --i) {
    w[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w + width;
}

// The fraction of a second with 3, 6 or 9 digits, as the printer writes it.
char* PutNanos(int32_t nanos, char* w) {
  const auto n = static_cast<uint32_t>(nanos);
  if (n % 1000000 == 0) return PutDigits(n / 1000000, 3, w);
  if (n % 1000 == 0) return PutDigits(n / 1000, 6, w);
  return PutDigits(n, 9, w);
}

// "1970-01-01T00:00:00[.fff]Z"; false out of the printer's range.
template <typename Out>
bool AppendTimestamp(int64_t seconds, int32_t nanos, Out& out) {
  if (seconds < kTimestampMinSeconds || seconds > kTimestampMaxSeconds) return false;
  if (nanos < 0 || nanos >= kNanosPerSecond) return false;
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[40];
  char* w = buf;
  *w++ = '"';
  w = PutDigits(static_cast<uint32_t>(year), 4, w);  // the printer's range holds the years 1 to 9999
  *w++ = '-';
  w = PutDigits(static_cast<uint32_t>(month), 2, w);
  *w++ = '-';
  w = PutDigits(static_cast<uint32_t>(day), 2, w);
  *w++ = 'T';
  w = PutDigits(static_cast<uint32_t>(rem / 3600), 2, w);
  *w++ = ':';
  w = PutDigits(static_cast<uint32_t>(rem / 60 % 60), 2, w);
  *w++ = ':';
  w = PutDigits(static_cast<uint32_t>(rem % 60), 2, w);
  if (nanos != 0) {
    *w++ = '.';
    w = PutNanos(nanos, w);
  }
  *w++ = 'Z';
  *w++ = '"';
  out.append(buf, static_cast<size_t>(w - buf));
  return true;
}

// "-1.500s"; false out of the printer's range or with mixed signs.
template <typename Out>
bool AppendDuration(int64_t seconds, int32_t nanos, Out& out) {
  if (seconds > kDurationMaxSeconds || seconds < -kDurationMaxSeconds) return false;
  if (nanos <= -kNanosPerSecond || nanos >= kNanosPerSecond) return false;
  bool negative = false;
  if (seconds < 0) {
    if (nanos > 0) return false;
    negative = true;
    seconds = -seconds;
    nanos = -nanos;
  } else if (seconds == 0 && nanos < 0) {
    negative = true;
    nanos = -nanos;
  }
  out += '"';
  if (negative) out += '-';
  AppendInt(seconds, out);
  if (nanos != 0) {
    char buf[16];
    const char* format = nanos % 1000 != 0 ? "%.9f" : nanos % 1000000 != 0 ? "%.6f" : "%.3f";
    const int n = std::snprintf(buf, sizeof buf, format, static_cast<double>(nanos) / kNanosPerSecond);
    out.append(buf + 1, static_cast<size_t>(n - 1));  // without the leading "0"
  }
  out += "s\"";
  return true;
}

// ---- Reading the wire ----

class Reader {
 public:
  Reader() : Reader(std::string_view()) {}
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool done() const { return p_ == end_; }
  bool failed() const { return failed_; }

  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return Fail();
      const uint8_t b = static_cast<uint8_t>(*p_++);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return Fail();
  }
  // The next tag; 0 at the end (or after a failure).
  uint32_t Tag() {
    if (p_ == end_ || failed_) return 0;
    uint64_t v = 0;
    if (!Varint(v) || v > UINT32_MAX) {
      Fail();
      return 0;
    }
    return static_cast<uint32_t>(v);
  }
  bool Fixed32(uint32_t& v) {
    if (end_ - p_ < 4) return Fail();
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return true;
  }
  bool Fixed64(uint64_t& v) {
    if (end_ - p_ < 8) return Fail();
    std::memcpy(&v, p_, 8);
    p_ += 8;
    return true;
  }
  bool Bytes(std::string_view& v) {
    uint64_t n = 0;
    if (!Varint(n) || n > static_cast<uint64_t>(end_ - p_)) return Fail();
    v = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  bool Skip(uint32_t tag) {
    switch (tag & 7) {
      case kVarint: {
        uint64_t v;
        return Varint(v);
      }
      case kFixed64: {
        uint64_t v;
        return Fixed64(v);
      }
      case kLengthDelimited: {
        std::string_view v;
        return Bytes(v);
      }
      case kFixed32: {
        uint32_t v;
        return Fixed32(v);
      }
      default:
        return Fail();  // groups: left to the printer
    }
  }

 private:
  bool Fail() {
    failed_ = true;
    p_ = end_;
    return false;
  }
  const char* p_;
  const char* end_;
  bool failed_ = false;
};

// ---- Plans ----

enum class Special : uint8_t { kNone, kTimestamp, kDuration, kUnsupported };

struct MessagePlan;

struct FieldPlan {
  int number = 0;
  FieldDescriptor::Type type{};
  uint32_t wire_type = 0;
  bool repeated = false;
  bool packable = false;
  bool map = false;
  bool map_of_records = false;  // a map whose values are records
  bool unsupported = false;     // met on the wire: left to the printer
  std::string keys[2];          // "\"name\":" by JsonNames
  const MessagePlan* message = nullptr;
  // Enumerations: the quoted name of each number (the first value declared with it).
  std::unordered_map<int32_t, std::string> enum_names;
};

struct MessagePlan {
  Special special = Special::kNone;
  std::vector<int32_t> dense;               // field number -> index in fields (-1: none), numbers < dense.size()
  std::unordered_map<int, int32_t> sparse;  // the other numbers
  std::vector<FieldPlan> fields;

  const FieldPlan* Find(int number) const {
    if (number >= 0 && static_cast<size_t>(number) < dense.size()) {
      const int32_t i = dense[static_cast<size_t>(number)];
      return i < 0 ? nullptr : &fields[static_cast<size_t>(i)];
    }
    auto it = sparse.find(number);
    return it == sparse.end() ? nullptr : &fields[static_cast<size_t>(it->second)];
  }
  // The field of `tag` when its wire type fits (a packable field also in its packed form), as the printer
  // matches them; null: skipped like an unknown field.
  const FieldPlan* FindAndVerify(uint32_t tag) const {
    const FieldPlan* f = Find(static_cast<int>(tag >> 3));
    if (f == nullptr) return nullptr;
    const uint32_t actual = tag & 7;
    if (actual != f->wire_type && !(f->packable && actual == kLengthDelimited)) return nullptr;
    return f;
  }
};

uint32_t WireTypeOf(FieldDescriptor::Type type) {
  switch (type) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

class Plans {
 public:
  const MessagePlan* Get(const Descriptor* d) {
    {
      std::shared_lock lock(mu_);
      auto it = plans_.find(d);
      if (it != plans_.end()) return it->second.get();
    }
    std::unique_lock lock(mu_);
    return MakeLocked(d);
  }

 private:
  const MessagePlan* MakeLocked(const Descriptor* d) {
    auto it = plans_.find(d);
    if (it != plans_.end()) return it->second.get();
    // Entered before its fields, so that a record that holds its own type finds its plan.
    MessagePlan* plan = plans_.emplace(d, std::make_unique<MessagePlan>()).first->second.get();
    const std::string& name = d->full_name();
    if (name == "google.protobuf.Timestamp") {
      plan->special = Special::kTimestamp;
    } else if (name == "google.protobuf.Duration") {
      plan->special = Special::kDuration;
    } else if (d->file()->name().rfind("google/protobuf/", 0) == 0 && name != "google.protobuf.Empty") {
      // The printer renders the other well-known types in forms of their own.
      plan->special = Special::kUnsupported;
    }
    int max_number = 0;
    for (int i = 0; i < d->field_count(); ++i) max_number = std::max(max_number, d->field(i)->number());
    plan->dense.assign(static_cast<size_t>(std::min(max_number, 1024) + 1), -1);
    plan->fields.reserve(static_cast<size_t>(d->field_count()));
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* fd = d->field(i);
      FieldPlan f;
      f.number = fd->number();
      f.type = fd->type();
      f.wire_type = WireTypeOf(fd->type());
      f.repeated = fd->is_repeated();
      f.packable = fd->is_packable();
      f.map = fd->is_map();
      std::string quoted;
      bool names_ok = AppendQuoted(fd->json_name(), quoted);
      f.keys[static_cast<int>(JsonNames::kLowerCamel)] = quoted + ":";
      quoted.clear();
      names_ok = AppendQuoted(fd->name(), quoted) && names_ok;
      f.keys[static_cast<int>(JsonNames::kSchema)] = quoted + ":";
      if (!names_ok || fd->type() == FieldDescriptor::TYPE_GROUP || fd->type() == FieldDescriptor::TYPE_BYTES) {
        f.unsupported = true;
      }
      if (fd->type() == FieldDescriptor::TYPE_MESSAGE) f.message = MakeLocked(fd->message_type());
      if (f.map) {
        const FieldDescriptor* key = fd->message_type()->map_key();
        if (key == nullptr || key->type() != FieldDescriptor::TYPE_STRING) f.unsupported = true;
        const FieldDescriptor* value = fd->message_type()->map_value();
        f.map_of_records = value != nullptr && value->type() == FieldDescriptor::TYPE_MESSAGE;
      }
      if (fd->type() == FieldDescriptor::TYPE_ENUM) {
        const EnumDescriptor* e = fd->enum_type();
        if (e->full_name() == "google.protobuf.NullValue") f.unsupported = true;
        for (int k = 0; k < e->value_count(); ++k) {
          const auto* v = e->value(k);
          if (f.enum_names.count(v->number()) != 0) continue;
          std::string text;
          if (!AppendQuoted(v->name(), text)) f.unsupported = true;
          f.enum_names.emplace(v->number(), std::move(text));
        }
      }
      const auto index = static_cast<int32_t>(plan->fields.size());
      if (static_cast<size_t>(f.number) < plan->dense.size()) {
        plan->dense[static_cast<size_t>(f.number)] = index;
      } else {
        plan->sparse.emplace(f.number, index);
      }
      plan->fields.push_back(std::move(f));
    }
    return plan;
  }

  std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<MessagePlan>> plans_;  // guarded by mu_
};

Plans& AllPlans() {
  static Plans* plans = new Plans();
  return *plans;
}

// ---- Writing ----

class Writer {
 public:
  Writer(JsonNames names, std::string& out) : key_(static_cast<int>(names)), out_(out) {}

  bool Message(const MessagePlan& plan, std::string_view bytes, int depth) {
    if (depth > kMaxDepth) return false;
    Reader r(bytes);
    out_ += '{';
    bool first = true;
    uint32_t tag = r.Tag();
    uint32_t last_tag = tag + 1;
    const FieldPlan* f = nullptr;
    while (tag != 0) {
      if (tag != last_tag) {
        last_tag = tag;
        f = plan.FindAndVerify(tag);
      }
      if (f == nullptr) {
        if (!r.Skip(tag)) return false;
        tag = r.Tag();
        continue;
      }
      if (f->unsupported) return false;
      if (!first) out_ += ',';
      first = false;
      out_ += f->keys[key_];
      if (f->map) {
        out_ += '{';
        if (!Map(*f, r, tag, depth)) return false;
        out_ += '}';
      } else if (f->repeated) {
        out_ += '[';
        if (!List(*f, r, tag, depth)) return false;
        out_ += ']';
      } else {
        if (!Field(*f, r, depth)) return false;
        tag = r.Tag();
      }
    }
    if (r.failed()) return false;
    out_ += '}';
    return true;
  }

  // The parts the piecewise writer below drives itself.
  friend class Pieces;

 private:
  // The elements of a list; `tag` becomes the tag after it.
  bool List(const FieldPlan& f, Reader& r, uint32_t& tag, int depth) {
    const uint32_t list_tag = tag;
    if (f.packable && (list_tag & 7) == kLengthDelimited) {
      std::string_view packed;
      if (!r.Bytes(packed)) return false;
      Reader p(packed);
      bool first = true;
      while (!p.done()) {
        if (!first) out_ += ',';
        first = false;
        if (!Scalar(f, p)) return false;
      }
      tag = r.Tag();
      return true;
    }
    bool first = true;
    do {
      if (!first) out_ += ',';
      first = false;
      if (!Field(f, r, depth)) return false;
    } while ((tag = r.Tag()) == list_tag);
    return true;
  }

  // The entries of a map; `tag` becomes the tag after it. Each value is written under the key read before
  // it, as the printer writes them; an entry without a value is left out as the printer leaves it out,
  // except one whose values are records: null, for its record is absent (the printer of the parsed record
  // could not tell it from an empty one).
  bool Map(const FieldPlan& f, Reader& r, uint32_t& tag, int depth) {
    const uint32_t list_tag = tag;
    bool first = true;
    do {
      if (!MapEntry(f, r, first, depth)) return false;
    } while ((tag = r.Tag()) == list_tag);
    return true;
  }

  // One entry of a map (its tag read), `first` when no entry was written before it.
  bool MapEntry(const FieldPlan& f, Reader& r, bool& first, int depth) {
    const MessagePlan& entry = *f.message;
    {
      std::string_view bytes;
      if (!r.Bytes(bytes)) return false;
      Reader e(bytes);
      std::string_view key;
      bool had_value = false;
      for (uint32_t t = e.Tag(); t != 0; t = e.Tag()) {
        const FieldPlan* ef = entry.FindAndVerify(t);
        if (ef == nullptr) {
          if (!e.Skip(t)) return false;
          continue;
        }
        if (ef->number == 1) {
          if (!e.Bytes(key)) return false;
        } else if (ef->number == 2) {
          if (ef->unsupported) return false;
          had_value = true;
          if (!first) out_ += ',';
          first = false;
          if (!AppendQuoted(key, out_)) return false;
          out_ += ':';
          if (!Field(*ef, e, depth)) return false;
        } else {
          return false;
        }
      }
      if (e.failed()) return false;
      if (!had_value && f.map_of_records) {
        if (!first) out_ += ',';
        first = false;
        if (!AppendQuoted(key, out_)) return false;
        out_ += ":null";
      }
    }
    return true;
  }

  // One value of a field (its name already written).
  bool Field(const FieldPlan& f, Reader& r, int depth) {
    if (f.type != FieldDescriptor::TYPE_MESSAGE) return Scalar(f, r);
    std::string_view bytes;
    if (!r.Bytes(bytes)) return false;
    const MessagePlan& m = *f.message;
    switch (m.special) {
      case Special::kNone:
        return Message(m, bytes, depth + 1);
      case Special::kTimestamp:
      case Special::kDuration: {
        int64_t seconds = 0;
        int32_t nanos = 0;
        if (!SecondsAndNanos(m, bytes, seconds, nanos)) return false;
        return m.special == Special::kTimestamp ? AppendTimestamp(seconds, nanos, out_)
                                                : AppendDuration(seconds, nanos, out_);
      }
      case Special::kUnsupported:
        return false;
    }
    return false;
  }

  static bool SecondsAndNanos(const MessagePlan& m, std::string_view bytes, int64_t& seconds, int32_t& nanos) {
    Reader r(bytes);
    for (uint32_t tag = r.Tag(); tag != 0; tag = r.Tag()) {
      const FieldPlan* f = m.FindAndVerify(tag);
      if (f == nullptr) {
        if (!r.Skip(tag)) return false;
        continue;
      }
      uint64_t v = 0;
      if (!r.Varint(v)) return false;
      if (f->number == 1) seconds = static_cast<int64_t>(v);
      if (f->number == 2) nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    return !r.failed();
  }

  bool Scalar(const FieldPlan& f, Reader& r) {
    uint64_t v64 = 0;
    uint32_t v32 = 0;
    switch (f.type) {
      case FieldDescriptor::TYPE_BOOL:
        if (!r.Varint(v64)) return false;
        out_ += v64 != 0 ? "true" : "false";
        return true;
      case FieldDescriptor::TYPE_INT32:
        if (!r.Varint(v64)) return false;
        AppendInt(static_cast<int32_t>(static_cast<uint32_t>(v64)), out_);
        return true;
      case FieldDescriptor::TYPE_SINT32:
        if (!r.Varint(v64)) return false;
        v32 = static_cast<uint32_t>(v64);
        AppendInt(static_cast<int32_t>((v32 >> 1) ^ (~(v32 & 1) + 1)), out_);
        return true;
      case FieldDescriptor::TYPE_SFIXED32:
        if (!r.Fixed32(v32)) return false;
        AppendInt(static_cast<int32_t>(v32), out_);
        return true;
      case FieldDescriptor::TYPE_UINT32:
        if (!r.Varint(v64)) return false;
        AppendInt(static_cast<uint32_t>(v64), out_);
        return true;
      case FieldDescriptor::TYPE_FIXED32:
        if (!r.Fixed32(v32)) return false;
        AppendInt(v32, out_);
        return true;
      case FieldDescriptor::TYPE_INT64:
        if (!r.Varint(v64)) return false;
        out_ += '"';
        AppendInt(static_cast<int64_t>(v64), out_);
        out_ += '"';
        return true;
      case FieldDescriptor::TYPE_SINT64:
        if (!r.Varint(v64)) return false;
        out_ += '"';
        AppendInt(static_cast<int64_t>((v64 >> 1) ^ (~(v64 & 1) + 1)), out_);
        out_ += '"';
        return true;
      case FieldDescriptor::TYPE_SFIXED64:
        if (!r.Fixed64(v64)) return false;
        out_ += '"';
        AppendInt(static_cast<int64_t>(v64), out_);
        out_ += '"';
        return true;
      case FieldDescriptor::TYPE_UINT64:
        if (!r.Varint(v64)) return false;
        out_ += '"';
        AppendInt(v64, out_);
        out_ += '"';
        return true;
      case FieldDescriptor::TYPE_FIXED64:
        if (!r.Fixed64(v64)) return false;
        out_ += '"';
        AppendInt(v64, out_);
        out_ += '"';
        return true;
      case FieldDescriptor::TYPE_DOUBLE: {
        if (!r.Fixed64(v64)) return false;
        double d;
        std::memcpy(&d, &v64, 8);
        out_.Wrote(PutDoubleJson(d, out_.Room(kMaxNumberJson)));
        return true;
      }
      case FieldDescriptor::TYPE_FLOAT: {
        if (!r.Fixed32(v32)) return false;
        float fl;
        std::memcpy(&fl, &v32, 4);
        out_.Wrote(PutFloatJson(fl, out_.Room(kMaxNumberJson)));
        return true;
      }
      case FieldDescriptor::TYPE_ENUM: {
        if (!r.Varint(v64)) return false;
        const auto number = static_cast<int32_t>(static_cast<uint32_t>(v64));
        auto it = f.enum_names.find(number);
        if (it != f.enum_names.end()) {
          out_ += it->second;
        } else {
          AppendInt(number, out_);  // an unknown value prints as its number
        }
        return true;
      }
      case FieldDescriptor::TYPE_STRING: {
        std::string_view s;
        if (!r.Bytes(s)) return false;
        return AppendQuoted(s, out_);
      }
      default:
        return false;  // bytes, groups: left to the printer
    }
  }

  const int key_;
  Text out_;
};

// The writer above as a machine that can stop between two values and go on later: the records open at a
// time are a stack of frames instead of the call stack, each with where it stands (among its members, in a
// list, a packed list or a map). A value that is not a record (a number, a string, a time, a map entry) is
// written whole by the writer above. It gives the writer's text byte for byte, and fails where it fails.
class Pieces {
 public:
  Pieces(const MessagePlan* plan, std::string_view encoded) { Open(plan, encoded, 0); }

  // Writes on until `out` reaches `limit` bytes or the text ends.
  WireJsonPieces::Step Run(Writer& w, size_t limit) {
    Text& out = w.out_;
    if (!opened_) {
      opened_ = true;
      if (frames_.back().depth > kMaxDepth) return Fail();
      out += '{';
    }
    while (!frames_.empty()) {
      if (out.size() >= limit) return WireJsonPieces::Step::kMore;
      Frame& fr = frames_.back();
      switch (fr.in) {
        case In::kMembers: {
          if (fr.tag == 0) {
            if (fr.r.failed()) return Fail();
            out += '}';
            frames_.pop_back();
            continue;
          }
          if (fr.tag != fr.last_tag) {
            fr.last_tag = fr.tag;
            fr.f = fr.plan->FindAndVerify(fr.tag);
          }
          if (fr.f == nullptr) {
            if (!fr.r.Skip(fr.tag)) return Fail();
            fr.tag = fr.r.Tag();
            continue;
          }
          const FieldPlan& f = *fr.f;
          if (f.unsupported) return Fail();
          if (!fr.first) out += ',';
          fr.first = false;
          out += f.keys[w.key_];
          fr.list_tag = fr.tag;
          fr.list_first = true;
          if (f.map) {
            out += '{';
            fr.in = In::kMap;
          } else if (f.repeated) {
            out += '[';
            if (f.packable && (fr.tag & 7) == kLengthDelimited) {
              std::string_view packed;
              if (!fr.r.Bytes(packed)) return Fail();
              fr.packed = Reader(packed);
              fr.in = In::kPacked;
            } else {
              fr.in = In::kList;
            }
          } else if (!Value(w, f)) {
            return Fail();
          }
          continue;
        }
        case In::kList:
          if (fr.tag != fr.list_tag) {
            out += ']';
            fr.in = In::kMembers;
            continue;
          }
          if (!fr.list_first) out += ',';
          fr.list_first = false;
          if (!Value(w, *fr.f)) return Fail();
          continue;
        case In::kPacked:
          if (fr.packed.done()) {
            out += ']';
            fr.in = In::kMembers;
            fr.tag = fr.r.Tag();
            continue;
          }
          if (!fr.list_first) out += ',';
          fr.list_first = false;
          if (!w.Scalar(*fr.f, fr.packed)) return Fail();
          continue;
        case In::kMap:
          if (fr.tag != fr.list_tag) {
            out += '}';
            fr.in = In::kMembers;
            continue;
          }
          if (!w.MapEntry(*fr.f, fr.r, fr.list_first, fr.depth)) return Fail();
          fr.tag = fr.r.Tag();
          continue;
      }
    }
    return WireJsonPieces::Step::kDone;
  }

 private:
  enum class In : uint8_t { kMembers, kList, kPacked, kMap };
  struct Frame {
    const MessagePlan* plan = nullptr;
    Reader r;
    int depth = 0;
    In in = In::kMembers;
    uint32_t tag = 0;       // the next tag to take
    uint32_t last_tag = 0;  // the tag `f` was found for
    const FieldPlan* f = nullptr;
    bool first = true;       // no member written yet
    uint32_t list_tag = 0;   // the tag of the list or map being written
    bool list_first = true;  // no element of it written yet
    Reader packed;           // the rest of a packed list
  };

  void Open(const MessagePlan* plan, std::string_view bytes, int depth) {
    Frame& fr = frames_.emplace_back();
    fr.plan = plan;
    fr.r = Reader(bytes);
    fr.depth = depth;
    fr.tag = fr.r.Tag();
    fr.last_tag = fr.tag + 1;
  }

  // One value of the top frame's field `f`, its name written: a record opens a frame of its own, anything else
  // is written whole. The frame's next tag is read after it.
  bool Value(Writer& w, const FieldPlan& f) {
    Frame& fr = frames_.back();
    if (f.type != FieldDescriptor::TYPE_MESSAGE || f.message->special != Special::kNone) {
      if (!w.Field(f, fr.r, fr.depth)) return false;
      fr.tag = fr.r.Tag();
      return true;
    }
    std::string_view bytes;
    if (!fr.r.Bytes(bytes)) return false;
    fr.tag = fr.r.Tag();
    const int depth = fr.depth + 1;
    if (depth > kMaxDepth) return false;
    w.out_ += '{';
    Open(f.message, bytes, depth);  // `fr` is not used after this
    return true;
  }

  WireJsonPieces::Step Fail() {
    frames_.clear();
    return WireJsonPieces::Step::kFailed;
  }

  std::vector<Frame> frames_;
  bool opened_ = false;
};

// Whether the writer takes every field that can occur in a record of `plan`, whatever its values: no field of
// a kind it leaves to the printer, and no record that can hold itself (which can nest deeper than it goes).
bool TakesEveryField(const MessagePlan& plan, std::vector<const MessagePlan*>& open) {
  if (plan.special == Special::kUnsupported) return false;
  if (std::find(open.begin(), open.end(), &plan) != open.end()) return false;
  open.push_back(&plan);
  bool takes = true;
  for (const FieldPlan& f : plan.fields) {
    if (f.unsupported || (f.message != nullptr && !TakesEveryField(*f.message, open))) {
      takes = false;
      break;
    }
  }
  open.pop_back();
  return takes;
}

}  // namespace

struct WireJsonPieces::State {
  JsonNames names;
  bool failed = false;
  std::optional<Pieces> pieces;
};

WireJsonPieces::WireJsonPieces(const Descriptor* type, std::string_view encoded, JsonNames names)
    : state_(std::make_unique<State>()) {
  state_->names = names;
  const MessagePlan* plan = type == nullptr ? nullptr : AllPlans().Get(type);
  std::vector<const MessagePlan*> open;
  if (plan == nullptr || plan->special != Special::kNone || !TakesEveryField(*plan, open)) {
    state_->failed = true;
    return;
  }
  state_->pieces.emplace(plan, encoded);
}

WireJsonPieces::~WireJsonPieces() = default;

WireJsonPieces::Step WireJsonPieces::Next(size_t limit, std::string* out) {
  if (state_->failed) return Step::kFailed;
  if (!state_->pieces) return Step::kDone;
  Step step;
  {
    Writer writer(state_->names, *out);
    step = state_->pieces->Run(writer, out->size() + std::max<size_t>(limit, 1));
  }
  if (step == Step::kFailed) state_->failed = true;
  if (step != Step::kMore) state_->pieces.reset();
  return step;
}

bool WriteWireJson(const Descriptor* type, std::string_view encoded, JsonNames names, std::string* out) {
  if (type == nullptr || out == nullptr) return false;
  // A thread's last few types are found without the shared lock.
  thread_local const Descriptor* last_types[4] = {nullptr, nullptr, nullptr, nullptr};
  thread_local const MessagePlan* last_plans[4] = {nullptr, nullptr, nullptr, nullptr};
  thread_local unsigned next_slot = 0;
  const MessagePlan* plan = nullptr;
  for (int i = 0; i < 4; ++i) {
    if (last_types[i] == type) {
      plan = last_plans[i];
      break;
    }
  }
  if (plan == nullptr) {
    plan = AllPlans().Get(type);
    const unsigned slot = next_slot++ % 4;
    last_types[slot] = type;
    last_plans[slot] = plan;
  }
  if (plan->special != Special::kNone) return false;
  const size_t old = out->size();
  bool written = false;
  {
    Writer writer(names, *out);
    written = writer.Message(*plan, encoded, 0);
  }
  if (!written) out->resize(old);
  return written;
}

}  // namespace yv::json
