#include "platform/core/restgw/request_builder.h"

#include "platform/core/json/json_forms.h"
#include "platform/core/restgw/query_binder.h"
#include "platform/core/util/text.h"

namespace yv::gateway {
namespace {

using google::protobuf::Message;

// Decodes the body into the whole record ("*") or into one top-level field. A body without a JSON value is
// the end of the input: an empty request, or "EOF" when the profile refuses it; anything after the value is
// refused.
Status DecodeBody(const Route& route, std::string_view body, Message* record) {
  if (route.body_all) {
    Result<bool> decoded = json::FromRestJson(body, record);
    if (!decoded.ok()) return decoded.status();
    if (!*decoded && route.profile.empty_body == EmptyBody::kRefuse) return Status::InvalidArgument("EOF");
    return Status::Ok();
  }
  // One field: decode {"<field>": <value>} into the record.
  std::optional<json::JsonSpan> span = json::FirstJsonValue(body);
  if (!span) {
    if (route.profile.empty_body == EmptyBody::kRefuse) return Status::InvalidArgument("EOF");
    return Status::Ok();
  }
  if (Status after = json::NothingAfter(body, *span); !after.ok()) return after;
  std::string wrapped = "{";
  AppendJsonString(wrapped, route.body_field.front()->name());
  wrapped += ":";
  wrapped.append(body.substr(span->begin, span->end - span->begin));
  wrapped += "}";
  Result<bool> decoded = json::FromRestJson(wrapped, record);
  return decoded.ok() ? Status::Ok() : decoded.status();
}

}  // namespace

Result<std::unique_ptr<Message>> BuildRequestRecord(const Route& route, const PathTemplate::Captures& captures,
                                                    const RequestParts& parts, const Message& prototype,
                                                    const NoteSink& note) {
  std::unique_ptr<Message> record(prototype.New());
  const bool has_body = route.body_all || !route.body_field.empty();
  if (has_body) {
    Status s = DecodeBody(route, parts.form_fallback ? std::string_view() : parts.body, record.get());
    if (!s.ok()) return s;
  }
  for (const auto& [name, field] : route.path_fields) {
    const std::string* value = nullptr;
    for (const auto& [captured_name, captured_value] : captures) {
      if (captured_name == name) value = &captured_value;
    }
    if (value == nullptr) return Status::InvalidArgument("missing parameter " + name);
    Status s = BindPathValue(record.get(), field, name, *value);
    if (!s.ok()) return s;
  }
  if (route.body_all) return record;
  // A request type without fields reads no query, so nothing in one can be wrong.
  if (record->GetDescriptor()->field_count() == 0) return record;

  Result<QueryParams> params = ParseQuery(parts.raw_query, route.profile.query);
  if (!params.ok()) return params.status();
  if (parts.form_fallback && route.profile.form_body_fills_query) {
    Result<QueryParams> form = ParseQuery(parts.body, route.profile.query);
    if (!form.ok()) return form.status();
    AppendQueryParams(params.value(), form.value());
  }
  Status s = PopulateQuery(record.get(), params.value(), route.query_filter, note);
  if (!s.ok()) return s;
  return record;
}

}  // namespace yv::gateway
