/*
 * Turns one message, a topic and its raw bytes, into a typed protobuf record or an error. The
 * topic's ending selects a kind, the kind selects the message type to parse, and the parsed record
 * then gets the caller's account id and, for some kinds, the caller's time. The two name functions
 * derive their debug labels from the same kind. Nothing is kept between calls.
 */
#include "platform/tradegw/serv/remote_push.h"

#include <array>
#include <optional>
#include <utility>

namespace yv::tradegw {

namespace {

struct Suffix {
  std::string_view text;
  PushKind kind;
};

// No entry is the ending of another, so the order does not affect the result: "x/algoOrder" misses
// "/order" because of both the slash and the capital O.
constexpr std::array<Suffix, 6> kSuffixes{{{"/status", PushKind::kStatus},
                                           {"/cash", PushKind::kCash},
                                           {"/position", PushKind::kPosition},
                                           {"/order", PushKind::kOrder},
                                           {"/execrpt", PushKind::kExecRpt},
                                           {"/algoOrder", PushKind::kAlgoOrder}}};

// A null now leaves the update time as the sender wrote it. The account id is replaced in every
// case.
template <typename T>
std::variant<DecodedPush, PushError> Parse(PushKind kind, std::string_view payload, std::string_view account_id,
                                           const google::protobuf::Timestamp* now) {
  T record;
  if (!record.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return PushError{false, "cannot decode " + record.GetTypeName()};
  }
  record.DiscardUnknownFields();
  record.set_account_id(std::string(account_id));
  // The requires test is settled at compile time, so a record type without updated_at still
  // compiles here; the pointer is tested at run time.
  if constexpr (requires { record.mutable_updated_at(); }) {
    if (now != nullptr) *record.mutable_updated_at() = *now;
  }
  return DecodedPush{kind, std::move(record)};
}

}  // namespace

std::optional<PushKind> PushKindOf(std::string_view topic) {
  for (const Suffix& s : kSuffixes) {
    if (topic.ends_with(s.text)) return s.kind;
  }
  return std::nullopt;
}

std::variant<DecodedPush, PushError> DecodePush(std::string_view topic, std::string_view payload,
                                                std::string_view account_id, const google::protobuf::Timestamp& now) {
  const std::optional<PushKind> kind = PushKindOf(topic);
  if (!kind) return PushError{true, "unknown message"};
  switch (*kind) {
    case PushKind::kStatus:
      return Parse<core::api::AccountStatus>(*kind, payload, account_id, nullptr);
    case PushKind::kCash:
      return Parse<core::api::Cash>(*kind, payload, account_id, &now);
    case PushKind::kPosition:
      return Parse<core::api::Position>(*kind, payload, account_id, &now);
    case PushKind::kOrder:
      return Parse<core::api::Order>(*kind, payload, account_id, &now);
    case PushKind::kExecRpt:
      return Parse<core::api::ExecRpt>(*kind, payload, account_id, nullptr);
    case PushKind::kAlgoOrder:
      return Parse<core::api::AlgoOrder>(*kind, payload, account_id, &now);
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return PushError{true, "unknown message"};
}

std::string_view PushRecordName(PushKind kind) {
  switch (kind) {
    case PushKind::kStatus:
      return "Received AccountStatus";
    case PushKind::kCash:
      return "Received Cash";
    case PushKind::kPosition:
      return "Received Position";
    case PushKind::kOrder:
      return "Received Order";
    case PushKind::kExecRpt:
      return "Received ExecRpt";
    case PushKind::kAlgoOrder:
      return "Received AlgoOrder";
  }
  return "";
}

// Cuts nine characters, so "Received Cash" becomes "Cash". This relies on each label in
// PushRecordName starting with "Received "; a new label must keep that prefix.
std::string_view PushFieldName(PushKind kind) {
  std::string_view name = PushRecordName(kind);
  name.remove_prefix(std::string_view("Received ").size());
  return name;
}

}  // namespace yv::tradegw
