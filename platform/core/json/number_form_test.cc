#include "platform/core/json/number_form.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "account.pb.h"
#include "backtest.pb.h"
#include "data.pb.h"
#include "platform/core/json/json_forms.h"

namespace yv::json {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// A float field's text in the REST and event forms; what protobuf's printer writes for it when that differs.
struct FloatCase {
  float value;
  const char* form;
  const char* printer = nullptr;  // null: the same
};
const FloatCase kFloatCases[] = {
    {10.46f, "10.46"},
    {-10.46f, "-10.46"},
    {3138.0f, "3138"},
    {0.1f, "0.1"},
    {1e-7f, "1e-07"},
    {1e-5f, "1e-05"},
    {0.0001f, "0.0001"},
    {3.4e38f, "3.4e+38"},
    {1e6f, "1e+06"},
    {-0.0f, "-0"},
    {1.0f / 3, "0.33333334", "0.333333343"},
    {1234.567f, "1234.567", "1234.56702"},
    {123456.7f, "123456.7", "123456.703"},
    {1234567.0f, "1234567"},
    {16777216.0f, "16777216"},
    {std::numeric_limits<float>::max(), "3.4028235e+38", "3.40282347e+38"},
    {1e-45f, "1e-45", "1.40129846e-45"},
    {std::numeric_limits<float>::quiet_NaN(), "\"NaN\""},
    {kInf, "\"Infinity\""},
    {-kInf, "\"-Infinity\""},
};

std::string LibraryPrinted(const google::protobuf::Message& m, bool schema_names) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = schema_names;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, options).ok());
  return out;
}

TEST(NumberFormTest, AFloatReadsAsItsShortestDecimal) {
  for (const FloatCase& c : kFloatCases) {
    std::string text;
    AppendFloatJson(c.value, text);
    EXPECT_EQ(text, c.form) << c.form;
  }
}

TEST(NumberFormTest, EveryFormWritesFloatFieldsShortest) {
  for (const FloatCase& c : kFloatCases) {
    const std::string form = c.form;
    data::api::Bar bar;
    bar.set_close(c.value);
    bar.set_volume(7);
    EXPECT_EQ(ToRestJson(bar).value(), R"({"close":)" + form + R"(,"volume":"7"})");
    EXPECT_EQ(ToEventJson(bar).value(), R"({"close":)" + form + R"(,"volume":"7"})");
    // Nested, under both forms of names; the library's own text, rewritten.
    ::backtest::api::BacktestRes res;
    res.set_backtest_id("B1");
    res.mutable_progress()->set_progress(c.value);
    EXPECT_EQ(ToRestJson(res).value(), R"({"backtest_id":"B1","progress":{"progress":)" + form + "}}");
    EXPECT_EQ(ToEventJson(res).value(), R"({"backtestId":"B1","progress":{"progress":)" + form + "}}");
    const std::string printer = c.printer != nullptr ? c.printer : c.form;
    const std::string library = LibraryPrinted(res, false);
    ASSERT_EQ(library, R"({"backtestId":"B1","progress":{"progress":)" + printer + "}}");
    EXPECT_EQ(ShortestFloats(res.GetDescriptor(), library), ToEventJson(res).value());
    EXPECT_EQ(ShortestFloats(res.GetDescriptor(), LibraryPrinted(res, true)), ToRestJson(res).value());
  }
}

// The printer's rule for a double: "%.15g" when that reads back as the same value, else "%.17g".
std::string PrinterDouble(double v) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

TEST(NumberFormTest, ADoubleReadsAsThePrintersText) {
  // Values of up to 15 digits, of 16 and 17 (sums and quotients of prices), the ends of the range, zeros,
  // and arbitrary bit patterns.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.1,
                                0.30000000000000004,
                                1.0 / 3,
                                -2.0 / 3,
                                1310289827.148092,
                                123456789012345.6,
                                1234567890123456.7,
                                1e15,
                                1e16,
                                1e17,
                                9007199254740993.0,
                                1e21,
                                1e-5,
                                1.0000000000000002,
                                0.000123456789012345678,
                                std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::epsilon(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  std::mt19937_64 rng(52);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
    values.push_back(static_cast<double>(bits % 100000000) / 100 * 1.0001 - 3e5);
    values.push_back(static_cast<double>(bits % 1000) / 7.0);
  }
  for (double v : values) {
    std::string text;
    AppendDoubleJson(v, text);
    ASSERT_EQ(text, PrinterDouble(v)) << PrinterDouble(v);
  }
}

// Normal doubles from 1e-8 to 1e17 are written from their bits by integer arithmetic; the rest by the
// library's conversions. The sweep holds both roads and the edge between them to the printer's rule: random
// bits over and beyond the range, the neighbours of each power of ten and of the values where the digits
// roll over (9.99...5), integers where doubles stop holding every integer, exact halves, and prices.
TEST(NumberFormTest, EveryDoubleOfASweepReadsAsThePrintersText) {
  std::vector<double> values;
  std::mt19937_64 rng(5217);
  const auto from_bits = [](uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  };
  const auto bits_of = [](double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
  };
  for (int i = 0; i < 150000; ++i) {
    // Any mantissa and sign, binary exponents from 2^-40 to 2^70.
    const uint64_t r = rng();
    const uint64_t exponent = 1023 - 40 + r % 111;
    values.push_back(from_bits((r & 0x800fffffffffffffull) | (exponent << 52)));
  }
  for (int k = -12; k <= 20; ++k) {
    for (const double base : {std::pow(10.0, k), 9.999999999999995 * std::pow(10.0, k - 1),
                              9.99999999999999995 * std::pow(10.0, k - 1), 5 * std::pow(10.0, k)}) {
      for (int delta = -40; delta <= 40; ++delta) {
        values.push_back(from_bits(bits_of(base) + static_cast<uint64_t>(delta)));
        values.push_back(-from_bits(bits_of(base) + static_cast<uint64_t>(delta)));
      }
    }
  }
  for (int64_t n = -2000; n <= 2000; ++n) {
    values.push_back(9007199254740992.0 + static_cast<double>(n) * 2);
    values.push_back(1e15 + static_cast<double>(n));
    values.push_back(1e16 + static_cast<double>(n) * 2);
    values.push_back(1e17 + static_cast<double>(n) * 16);
    values.push_back(static_cast<double>(n) + 0.5);
    values.push_back(static_cast<double>(n) / 1024);
    values.push_back(static_cast<double>(n) * 0.01 + 3150.0);
  }
  for (double v : values) {
    std::string text;
    AppendDoubleJson(v, text);
    ASSERT_EQ(text, PrinterDouble(v)) << PrinterDouble(v);
  }
}

TEST(NumberFormTest, OnlyFloatFieldsAreRewritten) {
  // A double field keeps the printer's text; a string that looks like a number stays a string; other types
  // come back as they were.
  data::api::Instrument inst;
  inst.set_symbol("1.40129846e-45");
  inst.set_pre_close(1.0f / 3);
  inst.set_upper_limit(1.0 / 3);
  const std::string library = LibraryPrinted(inst, true);
  const std::string shortest = ShortestFloats(inst.GetDescriptor(), library);
  EXPECT_NE(shortest.find(R"("symbol":"1.40129846e-45")"), std::string::npos) << shortest;
  EXPECT_NE(shortest.find(R"("pre_close":0.33333334)"), std::string::npos) << shortest;
  EXPECT_NE(shortest.find(R"("upper_limit":0.3333333333333333)"), std::string::npos) << shortest;
  core::api::Order order;
  EXPECT_FALSE(HoldsFloats(order.GetDescriptor()));
  EXPECT_TRUE(HoldsFloats(inst.GetDescriptor()));
  EXPECT_EQ(ShortestFloats(order.GetDescriptor(), R"({"price":0.333333343})"), R"({"price":0.333333343})");
  // Text that is not the record's JSON comes back as it is.
  for (const char* bad : {"", "[1]", R"({"pre_close":)", R"({"pre_close":x})", "0.333333343"}) {
    EXPECT_EQ(ShortestFloats(inst.GetDescriptor(), bad), bad);
  }
}

}  // namespace
}  // namespace yv::json
