/*
 * Turns a failed gRPC call into the gateway's HTTP answer. ErrorResponse maps the code to an HTTP
 * status, asks ErrorBodyJson for the body and adds the call's metadata. ErrorBodyJson fills a
 * message whose type is built at run time, copies in the details parsed from the binary status,
 * and hands it to the shared JSON writer. The run-time types live in one process-wide object,
 * created on first use. If the JSON cannot be written, a fixed body with status 500 goes out
 * instead.
 */
#include "platform/core/restgw/error_answer.h"

#include <memory>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include "platform/core/json/json_forms.h"

namespace yv::gateway {
namespace {

using google::protobuf::FieldDescriptorProto;

// The error body record and the binary status record, described at run time so that the body goes through
// the same JSON mapping as every answer. Built once; read-only afterwards (the factory is thread-safe).
struct ErrorTypes {
  // The generated pool is the underlay of this pool, so the import of any.proto and the name
  // .google.protobuf.Any resolve to the compiled-in descriptors without being copied here.
  ErrorTypes() : pool(google::protobuf::DescriptorPool::generated_pool()), factory(&pool) {
    // Make sure google/protobuf/any.proto is loaded into the generated pool.
    google::protobuf::Any::descriptor();
    google::protobuf::FileDescriptorProto file;
    file.set_name("yv/gateway/error_body.proto");
    file.set_package("yv.gateway");
    file.set_syntax("proto3");
    file.add_dependency("google/protobuf/any.proto");
    auto add_field = [](google::protobuf::DescriptorProto* m, const char* name, int number,
                        FieldDescriptorProto::Type type, bool repeated, const char* type_name = nullptr) {
      FieldDescriptorProto* f = m->add_field();
      f->set_name(name);
      f->set_number(number);
      f->set_type(type);
      f->set_label(repeated ? FieldDescriptorProto::LABEL_REPEATED : FieldDescriptorProto::LABEL_OPTIONAL);
      if (type_name != nullptr) f->set_type_name(type_name);
    };
    google::protobuf::DescriptorProto* body = file.add_message_type();
    body->set_name("ErrorBody");
    add_field(body, "error", 1, FieldDescriptorProto::TYPE_STRING, false);
    add_field(body, "code", 2, FieldDescriptorProto::TYPE_INT32, false);
    add_field(body, "message", 3, FieldDescriptorProto::TYPE_STRING, false);
    add_field(body, "details", 4, FieldDescriptorProto::TYPE_MESSAGE, true, ".google.protobuf.Any");
    google::protobuf::DescriptorProto* status = file.add_message_type();
    // Field numbers and types must match google.rpc.Status on the wire, because ErrorBodyJson
    // parses the caller's bytes with this type. The names matter only to the lookups in this code.
    status->set_name("RpcStatus");
    add_field(status, "code", 1, FieldDescriptorProto::TYPE_INT32, false);
    add_field(status, "message", 2, FieldDescriptorProto::TYPE_STRING, false);
    add_field(status, "details", 3, FieldDescriptorProto::TYPE_MESSAGE, true, ".google.protobuf.Any");
    const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
    body_type = built->FindMessageTypeByName("ErrorBody");
    status_type = built->FindMessageTypeByName("RpcStatus");
    // Types from the generated pool get their compiled classes, so an Any inside either record is
    // the ordinary generated Any and not a second, dynamic version of it.
    factory.SetDelegateToGeneratedFactory(true);
  }

  google::protobuf::DescriptorPool pool;
  google::protobuf::DynamicMessageFactory factory;
  const google::protobuf::Descriptor* body_type = nullptr;
  const google::protobuf::Descriptor* status_type = nullptr;
};

// The object is allocated once, under the thread-safe initialisation of a local static, and is not
// destroyed at exit, so calls still running during shutdown can use it.
const ErrorTypes& Types() {
  static const ErrorTypes* types = new ErrorTypes();
  return *types;
}

}  // namespace

// Several gRPC codes share one HTTP status, so the mapping cannot be reversed: 3, 9 and 11 all
// become 400. A client that needs the exact code reads it from the body.
int HttpStatusFromCode(int code) {
  switch (code) {
    case 0:
      return 200;
    case 1:
      return 408;
    case 2:
    case 13:
    case 15:
      return 500;
    case 3:
    case 9:
    case 11:
      return 400;
    case 4:
      return 504;
    case 5:
      return 404;
    case 6:
    case 10:
      return 409;
    case 7:
      return 403;
    case 8:
      return 429;
    case 12:
      return 501;
    case 14:
      return 503;
    case 16:
      return 401;
    default:
      return 500;
  }
}

Result<std::string> ErrorBodyJson(int code, std::string_view message, std::string_view details) {
  const ErrorTypes& types = Types();
  // GetPrototype is not a const method because it caches prototypes; the cast is valid since the
  // object itself was not created const.
  auto& factory = const_cast<google::protobuf::DynamicMessageFactory&>(types.factory);
  std::unique_ptr<google::protobuf::Message> body(factory.GetPrototype(types.body_type)->New());
  const google::protobuf::Reflection* r = body->GetReflection();
  const google::protobuf::Descriptor* d = types.body_type;
  r->SetString(body.get(), d->FindFieldByName("error"), std::string(message));
  r->SetInt32(body.get(), d->FindFieldByName("code"), code);
  r->SetString(body.get(), d->FindFieldByName("message"), std::string(message));
  if (!details.empty()) {
    std::unique_ptr<google::protobuf::Message> status(factory.GetPrototype(types.status_type)->New());
    // Bytes that do not parse as a status are no error: the body is then written without details.
    // The status's own code and message are ignored in favour of the arguments.
    if (status->ParseFromArray(details.data(), static_cast<int>(details.size()))) {
      const google::protobuf::FieldDescriptor* from = types.status_type->FindFieldByName("details");
      const google::protobuf::FieldDescriptor* to = d->FindFieldByName("details");
      const int n = status->GetReflection()->FieldSize(*status, from);
      for (int i = 0; i < n; ++i) {
        // CopyFrom needs both sides to have the same descriptor, which holds because both details
        // fields refer to the one Any of the generated pool.
        r->AddMessage(body.get(), to)->CopyFrom(status->GetReflection()->GetRepeatedMessage(*status, from, i));
      }
    }
  }
  return json::ToRestJson(*body);
}

HttpResponse ErrorResponse(int code, std::string_view message, std::string_view details,
                           const Metadata& header_metadata, const Metadata& trailer_metadata, const Logger& log) {
  HttpResponse response;
  // An unknown code is only logged. With 42, for example, the HTTP status is 500 while the body
  // still carries "code":42.
  if (code < 0 || code > 16) log.Warn("Unknown gRPC error code: " + std::to_string(code));
  response.status = HttpStatusFromCode(code);
  Result<std::string> body = ErrorBodyJson(code, message, details);
  if (body.ok()) {
    response.body = std::move(body).value();
  } else {
    // This replaces the status mapped above, so a call that failed with code 5 is answered with
    // 500, not 404, when its body cannot be written.
    response.status = 500;
    response.body = std::string(kMarshalFailureBody);
  }
  response.headers.emplace_back("Content-Type", std::string(json::kRestContentType));
  AddAnswerMetadata(header_metadata, trailer_metadata, response);
  return response;
}

}  // namespace yv::gateway
