// The records a remote trade gateway pushes on its MQTT server for one account, under topics ending in
// "/status", "/cash", "/position", "/order", "/execrpt" or "/algoOrder" (compared in that order, byte for
// byte), each payload one record in the protobuf wire format. DecodePush turns one message into the record
// to hand over: account_id replaced by the channel's own, updated_at set to the handling time for cash,
// positions, orders and algorithmic orders. Pure function, thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_REMOTE_PUSH_H_
#define YV_PLATFORM_TRADEGW_SERV_REMOTE_PUSH_H_

#include <string>
#include <optional>
#include <string_view>
#include <variant>

#include <google/protobuf/timestamp.pb.h>

#include "account.pb.h"

namespace yv::tradegw {

enum class PushKind { kStatus, kCash, kPosition, kOrder, kExecRpt, kAlgoOrder };

struct DecodedPush {
  PushKind kind = PushKind::kStatus;
  std::variant<core::api::AccountStatus, core::api::Cash, core::api::Position, core::api::Order,
               core::api::ExecRpt, core::api::AlgoOrder>
      record;
};

struct PushError {
  // True: no suffix matched (the message is "unknown"); false: the payload did not decode.
  bool unknown_topic = false;
  std::string text;
};

// The kind of a topic, or none.
std::optional<PushKind> PushKindOf(std::string_view topic);

// Decodes one message. Unknown fields of the payload are dropped.
std::variant<DecodedPush, PushError> DecodePush(std::string_view topic, std::string_view payload,
                                                std::string_view account_id, const google::protobuf::Timestamp& now);

// The debug record name of a kind ("Received Cash", ...) and its field ("Cash", ...).
std::string_view PushRecordName(PushKind kind);
std::string_view PushFieldName(PushKind kind);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_REMOTE_PUSH_H_
