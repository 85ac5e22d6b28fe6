// The instruments of the login answer, for order entry and the broker reports: price tick, multiplier
// and margin ratio by symbol, and the exchange of a bare instrument code.
//
// Filled once at start, before any other thread exists, and only read afterwards: reads take no lock.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "data.pb.h"

namespace yv::kestrion {

class InstrumentTable {
 public:
  // Files every instrument of `instruments` by its symbol (a later one of the same symbol replaces an
  // earlier one), and the exchange of each future's and option's code (the symbol split at its first ".";
  // a symbol without "." is both code and exchange).
  void Apply(const data::api::Instruments& instruments);

  // The instrument's price tick; 0 when it has no info; -1 when the symbol is unknown.
  double PriceTick(std::string_view symbol) const;
  // The instrument's multiplier; 1 when the symbol is unknown.
  double Multiplier(std::string_view symbol) const;
  // The instrument's margin ratio; 1 when the symbol is unknown.
  double MarginRatio(std::string_view symbol) const;
  // "EXCHANGE.code" when the code's exchange is filed, else the code unchanged.
  std::string SymbolFromCode(std::string_view code) const;
  // "ExchangeID.InstrumentID", or SymbolFromCode(InstrumentID) when the exchange is empty.
  std::string SymbolFromCtp(std::string_view exchange_id, std::string_view instrument_id) const;

  size_t size() const { return instruments_.size(); }

 private:
  const data::api::Instrument* Find(std::string_view symbol) const;

  std::unordered_map<std::string, data::api::Instrument> instruments_;
  std::unordered_map<std::string, std::string> exchange_of_code_;
};

}  // namespace yv::kestrion
