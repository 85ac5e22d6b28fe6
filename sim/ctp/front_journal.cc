/*
 * Turns one received frame body into one line of text. JournalLine decodes the frame, writes the
 * time, link, type and request id, then picks the record type that belongs to the message type.
 * AppendRecord decodes that record and walks its field table, so the columns follow the table and
 * not code written per field. Texts and chars pass through AppendEscaped, which keeps spaces and
 * line breaks out of values, so a line can be split at spaces and then at "=".
 */
#include "sim/ctp/front_journal.h"

#include <cstdio>
#include <cstring>

#include "sim/ctp/field_codec.h"
#include "sim/ctp/wire_format.h"

namespace yv::ctp {
namespace {

// A space (0x20) becomes "%20" and "%" itself becomes "%25", so the escaping can be undone. The
// cast to unsigned matters: where char is signed, a byte from 0x80 up would be negative and its
// shift would index before kHex.
void AppendEscaped(std::string* out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < '!' || c > '~' || c == '%' || c == '=') {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xf]);
    } else {
      out->push_back(ch);
    }
  }
}

// Returns false before anything is appended when the record does not decode as R.
template <typename R>
bool AppendRecord(const std::string& encoded, std::string* out) {
  R rec;
  if (!DecodeRecord(encoded, &rec)) return false;
  const char* base = reinterpret_cast<const char*>(&rec);
  for (const FieldDesc& f : FieldsOf<R>()) {
    out->push_back(' ');
    out->append(f.name);
    out->push_back('=');
    const char* p = base + f.offset;
    switch (f.kind) {
      case FieldKind::kText: {
        // The length is bounded by the field size, so a text that fills its array without a
        // terminator does not run into the next field.
        const std::string_view text(p, strnlen(p, f.size));
        const bool secret = std::strcmp(f.name, "Password") == 0 || std::strcmp(f.name, "AuthCode") == 0;
        // An empty secret stays empty, so the journal still shows whether one was sent.
        if (secret && !text.empty()) {
          out->append("***");
        } else {
          AppendEscaped(out, text);
        }
        break;
      }
      case FieldKind::kChar:
        if (*p != '\0') AppendEscaped(out, std::string_view(p, 1));
        break;
      case FieldKind::kInt: {
        int v;
        std::memcpy(&v, p, sizeof v);
        out->append(std::to_string(v));
        break;
      }
      case FieldKind::kDouble: {
        double v;
        std::memcpy(&v, p, sizeof v);
        char buf[32];
        // 17 significant digits bring back the same double when read: 3500.5 prints as is, 0.1 as
        // 0.10000000000000001. The longest result has 24 characters, so the buffer suffices.
        std::snprintf(buf, sizeof buf, "%.17g", v);
        out->append(buf);
        break;
      }
    }
  }
  return true;
}

}  // namespace

std::string JournalLine(uint64_t link, std::string_view body, std::chrono::steady_clock::time_point received) {
  std::optional<Frame> frame = DecodeFrame(body);
  if (!frame || !IsRequest(frame->head.type)) return "";
  std::string out =
      "t=" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(received.time_since_epoch()).count()) +
      " link=" + std::to_string(link) + " type=" + MsgTypeName(frame->head.type) +
      " request_id=" + std::to_string(frame->head.request_id);
  bool ok = true;
  // A request without a record is still journaled, with its head fields alone.
  if (frame->has_record) {
    switch (frame->head.type) {
      case MsgType::kReqAuthenticate:
        ok = AppendRecord<CThostFtdcReqAuthenticateField>(frame->record, &out);
        break;
      case MsgType::kReqUserLogin:
        ok = AppendRecord<CThostFtdcReqUserLoginField>(frame->record, &out);
        break;
      case MsgType::kReqSettlementInfoConfirm:
        ok = AppendRecord<CThostFtdcSettlementInfoConfirmField>(frame->record, &out);
        break;
      case MsgType::kReqOrderInsert:
        ok = AppendRecord<CThostFtdcInputOrderField>(frame->record, &out);
        break;
      case MsgType::kReqOrderAction:
        ok = AppendRecord<CThostFtdcInputOrderActionField>(frame->record, &out);
        break;
      case MsgType::kReqQryOrder:
        ok = AppendRecord<CThostFtdcQryOrderField>(frame->record, &out);
        break;
      case MsgType::kReqQryTrade:
        ok = AppendRecord<CThostFtdcQryTradeField>(frame->record, &out);
        break;
      case MsgType::kReqQryInvestorPosition:
        ok = AppendRecord<CThostFtdcQryInvestorPositionField>(frame->record, &out);
        break;
      case MsgType::kReqQryTradingAccount:
        ok = AppendRecord<CThostFtdcQryTradingAccountField>(frame->record, &out);
        break;
      // A request type without a case above gets a line without record fields; a new request needs
      // its own case to show them.
      default:
        break;
    }
  }
  // The head is already in the text when a record fails to decode, so the whole line is dropped
  // rather than left looking like a request without a record.
  return ok ? out : "";
}

}  // namespace yv::ctp
