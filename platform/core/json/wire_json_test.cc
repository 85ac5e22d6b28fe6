// The wire writer against protobuf's printer, byte for byte but for float fields (their shortest form, as
// number_form.h rewrites the printer's text): every record type of the schema filled at random
// (the event records among them, which must never need the printer), every code point in strings, the
// number forms, times, and wire forms this process never writes but a peer might.
#include "platform/core/json/wire_json.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "account.pb.h"
#include "backtest.pb.h"
#include "backtest.service.pb.h"
#include "common.pb.h"
#include "discovery.service.pb.h"
#include "performance.pb.h"
#include "platform/core/json/json_forms.h"
#include "platform/core/json/number_form.h"
#include "risk.pb.h"
#include "rtconf.pb.h"
#include "strategy.pb.h"
#include "strategy.service.pb.h"

namespace yv::json {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The printer with the options of both forms, float fields in their shortest form.
std::string Printed(const Message& m, JsonNames names, bool* ok) {
  // Only the naming option changes between the two forms. The others stay at the library's
  // defaults, which leave out zero values and print compactly, as the wire writer does.
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = names == JsonNames::kSchema;
  std::string out;
  *ok = google::protobuf::util::MessageToJsonString(m, &out, options).ok();
  return ShortestFloats(m.GetDescriptor(), out);
}

// The printer on raw wire bytes (for wire forms a record in memory cannot produce).
std::string PrintedFromWire(const Descriptor* d, const std::string& bytes, bool* ok) {
  // Made once and kept for the life of the process, since building a resolver per call would slow
  // the tests. The URL prefix given here has to match the one put before the type name in the call
  // below, or the type is not found.
  static google::protobuf::util::TypeResolver* resolver =
      google::protobuf::util::NewTypeResolverForDescriptorPool("type.googleapis.com", DescriptorPool::generated_pool());
  std::string out;
  *ok = google::protobuf::util::BinaryToJsonString(resolver, "type.googleapis.com/" + d->full_name(), bytes, &out,
                                                   google::protobuf::util::JsonPrintOptions())
            .ok();
  return ShortestFloats(d, out);
}

// WriteWireJson, checked against the piecewise writer at several piece sizes: the same text, or a failure
// where it answers false; or (`in_pieces` false) a failure in the first piece, for a type that can hold what
// the writer leaves to the printer.
bool Written(const Descriptor* type, const std::string& bytes, JsonNames names, std::string* out,
             bool* in_pieces = nullptr) {
  // WriteWireJson appends, so the text already in `out` is kept aside. The pieces start from an
  // empty string and are compared with this prefix put before them.
  const std::string before = *out;
  const bool whole = WriteWireJson(type, bytes, names, out);
  bool pieced = true;
  // A limit of 1 stops at the first end of a value it can, 7 lets pieces end after several short
  // values, and 4096 lets a small record come out whole in the first call.
  for (size_t limit : {size_t{1}, size_t{7}, size_t{4096}}) {
    WireJsonPieces pieces(type, bytes, names);
    std::string text;
    WireJsonPieces::Step step = WireJsonPieces::Step::kMore;
    size_t calls = 0;
    while (step == WireJsonPieces::Step::kMore) {
      const size_t size = text.size();
      step = pieces.Next(limit, &text);
      ++calls;
      // The promise of Next: while the text goes on, a piece holds at least `limit` bytes. A
      // shorter piece is allowed only when the text ends or fails.
      if (step == WireJsonPieces::Step::kMore) EXPECT_GE(text.size(), size + limit);
    }
    // This extra call comes before the text is compared below, so bytes written after the end
    // would show up there as a difference. It is not counted in `calls`.
    EXPECT_EQ(pieces.Next(limit, &text), step);  // it stays where it ended
    if (!whole) {
      EXPECT_EQ(step, WireJsonPieces::Step::kFailed) << type->full_name() << " in pieces of " << limit;
    } else if (step == WireJsonPieces::Step::kFailed) {
      // The whole writer judges the record and the piecewise writer judges the type. A type that
      // could hold bytes, say, fails in pieces even when this record holds none, but it has to do
      // so in the first call, before a caller has sent anything.
      EXPECT_EQ(calls, 1u) << type->full_name() << " in pieces of " << limit;
      pieced = false;
    } else {
      EXPECT_EQ(before + text, *out) << type->full_name() << " in pieces of " << limit;
      // Anything longer than {} holds at least one member, so with a limit of 1 the closing brace
      // has to come in a later piece. This catches a writer that ignores the limit and gives the
      // whole text at once.
      if (limit == 1 && text.size() > 2) EXPECT_GT(calls, 1u);
    }
  }
  // True only if the whole writer took the record and no piece size failed, so a caller that asks
  // for pieces needs just this one flag.
  if (in_pieces != nullptr) *in_pieces = whole && pieced;
  return whole;
}

// Compares both forms; answers whether the wire writer took the record.
bool Same(const Message& m) {
  // Encoded once, so both name forms are checked against the same bytes; map entries could
  // otherwise come out in a different order. The starting text "kept" shows that the writer
  // appends on success and leaves `out` alone on refusal.
  const std::string bytes = m.SerializeAsString();
  bool fast_any = false;
  for (JsonNames names : {JsonNames::kLowerCamel, JsonNames::kSchema}) {
    std::string ours = "kept";
    const bool fast = Written(m.GetDescriptor(), bytes, names, &ours);
    bool ok = false;
    const std::string theirs = Printed(m, names, &ok);
    // A refusal is not an error here, because random records may hold what the writer leaves to
    // the printer. Tests that need the writer to take the record check the answer of this
    // function.
    if (fast) {
      EXPECT_TRUE(ok) << m.GetDescriptor()->full_name();
      EXPECT_EQ(ours, "kept" + theirs) << m.GetDescriptor()->full_name() << "\n" << m.DebugString();
      fast_any = true;
    } else {
      EXPECT_EQ(ours, "kept");  // untouched when left to the printer
    }
  }
  return fast_any;
}

// The order matters: Fill draws map keys from the first eight entries, so a new string put among
// them changes which keys are tried. Every entry has to be valid UTF-8, or the writer refuses the
// record. The text with a zero byte is given its length, as a plain literal would end at that
// byte.
const std::vector<std::string>& Strings() {
  static const std::vector<std::string> strings = {
      "",
      "a",
      "order-1",
      "SHFE.rb2405",
      "with \"quotes\" and \\ back",
      "<script>&amp;</script>",
      "tab\tnew\nline\r",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "中文 委托 成交",
      "emoji 😀 and 𝄞",
      "\xc2\x80\xc2\x9f\xc2\xa0\xc2\xad",
      "\xe2\x80\x8b\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf",
      "\xd8\x80\xdb\x9d\xdc\x8f",
      "ünïcödé",
      "'single'",
      "/slash/",
  };
  return strings;
}

// Two thirds of the calls take a value from the pool of edge cases. The rest are split between
// decimals, such as 1234567 / 10^2 = 12345.67, and raw bit patterns.
double PickDouble(std::mt19937_64& rng) {
  static const double pool[] = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                0.2,
                                0.30000000000000004,
                                1.0 / 3,
                                2.0 / 3,
                                3650.5,
                                146000.0,
                                1e15,
                                1e16,
                                1e21,
                                1e22,
                                1e-5,
                                1e-4,
                                1.5e-7,
                                123456789012345678.0,
                                std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::epsilon(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                99999999999999.99,
                                1234567.000001};
  if (rng() % 3 == 0) {
    // Prices and amounts with a few decimals, and arbitrary bit patterns.
    if (rng() % 2) return static_cast<double>(rng() % 10000000) / std::pow(10.0, static_cast<double>(rng() % 7));
    uint64_t bits = rng();
    double d;
    // Copying the bits reaches values that arithmetic seldom gives, such as subnormals and NaNs
    // with odd payloads, without breaking the aliasing rules.
    std::memcpy(&d, &bits, 8);
    return d;
  }
  return pool[rng() % (sizeof pool / sizeof pool[0])];
}

float PickFloat(std::mt19937_64& rng) {
  if (rng() % 3 == 0) {
    uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // 16777217 is 2^24 + 1, which a float cannot hold, so it is stored as 16777216. It tries the end
  // of the range in which each whole number has its own float.
  static const float pool[] = {0.0f,
                               -0.0f,
                               0.1f,
                               1.0f / 3,
                               3650.5f,
                               1e6f,
                               1e7f,
                               1e-5f,
                               16777217.0f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity()};
  return pool[rng() % (sizeof pool / sizeof pool[0])];
}

// Zero is drawn on purpose, because a singular zero is left out of the text while a zero in a list
// is written. For unsigned types min() is zero too, so they draw it in about two fifths of the
// calls. The default case keeps the low bits of the random word.
template <typename T>
T PickInt(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return 0;
    case 1:
      return std::numeric_limits<T>::min();
    case 2:
      return std::numeric_limits<T>::max();
    case 3:
      return static_cast<T>(rng() % 100);
    default:
      return static_cast<T>(rng());
  }
}

// Declared ahead because SetOne fills nested records through Fill, and Fill sets its fields
// through SetOne.
void Fill(Message* m, std::mt19937_64& rng, int depth);

void FillTime(Message* m, std::mt19937_64& rng) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  static const int32_t nanos[] = {0, 500000000, 123000000, 123456000, 123456789, 1, 999999999};
  const bool duration = d->full_name() == "google.protobuf.Duration";
  // Durations fall between -1000000 and 999999 seconds; timestamps start at -100000000, so some
  // lie before 1970, where day and second have to be rounded downwards.
  int64_t seconds = duration ? static_cast<int64_t>(rng() % 2000000) - 1000000
                             : static_cast<int64_t>(rng() % 4000000000ULL) - 100000000;
  // The next two lines pick the ends of the allowed ranges: 315576000000 seconds either way for a
  // Duration, and the first second of year 1 to the last second of year 9999 for a Timestamp.
  if (rng() % 10 == 0) seconds = duration ? 315576000000 : 253402300799;
  if (rng() % 10 == 0) seconds = duration ? -315576000000 : -62135596800;
  int32_t n = nanos[rng() % 7];
  // The nanos of a Duration have to carry the sign of its seconds, so -5 s and 500000000 becomes
  // -5.5 s. A Timestamp's nanos count forward even before 1970 and stay positive.
  if (duration && seconds < 0) n = -n;
  if (rng() % 15 == 0) seconds += duration ? 1 : 1000000000000LL;  // out of range: left to the printer
  // Both types number seconds as 1 and nanos as 2, so looking the fields up by number lets one
  // function fill either.
  r->SetInt64(m, d->FindFieldByNumber(1), seconds);
  r->SetInt32(m, d->FindFieldByNumber(2), n);
}

// Sets one value: appended when the field is repeated, overwritten when it is singular. The
// accessor has to match both the C++ type and the repeated flag, since reflection aborts on a
// mismatch.
void SetOne(Message* m, const FieldDescriptor* f, std::mt19937_64& rng, int depth) {
  const Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      rep ? r->AddInt32(m, f, PickInt<int32_t>(rng)) : r->SetInt32(m, f, PickInt<int32_t>(rng));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      rep ? r->AddInt64(m, f, PickInt<int64_t>(rng)) : r->SetInt64(m, f, PickInt<int64_t>(rng));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      rep ? r->AddUInt32(m, f, PickInt<uint32_t>(rng)) : r->SetUInt32(m, f, PickInt<uint32_t>(rng));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      rep ? r->AddUInt64(m, f, PickInt<uint64_t>(rng)) : r->SetUInt64(m, f, PickInt<uint64_t>(rng));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      rep ? r->AddDouble(m, f, PickDouble(rng)) : r->SetDouble(m, f, PickDouble(rng));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      rep ? r->AddFloat(m, f, PickFloat(rng)) : r->SetFloat(m, f, PickFloat(rng));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      rep ? r->AddBool(m, f, rng() % 2) : r->SetBool(m, f, rng() % 2);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = f->enum_type();
      // Mostly declared values, sometimes a number the schema does not know.
      const int value = rng() % 4 == 0 ? static_cast<int>(rng() % 1000) - 10
                                       : e->value(static_cast<int>(rng() % e->value_count()))->number();
      // The value accessors take a plain number, so numbers the schema does not declare (-10 to
      // 989 here) can be stored. That tests the text for an enumeration value without a name.
      rep ? r->AddEnumValue(m, f, value) : r->SetEnumValue(m, f, value);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = Strings()[rng() % Strings().size()];
      if (f->type() == FieldDescriptor::TYPE_BYTES) s = "\xff\x00 bytes";
      rep ? r->AddString(m, f, s) : r->SetString(m, f, s);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // Taking the mutable record marks the field as present even if nothing is put in it, so a
      // record at the depth limit is still written as an empty one.
      Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      const std::string& name = sub->GetDescriptor()->full_name();
      if (name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration") {
        FillTime(sub, rng);
      } else if (depth < 4) {
        // The depth limit ends the recursion for types that hold themselves. From a top record at
        // depth 0, four nested levels are filled and a fifth is left empty, far below the nesting
        // of 64 at which the writer gives up.
        Fill(sub, rng, depth + 1);
      }
      break;
    }
  }
}

void Fill(Message* m, std::mt19937_64& rng, int depth) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (rng() % 4 == 0) continue;  // left unset
    // Has to come before the repeated case, because a map field also answers true to is_repeated
    // and would then be filled as a plain list of entries.
    if (f->is_map()) {
      const int n = static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) {
        Message* entry = r->AddMessage(m, f);
        const FieldDescriptor* key = f->message_type()->map_key();
        // The index at the end keeps the string keys of one map apart: "a" gives "a1" for k = 1
        // and "a2" for k = 2. The first key is sometimes empty, since an empty key still has to be
        // written.
        if (key->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          entry->GetReflection()->SetString(entry, key,
                                            k == 0 && rng() % 3 == 0 ? "" : Strings()[rng() % 8] + std::to_string(k));
        } else {
          SetOne(entry, key, rng, depth);
        }
        SetOne(entry, f->message_type()->map_value(), rng, depth);
      }
    } else if (f->is_repeated()) {
      const int n = static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) SetOne(m, f, rng, depth);
    } else {
      SetOne(m, f, rng, depth);
    }
  }
}

// Every record type of the schema files, nested types included (map entries are not records).
std::vector<const Descriptor*> SchemaTypes() {
  std::vector<const Descriptor*> types;
  DIR* dir = opendir(YV_PROTO_DIR);
  // An empty list is the only sign that the folder could not be opened; callers need to check for
  // it, or their loops pass without testing anything.
  if (dir == nullptr) return types;
  std::vector<std::string> files;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name.size() > 6 && name.substr(name.size() - 6) == ".proto") files.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order. The tests draw from a seeded generator, so the order of the
  // types decides which values each one gets, and sorting makes a failure repeatable.
  std::sort(files.begin(), files.end());
  // A std::function rather than a plain lambda, so that it can call itself for nested types.
  std::function<void(const Descriptor*)> add = [&](const Descriptor* d) {
    if (d->options().map_entry()) return;
    types.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i));
  };
  for (const std::string& f : files) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(f);
    // The generated pool knows only the files linked into this test, so a schema file on disk that
    // is not linked in is passed over.
    if (file == nullptr) continue;
    for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
  }
  return types;
}

TEST(WireJsonTest, EveryRecordTypeOfTheSchemaPrintsAsTheLibraryPrintsIt) {
  google::protobuf::DynamicMessageFactory factory;
  const std::vector<const Descriptor*> types = SchemaTypes();
  // Guards against a wrong folder or missing schema files, which would leave the loop below with
  // little or nothing to compare.
  ASSERT_GT(types.size(), 100u);
  std::mt19937_64 rng(20240601);
  size_t fast = 0, total = 0;
  for (const Descriptor* d : types) {
    const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    for (int i = 0; i < 25; ++i) {
      std::unique_ptr<Message> m(prototype->New());
      // The first round leaves the record empty, to check the text of a record without any
      // members.
      if (i > 0) Fill(m.get(), rng, 0);
      fast += Same(*m) ? 1 : 0;
      ++total;
    }
  }
  // Most records never need the printer (those that do hold a Struct, an Any, bytes or a time out of range).
  EXPECT_GT(fast, total * 8 / 10) << fast << " of " << total;
}

// The answers that can be large go in pieces: a stored backtest result read back whole, a list of orders.
TEST(WireJsonTest, LargeAnswersAreWrittenInPieces) {
  std::mt19937_64 rng(11);
  for (const Descriptor* d : {::backtest::api::GetResultsRsp::descriptor(), core::api::Orders::descriptor()}) {
    for (int i = 0; i < 50; ++i) {
      std::unique_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
      Fill(m.get(), rng, 0);
      bool ok = false;
      // The text is thrown away; only `ok` counts. It tells whether the random times lie in the
      // range the printer accepts, and records outside it are skipped because the writer refuses
      // them as well.
      Printed(*m, JsonNames::kSchema, &ok);
      if (!ok) continue;  // times out of the printer's range
      std::string ours;
      bool in_pieces = false;
      EXPECT_TRUE(Written(d, m->SerializeAsString(), JsonNames::kSchema, &ours, &in_pieces)) << d->full_name();
      // Stronger than the line above: no piece size may fail, so these types must not be able to
      // hold anything the writer leaves to the printer. Adding such a field to either type breaks
      // this test.
      EXPECT_TRUE(in_pieces) << d->full_name();
    }
  }
}

TEST(WireJsonTest, EventRecordsNeverNeedTheLibrary) {
  // The fifteen records the event publisher publishes.
  const std::vector<const Descriptor*> events = {
      core::api::Order::descriptor(),
      core::api::AlgoOrder::descriptor(),
      core::api::ExecRpt::descriptor(),
      core::api::AccountStatus::descriptor(),
      core::api::Cash::descriptor(),
      core::api::Position::descriptor(),
      ::performance::api::Indicator::descriptor(),
      ::risk::api::RiskLog::descriptor(),
      ::strategy::api::StrategyStatus::descriptor(),
      core::api::Log::descriptor(),
      ::rtconf::api::Symbols::descriptor(),
      ::rtconf::api::Parameters::descriptor(),
      ::strategy::api::SetAccountsReq::descriptor(),
      ::strategy::api::StopCommand::descriptor(),
      ::backtest::api::BacktestRes::descriptor(),
  };
  std::mt19937_64 rng(7);
  for (const Descriptor* d : events) {
    for (int i = 0; i < 200; ++i) {
      std::unique_ptr<Message> m(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
      Fill(m.get(), rng, 0);
      // Times inside the printer's range.
      std::string bytes = m->SerializeAsString();
      bool ok = false;
      Printed(*m, JsonNames::kLowerCamel, &ok);
      // The printer decides which records count: if it can print the record, the wire writer has
      // to take it too.
      if (!ok) continue;
      std::string ours;
      EXPECT_TRUE(Written(d, bytes, JsonNames::kLowerCamel, &ours)) << d->full_name() << "\n" << m->DebugString();
    }
  }
}

TEST(WireJsonTest, EveryCodePointIsEscapedAsTheLibraryEscapesIt) {
  core::api::Orders orders;  // a text field (in the order) and a map (keys are escaped too)
  // Each round puts 1024 code points into one string, so 1088 rounds cover the range up to
  // U+10FFFF, and a failure names the block by its first code point.
  for (uint32_t start = 0; start < 0x110000; start += 0x400) {
    std::string s;
    for (uint32_t cp = start; cp < start + 0x400; ++cp) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // Encoded by hand, by the number of bytes needed. Two bytes: U+00E9 gives 0xc0 | 3 = 0xc3
        // and 0x80 | 0x29 = 0xa9.
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    // The surrogates U+D800 to U+DFFF fill exactly two blocks, which come out empty as UTF-8 has
    // no form for them.
    if (s.empty()) continue;
    orders.clear_data();
    orders.add_data()->set_symbol(s);
    (*orders.mutable_properties())[s] = s;
    ASSERT_TRUE(Same(orders)) << std::hex << start;
    // The list is cleared before each round and the map after it, so a record holds one order and
    // one entry and a failure points at a single block.
    orders.mutable_properties()->clear();
  }
}

TEST(WireJsonTest, InvalidUtf8IsLeftToTheLibrary) {
  // In order: a byte that never occurs in UTF-8, an overlong zero, the surrogate U+D800, a
  // sequence cut short, a stray continuation byte, and a lead byte beyond U+10FFFF.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "ok\x80", "\xf5\x80\x80\x80"}) {
    core::api::Order order;
    order.set_symbol(bad);
    std::string ours;
    EXPECT_FALSE(Written(order.GetDescriptor(), order.SerializeAsString(), JsonNames::kLowerCamel, &ours));
    // The JSON forms still answer what the library answers.
    bool ok = false;
    const std::string theirs = Printed(order, JsonNames::kLowerCamel, &ok);
    Result<std::string> form = ToEventJson(order);
    // The event form may succeed or fail, but it has to do as the printer does; the texts are
    // compared only when both succeed.
    EXPECT_EQ(form.ok(), ok);
    if (ok && form.ok()) {
      EXPECT_EQ(*form, theirs);
    }
  }
}

TEST(WireJsonTest, NumberAndTimeForms) {
  core::api::Order order;
  const double doubles[] = {0.1,
                            1e15,
                            1e16,
                            123456789012345.6,
                            1e21,
                            5e-324,
                            1e-4,
                            1e-5,
                            -0.0,
                            1.7976931348623157e308,
                            2.5,
                            100,
                            0.30000000000000004,
                            4.35,
                            0.000123456789012345678};
  for (double v : doubles) {
    order.set_price(v);
    EXPECT_TRUE(Same(order)) << v;
  }
  core::api::Order times;
  // Besides the epoch and the edges of a day, these take in the ends of the Timestamp range and
  // the starts of 1900 and 2100, years divisible by four that are not leap years.
  const int64_t seconds[] = {
      0, -1, 1, 86399, 86400, 951782400 /* 2000-02-29 */, -62135596800, 253402300799, 4102444800, -2208988800};
  for (int64_t s : seconds) {
    // The fraction is written with 0, 3, 6 or 9 digits, whichever is the fewest that lose nothing:
    // 120000000 gives .120, 1000 gives .000001 and 1 gives .000000001.
    for (int32_t n : {0, 1, 1000, 1000000, 999999999, 120000000}) {
      times.mutable_created_at()->set_seconds(s);
      times.mutable_created_at()->set_nanos(n);
      EXPECT_TRUE(Same(times)) << s << "." << n;
    }
  }
}

// Wire forms that a record in memory never has, but an encoding from elsewhere may: fields out of number
// order, unknown fields, a wrong wire type, a list not packed, two packed chunks, a map entry without its
// value or with its key after it, a repeated singular field.
TEST(WireJsonTest, WireFormsFromElsewhere) {
  // Builds a tag of one byte, which holds field numbers up to 15: (15 << 3) | 2 = 122. A larger
  // number would need a second byte. The length in `str` is one byte as well, so its values have
  // to stay below 128 bytes.
  auto tag = [](int number, int wire) { return std::string(1, static_cast<char>((number << 3) | wire)); };
  auto str = [&](int number, const std::string& v) { return tag(number, 2) + static_cast<char>(v.size()) + v; };
  const Descriptor* order = core::api::Order::descriptor();
  const Descriptor* orders = core::api::Orders::descriptor();
  const FieldDescriptor* symbol = order->FindFieldByName("symbol");
  const FieldDescriptor* account = order->FindFieldByName("account_id");
  const FieldDescriptor* properties = orders->FindFieldByName("properties");
  const FieldDescriptor* data = orders->FindFieldByName("data");
  ASSERT_TRUE(symbol && account && properties && data);
  ASSERT_LT(symbol->number(), 15);
  ASSERT_LT(account->number(), 15);
  const std::string entry_kv = str(1, "k") + str(2, "v");
  const std::string entry_vk = str(2, "v") + str(1, "k");
  const std::string entry_k = str(1, "k");
  const std::string one = str(symbol->number(), "s");
  const struct {
    const Descriptor* type;
    std::string bytes;
  } cases[] = {
      {order, str(symbol->number(), "s") + str(account->number(), "a")},
      {order, str(account->number(), "a") + str(symbol->number(), "s") + str(account->number(), "again")},
      {order, str(symbol->number(), "s") + tag(15, 0) + "\x05" + str(14, "unknown")},
      {order, tag(symbol->number(), 0) + "\x01" + str(account->number(), "a")},
      {orders, str(properties->number(), entry_kv) + str(properties->number(), entry_vk) +
                   str(properties->number(), entry_k) + str(properties->number(), "")},
      {orders, str(properties->number(), entry_kv) + str(data->number(), one) + str(properties->number(), entry_vk)},
      {orders, str(data->number(), one) + str(data->number(), "") + str(properties->number(), entry_kv) +
                   str(data->number(), one)},
  };
  for (const auto& c : cases) {
    bool ok = false;
    // The printer gets the raw bytes here. Parsing them into a record and encoding it again would
    // put the fields in order and lose the very forms being tested.
    const std::string theirs = PrintedFromWire(c.type, c.bytes, &ok);
    std::string ours;
    const bool fast = Written(c.type, c.bytes, JsonNames::kLowerCamel, &ours);
    ASSERT_EQ(fast, ok) << theirs;
    if (fast) {
      EXPECT_EQ(ours, theirs);
    }
  }
  // Lists: packed, not packed, two packed chunks.
  const Descriptor* rule = nullptr;
  // The first list of int32 in the sorted schema serves as the sample, whichever type holds it.
  // Its number has to be below 16 to fit the one-byte tag.
  const FieldDescriptor* list = nullptr;
  for (const Descriptor* d : SchemaTypes()) {
    for (int i = 0; i < d->field_count() && list == nullptr; ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->is_repeated() && f->type() == FieldDescriptor::TYPE_INT32 && f->number() < 16) {
        rule = d;
        list = f;
      }
    }
    if (list != nullptr) break;
  }
  ASSERT_NE(list, nullptr);
  // A packed list has one tag, the length 3, then 1, 2 and 127 as one byte each. The loose form
  // repeats the tag before every element. A reader has to accept both, whichever the schema
  // declares.
  const std::string packed = tag(list->number(), 2) + "\x03\x01\x02\x7f";
  const std::string loose = tag(list->number(), 0) + "\x01" + tag(list->number(), 0) + "\x02";
  for (const std::string& bytes : {packed, loose, packed + packed, loose + packed}) {
    bool ok = false;
    const std::string theirs = PrintedFromWire(rule, bytes, &ok);
    std::string ours;
    ASSERT_TRUE(ok);
    ASSERT_TRUE(Written(rule, bytes, JsonNames::kLowerCamel, &ours));
    EXPECT_EQ(ours, theirs);
  }
  // Bytes that do not decode are refused, not half printed.
  std::string ours = "x";
  EXPECT_FALSE(
      Written(order, str(symbol->number(), "s") + tag(symbol->number(), 2) + "\x7f", JsonNames::kLowerCamel, &ours));
  // The first symbol is whole and the second claims 127 bytes where none follow, so the error
  // comes after a member that could already have been written. `out` still has to hold just the
  // starting text.
  EXPECT_EQ(ours, "x");
}

// An entry of a map of records without its value record is absent, not empty: written as null (under the
// last key it holds), where an entry whose record is empty is written as {}; the printer of the parsed
// record writes {} for both.
TEST(WireJsonTest, AMapEntryWithoutItsRecordIsNull) {
  auto field = [](int number, const std::string& v) {
    return std::string(1, static_cast<char>((number << 3) | 2)) + static_cast<char>(v.size()) + v;
  };
  const std::string name = field(1, "x");  // Service.name
  // Field 1 outside is the map; inside an entry, 1 is the key and 2 the record. The first entry is
  // the bytes 0a 04 0a 02 followed by "ab", with no field 2 at all, while the second has a field 2
  // of length zero.
  const std::string bytes = field(1, field(1, "ab")) + field(1, field(1, "cd") + field(2, "")) +
                            field(1, field(1, "ef") + field(2, name)) + field(1, field(1, "no") + field(1, "gh"));
  std::string ours;
  ASSERT_TRUE(Written(::discovery::api::Services::descriptor(), bytes, JsonNames::kSchema, &ours));
  EXPECT_EQ(ours, R"({"data":{"ab":null,"cd":{},"ef":{"name":"x"},"gh":null}})");
  ::discovery::api::Services parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  Result<std::string> rest = ToRestJson(parsed, bytes);
  ASSERT_TRUE(rest.ok());
  // The parsed record can no longer tell "ab" from "cd", so a text made from it would show {} for
  // both. Equal texts mean that ToRestJson kept to the bytes it was given.
  EXPECT_EQ(*rest, ours);
}

}  // namespace
}  // namespace yv::json
