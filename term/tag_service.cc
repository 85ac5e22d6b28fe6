/*
 * Carries tag and tag-link requests to the store, where a tag is addressed by user and name, so no
 * id is made here. Adds and deletes hand the store's status to Done, which logs it with an empty
 * reply. The two reads gather rows into a reply, log it and return the reply or the error.
 */
#include "term/tag_service.h"

#include <string>
#include <vector>

#include "platform/core/util/key_in_use.h"
#include "term/term_service.h"

namespace yv::term {
namespace {

using google::protobuf::Empty;

// Writes the record and turns an error into the call's result.
Result<Empty> Done(const Logger& logger, std::string_view method, const google::protobuf::Message& in,
                   const Status& status) {
  Empty reply;
  WriteDebugRecord(logger, method, in, &reply, status);
  if (!status.ok()) return status;
  return reply;
}

}  // namespace

Result<Empty> TagServer::AddTag(std::string_view user_id, const ::term::api::Tag& request) const {
  // KeyInUse is evaluated as an argument, before Done starts, so the record shows the reworded
  // status that the caller also gets.
  return Done(logger_, "AddTag", request,
              KeyInUse(db_.AddTag(user_id, request.name()), "tag already exists", logger_, "AddTag"));
}

Result<Empty> TagServer::DelTag(std::string_view user_id, const ::term::api::Tag& request) const {
  return Done(logger_, "DelTag", request, db_.DelTag(user_id, request.name()));
}

Result<::term::api::Tags> TagServer::GetTags(std::string_view user_id, const ::term::api::GetTagsReq& request) const {
  auto tags = db_.GetTags(user_id);
  ::term::api::Tags reply;
  if (tags.ok()) {
    // Moves each tag out of the result; the result's status, read again below, is not affected.
    for (::term::api::Tag& tag : *tags) *reply.add_data() = std::move(tag);
  }
  WriteDebugRecord(logger_, "GetTags", request, &reply, tags.status());
  if (!tags.ok()) return tags.status();
  return reply;
}

Result<Empty> TagServer::AddTagToObj(std::string_view user_id, const ::term::api::AddTagToObjReq& request) const {
  return Done(logger_, "AddTagToObj", request,
              KeyInUse(db_.AddTagToObj(user_id, request.tag_name(), request.obj_id()),
                       "the object already has this tag", logger_, "AddTagToObj"));
}

Result<Empty> TagServer::DelTagFromObj(std::string_view user_id, const ::term::api::DelTagFromObjReq& request) const {
  // Tag name and object id together select the link, so the tag's links to other objects stay.
  return Done(logger_, "DelTagFromObj", request, db_.DelTagFromObj(user_id, request.tag_name(), request.obj_id()));
}

Result<::term::api::GetObjByTagRsp> TagServer::GetObjByTag(std::string_view user_id,
                                                           const ::term::api::GetObjByTagReq& request) const {
  auto ids = db_.GetObjByTag(user_id, request.tag_name());
  ::term::api::GetObjByTagRsp reply;
  if (ids.ok()) {
    for (std::string& id : *ids) reply.add_obj_ids(std::move(id));
  }
  WriteDebugRecord(logger_, "GetObjByTag", request, &reply, ids.status());
  if (!ids.ok()) return ids.status();
  return reply;
}

}  // namespace yv::term
