/*
 * Answers group and group-link requests by passing the caller's user id and the request's fields
 * to the store, recording the outcome and returning a reply or an error. Calls with an empty reply
 * end in Done; the others fill a reply, log it and then check the status. Inserts go through
 * KeyInUse before the record is written, so the log record and the caller get the same status. The
 * only state used is the store handle and the logger.
 */
#include "term/group_service.h"

#include <uuid/uuid.h>

#include <utility>
#include <vector>

#include "platform/core/util/key_in_use.h"
#include "term/term_service.h"

namespace yv::term {
namespace {

using google::protobuf::Empty;

Result<Empty> Done(const Logger& logger, std::string_view method, const google::protobuf::Message& in,
                   const Status& status) {
  Empty reply;
  // Logged before the status is checked, so a failed call leaves a record too, with an empty reply
  // beside its error.
  WriteDebugRecord(logger, method, in, &reply, status);
  if (!status.ok()) return status;
  return reply;
}

}  // namespace

std::string NewGroupId() {
  uuid_t raw;
  uuid_generate_random(raw);  // the kernel's random source (getrandom), thread-safe
  // 32 hex digits and 4 hyphens make 36 characters; the 37th is the terminating NUL that
  // uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

Result<::term::api::Group> GroupServer::AddGroup(std::string_view user_id, ::term::api::Group request) const {
  // Must come before the store call, which reads the id from the request. It overwrites any id the
  // client sent, in this by-value copy.
  request.set_group_id(NewGroupId());
  const Status stored = KeyInUse(db_.AddGroup(user_id, request.group_id(), request.group_name()),
                                 "group id already in use", logger_, "AddGroup");
  // The request is the reply: "in" and "res" both show the new id.
  WriteDebugRecord(logger_, "AddGroup", request, &request, stored);
  if (!stored.ok()) return stored;
  return request;
}

Result<Empty> GroupServer::DelGroup(std::string_view user_id, const ::term::api::Group& request) const {
  return Done(logger_, "DelGroup", request, db_.DelGroup(user_id, request.group_id()));
}

Result<::term::api::Groups> GroupServer::GetGroups(std::string_view user_id,
                                                   const ::term::api::GetGroupsReq& request) const {
  auto groups = db_.GetGroups(user_id);
  ::term::api::Groups reply;
  // A failed result holds no list to read, so the reply stays empty and is still logged with the
  // error.
  if (groups.ok()) {
    for (::term::api::Group& group : *groups) *reply.add_data() = std::move(group);
  }
  WriteDebugRecord(logger_, "GetGroups", request, &reply, groups.status());
  if (!groups.ok()) return groups.status();
  return reply;
}

Result<Empty> GroupServer::SetGroup(std::string_view user_id, const ::term::api::Group& request) const {
  return Done(logger_, "SetGroup", request, db_.SetGroup(user_id, request.group_id(), request.group_name()));
}

Result<Empty> GroupServer::AddObjToGroup(std::string_view user_id, const ::term::api::AddObjToGroupReq& request) const {
  return Done(logger_, "AddObjToGroup", request,
              KeyInUse(db_.AddObjToGroup(user_id, request.group_id(), request.obj_id()),
                       "the object is already in this group", logger_, "AddObjToGroup"));
}

Result<Empty> GroupServer::DelObjFromGroup(std::string_view user_id,
                                           const ::term::api::DelObjFromGroupReq& request) const {
  return Done(logger_, "DelObjFromGroup", request, db_.DelObjFromGroup(user_id, request.group_id(), request.obj_id()));
}

Result<::term::api::GetObjByGroupRsp> GroupServer::GetObjByGroup(std::string_view user_id,
                                                                 const ::term::api::GetObjByGroupReq& request) const {
  auto ids = db_.GetObjByGroup(user_id, request.group_id());
  ::term::api::GetObjByGroupRsp reply;
  if (ids.ok()) {
    for (std::string& id : *ids) reply.add_obj_ids(std::move(id));
  }
  WriteDebugRecord(logger_, "GetObjByGroup", request, &reply, ids.status());
  if (!ids.ok()) return ids.status();
  return reply;
}

}  // namespace yv::term
