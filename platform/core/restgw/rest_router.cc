#include "platform/core/restgw/rest_router.h"

#include <optional>

#include <google/protobuf/descriptor.h>

#include "platform/core/json/json_forms.h"
#include "platform/core/json/wire_json.h"
#include "platform/core/restgw/error_answer.h"
#include "platform/core/restgw/metadata_mapping.h"
#include "platform/core/restgw/request_builder.h"
#include "platform/core/util/text.h"

namespace yv::gateway {
namespace {

constexpr int kInvalidArgument = 3;
constexpr int kUnknown = 2;
constexpr int kInternal = 13;

// Answers whose encoding has at least this many bytes are written as JSON a piece at a time, pieces of about
// kPieceBytes: an answer whose text goes past its first piece is sent while it is written, from one piece in
// memory instead of the whole text (a long backtest's stored result: 25 MB encoded, 65 MB of JSON).
constexpr size_t kPiecewiseFromBytes = 64u << 10;
constexpr size_t kPieceBytes = 256u << 10;

// The JSON pieces after the first, from the answer's own bytes (held here until the last piece).
class JsonPieces : public BodyPieces {
 public:
  JsonPieces(std::shared_ptr<const std::string> answer, const google::protobuf::Descriptor* type)
      : answer_(std::move(answer)), writer_(type, *answer_, json::JsonNames::kSchema) {}

  Step Next(std::string* out) override {
    switch (writer_.Next(kPieceBytes, out)) {
      case json::WireJsonPieces::Step::kMore:
        return Step::kMore;
      case json::WireJsonPieces::Step::kDone:
        return Step::kDone;
      case json::WireJsonPieces::Step::kFailed:
        break;
    }
    return Step::kFailed;
  }

 private:
  const std::shared_ptr<const std::string> answer_;
  json::WireJsonPieces writer_;
};

bool IsFormPost(const HttpRequest& request) {
  if (request.method != "POST") return false;
  std::optional<std::string_view> type = FindHeader(request.headers, "Content-Type");
  if (!type) return false;
  std::string_view media = type->substr(0, type->find(';'));
  return EqualsIgnoreCase(TrimSpace(media), "application/x-www-form-urlencoded");
}

// The JSON of one field of `answer`: the field alone, or its JSON zero value when it is empty.
Result<std::string> FieldJson(const google::protobuf::Message& answer, const google::protobuf::FieldDescriptor* field) {
  std::unique_ptr<google::protobuf::Message> only(answer.New());
  const google::protobuf::Reflection* r = answer.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields = {field};
  std::unique_ptr<google::protobuf::Message> copy(answer.New());
  copy->CopyFrom(answer);
  r->SwapFields(only.get(), copy.get(), fields);
  Result<std::string> json = json::ToRestJson(*only);
  if (!json.ok()) return json;
  const std::string& text = json.value();
  const std::string prefix = "{\"" + field->name() + "\":";
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text.back() == '}') {
    return text.substr(prefix.size(), text.size() - prefix.size() - 1);
  }
  if (field->is_map()) return std::string("{}");
  if (field->is_repeated()) return std::string("[]");
  switch (field->cpp_type()) {
    case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
      return std::string("{}");
    case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
      return std::string("\"\"");
    case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
      return std::string("false");
    case google::protobuf::FieldDescriptor::CPPTYPE_ENUM:
      return "\"" + field->enum_type()->value(0)->name() + "\"";
    case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
    case google::protobuf::FieldDescriptor::CPPTYPE_UINT64:
      return std::string("\"0\"");
    default:
      return std::string("0");
  }
}

}  // namespace

std::optional<TargetParts> SplitTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    const size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme + 3);
    const size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) {
      rest = "/";
    } else {
      rest.remove_prefix(path_start);
      if (rest.front() == '?') return TargetParts{"/", std::string(rest.substr(1))};
    }
  }
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) return TargetParts{std::string(rest), ""};
  return TargetParts{std::string(rest.substr(0, q)), std::string(rest.substr(q + 1))};
}

RestRouter::RestRouter(ForwardSettings forwarding, Logger log, CredentialCheck check)
    : log_(std::move(log)), forwarder_(std::move(forwarding)), check_(std::move(check)) {
  notes_ = [log = log_](const std::string& note) { log.Info(note); };
  dynamic_factory_.SetDelegateToGeneratedFactory(true);
}

RestRouter::~RestRouter() {
  std::unique_lock<std::mutex> lock(checks_mu_);
  checks_cv_.wait(lock, [this] { return checks_in_flight_ == 0; });
}

Status RestRouter::AddService(std::string_view full_name, const ServiceProfile& profile) {
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_name));
  if (service == nullptr)
    return Status::NotFound("service " + std::string(full_name) + " is not in the descriptor pool");
  Status s = table_.AddService(service, services_.size(), profile);
  if (!s.ok()) return s;
  services_.emplace_back(full_name);
  channels_.push_back(forwarder_.AddChannel());
  return Status::Ok();
}

Status RestRouter::OpenMissingChannels() {
  if (forwarder_.OpenMissingChannels() == 0) return Status::Ok();
  for (size_t i = 0; i < services_.size(); ++i) {
    if (!forwarder_.HasChannel(channels_[i])) {
      return Status::Unavailable("no channel to the gRPC endpoint for " + services_[i]);
    }
  }
  return Status::Unavailable("no channel to the gRPC endpoint");
}

const google::protobuf::Message* RestRouter::Prototype(const google::protobuf::Descriptor* type) {
  return dynamic_factory_.GetPrototype(type);
}

void RestRouter::Handle(const RequestPtr& request, const ScopePtr& scope, Responder respond) {
  std::optional<TargetParts> target = SplitTarget(request->target);
  if (!target) return respond(PlainTextResponse(400, "Bad Request"));
  Result<std::vector<std::string>> segments = SplitRequestPath(target->path);
  if (!segments.ok()) return respond(PlainTextResponse(400, "Bad Request"));

  std::string method = request->method;
  const bool form_post = IsFormPost(*request);
  if (form_post) {
    if (std::optional<std::string_view> override = FindHeader(request->headers, "X-HTTP-Method-Override")) {
      if (!override->empty()) method = ToUpperAscii(*override);
    }
  }
  RouteTable::Match match = table_.Find(method, segments.value(), form_post);
  if (match.outcome == RouteTable::Outcome::kNotFound) return respond(PlainTextResponse(404, "Not Found"));
  if (match.outcome == RouteTable::Outcome::kMethodNotAllowed) {
    HttpResponse response = PlainTextResponse(405, "Method Not Allowed");
    std::string allow;
    for (const std::string& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    response.headers.emplace_back("Allow", allow);
    return respond(std::move(response));
  }
  const Route& route = *match.route;

  Result<OutgoingCall> call = MapRequestHeaders(*request);
  if (!check_) {
    if (!call.ok()) return respond(ErrorResponse(kInvalidArgument, call.status().message(), "", {}, {}, log_));
    return Forward(request, scope, respond, route, match.captures, *call, target->query, form_post);
  }
  // The token checks come first: a caller without a valid token learns nothing of how the request would be
  // read. A header the call metadata cannot carry is refused only after them.
  Metadata credentials = call.ok() ? call->metadata : CredentialMetadata(*request);
  {
    std::lock_guard<std::mutex> lock(checks_mu_);
    ++checks_in_flight_;
  }
  auto shared_call = std::make_shared<Result<OutgoingCall>>(std::move(call));
  check_(credentials,
         [this, request, scope, respond = std::move(respond), route_ptr = &route, captures = std::move(match.captures),
          shared_call, query = std::move(target->query), form_post](int code, std::string message) {
           try {
             if (code != 0) {
               respond(ErrorResponse(code, message, "", {}, {}, log_));
             } else {
               scope->MarkAuthenticated();  // the connection is a known client's from now on
               if (!shared_call->ok()) {
                 respond(ErrorResponse(kInvalidArgument, shared_call->status().message(), "", {}, {}, log_));
               } else {
                 Forward(request, scope, respond, *route_ptr, captures, shared_call->value(), query, form_post);
               }
             }
           } catch (const std::exception& e) {
             scope->Panic(e.what());
           } catch (...) {
             scope->Panic("unknown exception");
           }
           std::lock_guard<std::mutex> lock(checks_mu_);
           if (--checks_in_flight_ == 0) checks_cv_.notify_all();
         });
}

void RestRouter::Forward(const RequestPtr& request, const ScopePtr& scope, const Responder& respond, const Route& route,
                         const PathTemplate::Captures& captures, const OutgoingCall& call, const std::string& query,
                         bool form_post) {
  if (!call.dropped.empty()) {
    log_.Debug("REST headers left out of the call metadata", {{"keys", call.dropped}, {"path", request->target}});
  }

  // A form POST served by a route of another method (by fallback or override) carries form data, not JSON.
  RequestParts parts{request->body, query, form_post && route.http_method != "POST"};
  Result<std::unique_ptr<google::protobuf::Message>> record =
      BuildRequestRecord(route, captures, parts, *Prototype(route.method->input_type()), notes_);
  if (!record.ok()) return respond(ErrorResponse(kInvalidArgument, record.status().message(), "", {}, {}, log_));
  std::string bytes;
  if (!record.value()->SerializeToString(&bytes)) {
    return respond(ErrorResponse(kInvalidArgument, "the request cannot be encoded", "", {}, {}, log_));
  }

  const Route* route_ptr = &route;
  forwarder_.Call(channels_[route.service], route.grpc_path, std::move(bytes), call.metadata, call.timeout, scope,
                  [this, route_ptr, scope, respond](CallOutcome outcome) {
                    try {
                      Answer(*route_ptr, std::move(outcome), respond);
                    } catch (const std::exception& e) {
                      scope->Panic(e.what());
                    } catch (...) {
                      scope->Panic("unknown exception");
                    }
                  });
}

void RestRouter::Answer(const Route& route, CallOutcome outcome, const Responder& respond) {
  if (outcome.code != 0) {
    respond(ErrorResponse(outcome.code, outcome.message, outcome.details, outcome.header_metadata,
                          outcome.trailer_metadata, log_));
    return;
  }
  const auto answer_with = [&](std::string body, std::shared_ptr<BodyPieces> pieces) {
    HttpResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", std::string(json::kRestContentType));
    AddAnswerMetadata(outcome.header_metadata, outcome.trailer_metadata, response);
    response.body = std::move(body);
    response.pieces = std::move(pieces);
    respond(std::move(response));
  };
  // A whole answer is written from its own bytes, which keep what the parsed record cannot (a map entry
  // without a value record); the record is parsed only when the wire writer leaves it to protobuf's printer.
  // A large one goes piecewise once its first piece is written; a value past it that cannot be written (bytes
  // that do not decode, a string that is not UTF-8, a time out of range) cuts the answer off.
  if (route.response_body.empty() && outcome.AnswerBytes().size() >= kPiecewiseFromBytes) {
    auto pieces = std::make_shared<JsonPieces>(outcome.answer, route.method->output_type());
    std::string first;
    switch (pieces->Next(&first)) {
      case BodyPieces::Step::kMore:
        return answer_with(std::move(first), std::move(pieces));
      case BodyPieces::Step::kDone:
        return answer_with(std::move(first), nullptr);
      case BodyPieces::Step::kFailed:
        break;  // protobuf's printer, below
    }
  } else if (route.response_body.empty()) {
    if (std::optional<std::string> body =
            json::ToRestJsonFromWire(route.method->output_type(), outcome.AnswerBytes())) {
      return answer_with(std::move(*body), nullptr);
    }
  }
  std::unique_ptr<google::protobuf::Message> answer(Prototype(route.method->output_type())->New());
  const std::string_view bytes = outcome.AnswerBytes();
  if (!answer->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    respond(ErrorResponse(kInternal, "grpc: failed to unmarshal the response", "", outcome.header_metadata,
                          outcome.trailer_metadata, log_));
    return;
  }
  Result<std::string> body =
      route.response_body.empty() ? json::ToRestJson(*answer, bytes) : FieldJson(*answer, route.response_body.front());
  if (!body.ok()) {
    respond(
        ErrorResponse(kUnknown, body.status().message(), "", outcome.header_metadata, outcome.trailer_metadata, log_));
    return;
  }
  answer_with(std::move(body).value(), nullptr);
}

}  // namespace yv::gateway
