// Conversion between UTF-8 and GBK, the encoding of the trader API's texts. Thread-safe (a converter is
// opened per call).
#ifndef YV_SIM_CTP_GBK_TEXT_H_
#define YV_SIM_CTP_GBK_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace yv::ctp {

// The GBK bytes of a UTF-8 text; nullopt when the text is not valid UTF-8 or has a character GBK lacks.
std::optional<std::string> Utf8ToGbk(std::string_view utf8);

// The UTF-8 text of GBK bytes; nullopt when the bytes are not valid GBK.
std::optional<std::string> GbkToUtf8(std::string_view gbk);

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_GBK_TEXT_H_
