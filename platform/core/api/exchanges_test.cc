/*
 * Pins the exchange list with its order, then runs each symbol through the split and feeds the
 * result to the validity check, as a caller would. The split does not judge the code: "NYSE.IBM"
 * still yields "NYSE", and only the second step refuses it.
 */
#include "platform/core/api/exchanges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::api {
namespace {

TEST(ExchangesTest, ValidExchangesInOrder) {
  const auto codes = ValidExchanges();
  EXPECT_EQ(std::vector<std::string_view>(codes.begin(), codes.end()),
            (std::vector<std::string_view>{"SHSE", "SZSE", "CFFEX", "SHFE", "DCE", "CZCE", "INE"}));
}

TEST(ExchangesTest, SymbolExchangeAndTest) {
  struct Case {
    std::string_view symbol;
    std::string_view exchange;
    bool valid;
  };
  // The last case gives explicit lengths because a view built from a bare literal would stop at
  // the NUL; the split keeps that byte, making five bytes that differ from "SHSE".
  const Case cases[] = {
      {"SHSE.600000", "SHSE", true},
      {"SZSE.000001", "SZSE", true},
      {"CFFEX.IF2401", "CFFEX", true},
      {"SHFE.", "SHFE", true},  // two parts, the second empty
      {"DCE.m2405", "DCE", true},
      {"CZCE.SR405", "CZCE", true},
      {"INE.sc2405", "INE", true},
      {"shse.600000", "shse", false},
      {"NYSE.IBM", "NYSE", false},
      {"SHSE", "", false},
      {"SHSE.600000.X", "", false},
      {".600000", "", false},
      {"", "", false},
      {"SHSE .600000", "SHSE ", false},
      {std::string_view("SHSE\0.1", 7), std::string_view("SHSE\0", 5), false},
  };
  for (const Case& c : cases) {
    const std::string_view exchange = SymbolExchange(c.symbol);
    EXPECT_EQ(exchange, c.exchange) << "symbol " << c.symbol;
    EXPECT_EQ(IsValidExchange(exchange), c.valid) << "symbol " << c.symbol;
  }
}

}  // namespace
}  // namespace core::api
