#include "term/term_rpc.h"

#include <utility>

#include <google/protobuf/empty.pb.h>

#include "platform/core/auth/call_context.h"

namespace yv::term {
namespace {

using google::protobuf::Empty;
using rpc::CallContext;
using rpc::RpcResult;

// The services write their own debug records (none for a call refused for want of a user).
constexpr rpc::MethodOptions kOptions{.inline_handler = false, .debug_record = false};

// A handler for a per-user operation `op(user_id, request) -> Result<Rsp>`.
template <typename Req, typename Rsp, typename Op>
rpc::UnaryHandler<Req, Rsp> PerUser(Op op) {
  return [op = std::move(op)](CallContext& context, const Req& request) -> RpcResult<Rsp> {
    RpcResult<rpc::ProfilePtr> profile = rpc::GetUserProfile(context);
    if (!profile.ok()) return profile.status();
    Result<Rsp> result = op((*profile)->user_id(), request);
    if (!result.ok()) return rpc::FromStatus(result.status());
    return std::move(result).value();
  };
}

}  // namespace

rpc::RpcStatus RegisterTermService(rpc::RpcDoor& door, const TermServer& server) {
  namespace api = ::term::api;
  const TermServer* s = &server;
  auto binder = door.Service("term.api.TermService");
  binder.Unary<api::GetStatusReq, api::Status>(
      "GetStatus", [s](CallContext&, const api::GetStatusReq& r) -> RpcResult<api::Status> { return s->GetStatus(r); },
      kOptions);
  binder.Unary<api::ShutdownReq, api::ShutdownRsp>(
      "Shutdown",
      [s](CallContext&, const api::ShutdownReq& r) -> RpcResult<api::ShutdownRsp> { return s->Shutdown(r); }, kOptions);
  binder.Unary<api::GetSettingsReq, api::Settings>(
      "GetSettings",
      PerUser<api::GetSettingsReq, api::Settings>(
          [s](std::string_view user, const api::GetSettingsReq& r) { return s->GetSettings(user, r); }),
      kOptions);
  binder.Unary<api::Settings, Empty>("SetSettings",
                                     PerUser<api::Settings, Empty>([s](std::string_view user, const api::Settings& r) {
                                       return s->SetSettings(user, r);
                                     }),
                                     kOptions);
  binder.Unary<api::DelSettingsReq, Empty>(
      "DelSettings", PerUser<api::DelSettingsReq, Empty>([s](std::string_view user, const api::DelSettingsReq& r) {
        return s->DelSettings(user, r);
      }),
      kOptions);
  binder.Unary<api::GetInstrumentsReq, ::data::api::Instruments>(
      "GetInstruments",
      [s](CallContext&, const api::GetInstrumentsReq& r) -> RpcResult<::data::api::Instruments> {
        return s->GetInstruments(r);
      },
      kOptions);
  return binder.status();
}

rpc::RpcStatus RegisterTagService(rpc::RpcDoor& door, const TagServer& server) {
  namespace api = ::term::api;
  const TagServer* s = &server;
  auto binder = door.Service("term.api.TagService");
  binder.Unary<api::Tag, Empty>(
      "AddTag", PerUser<api::Tag, Empty>([s](std::string_view u, const api::Tag& r) { return s->AddTag(u, r); }),
      kOptions);
  binder.Unary<api::Tag, Empty>(
      "DelTag", PerUser<api::Tag, Empty>([s](std::string_view u, const api::Tag& r) { return s->DelTag(u, r); }),
      kOptions);
  binder.Unary<api::GetTagsReq, api::Tags>(
      "GetTags", PerUser<api::GetTagsReq, api::Tags>([s](std::string_view u, const api::GetTagsReq& r) {
        return s->GetTags(u, r);
      }),
      kOptions);
  binder.Unary<api::AddTagToObjReq, Empty>(
      "AddTagToObj", PerUser<api::AddTagToObjReq, Empty>([s](std::string_view u, const api::AddTagToObjReq& r) {
        return s->AddTagToObj(u, r);
      }),
      kOptions);
  binder.Unary<api::DelTagFromObjReq, Empty>(
      "DelTagFromObj", PerUser<api::DelTagFromObjReq, Empty>([s](std::string_view u, const api::DelTagFromObjReq& r) {
        return s->DelTagFromObj(u, r);
      }),
      kOptions);
  binder.Unary<api::GetObjByTagReq, api::GetObjByTagRsp>(
      "GetObjByTag",
      PerUser<api::GetObjByTagReq, api::GetObjByTagRsp>(
          [s](std::string_view u, const api::GetObjByTagReq& r) { return s->GetObjByTag(u, r); }),
      kOptions);
  return binder.status();
}

rpc::RpcStatus RegisterGroupService(rpc::RpcDoor& door, const GroupServer& server) {
  namespace api = ::term::api;
  const GroupServer* s = &server;
  auto binder = door.Service("term.api.GroupService");
  binder.Unary<api::Group, api::Group>(
      "AddGroup",
      PerUser<api::Group, api::Group>([s](std::string_view u, const api::Group& r) { return s->AddGroup(u, r); }),
      kOptions);
  binder.Unary<api::Group, Empty>(
      "DelGroup",
      PerUser<api::Group, Empty>([s](std::string_view u, const api::Group& r) { return s->DelGroup(u, r); }), kOptions);
  binder.Unary<api::GetGroupsReq, api::Groups>(
      "GetGroups", PerUser<api::GetGroupsReq, api::Groups>([s](std::string_view u, const api::GetGroupsReq& r) {
        return s->GetGroups(u, r);
      }),
      kOptions);
  binder.Unary<api::Group, Empty>(
      "SetGroup",
      PerUser<api::Group, Empty>([s](std::string_view u, const api::Group& r) { return s->SetGroup(u, r); }), kOptions);
  binder.Unary<api::AddObjToGroupReq, Empty>(
      "AddObjToGroup", PerUser<api::AddObjToGroupReq, Empty>([s](std::string_view u, const api::AddObjToGroupReq& r) {
        return s->AddObjToGroup(u, r);
      }),
      kOptions);
  binder.Unary<api::DelObjFromGroupReq, Empty>(
      "DelObjFromGroup",
      PerUser<api::DelObjFromGroupReq, Empty>(
          [s](std::string_view u, const api::DelObjFromGroupReq& r) { return s->DelObjFromGroup(u, r); }),
      kOptions);
  binder.Unary<api::GetObjByGroupReq, api::GetObjByGroupRsp>(
      "GetObjByGroup",
      PerUser<api::GetObjByGroupReq, api::GetObjByGroupRsp>(
          [s](std::string_view u, const api::GetObjByGroupReq& r) { return s->GetObjByGroup(u, r); }),
      kOptions);
  return binder.status();
}

}  // namespace yv::term
