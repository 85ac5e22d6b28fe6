#include "term/term_rpc.h"

#include "platform/core/auth/rpc_methods.h"

namespace yv::term {
namespace {

// The services write their own debug records (none for a call refused for want of a user): the record of
// AddGroup shows the id the service made.
constexpr rpc::MethodOptions kOptions{.inline_handler = false, .debug_record = false};
// Methods that never block (no store, no lock held across I/O) run on the gRPC thread that checked the call.
constexpr rpc::MethodOptions kInline{.inline_handler = true, .debug_record = false};

}  // namespace

rpc::RpcStatus RegisterTermService(rpc::RpcDoor& door, const TermServer& server) {
  rpc::MethodBinder<const TermServer> bind(door, "term.api.TermService", server, std::nullopt, kOptions);
  bind.Unary("GetStatus", &TermServer::GetStatus, kInline)
      .Unary("Shutdown", &TermServer::Shutdown)
      .Unary("GetSettings", &TermServer::GetSettings)
      .Unary("SetSettings", &TermServer::SetSettings)
      .Unary("DelSettings", &TermServer::DelSettings)
      .Unary("GetInstruments", &TermServer::GetInstruments, kInline);
  return bind.status();
}

rpc::RpcStatus RegisterTagService(rpc::RpcDoor& door, const TagServer& server) {
  rpc::MethodBinder<const TagServer> bind(door, "term.api.TagService", server, std::nullopt, kOptions);
  bind.Unary("AddTag", &TagServer::AddTag)
      .Unary("DelTag", &TagServer::DelTag)
      .Unary("GetTags", &TagServer::GetTags)
      .Unary("AddTagToObj", &TagServer::AddTagToObj)
      .Unary("DelTagFromObj", &TagServer::DelTagFromObj)
      .Unary("GetObjByTag", &TagServer::GetObjByTag);
  return bind.status();
}

rpc::RpcStatus RegisterGroupService(rpc::RpcDoor& door, const GroupServer& server) {
  rpc::MethodBinder<const GroupServer> bind(door, "term.api.GroupService", server, std::nullopt, kOptions);
  bind.Unary("AddGroup", &GroupServer::AddGroup)
      .Unary("DelGroup", &GroupServer::DelGroup)
      .Unary("GetGroups", &GroupServer::GetGroups)
      .Unary("SetGroup", &GroupServer::SetGroup)
      .Unary("AddObjToGroup", &GroupServer::AddObjToGroup)
      .Unary("DelObjFromGroup", &GroupServer::DelObjFromGroup)
      .Unary("GetObjByGroup", &GroupServer::GetObjByGroup);
  return bind.status();
}

}  // namespace yv::term
