// GroupServer: the group service's operations apart from their gRPC wiring. A group is a named set of
// objects of one user, identified by an id the server makes (a version-4 UUID, lower-case canonical text);
// a link attaches an object id the client chooses to a group id. Groups and links are independent rows: a
// link may name a group the user does not have, and deleting a group leaves its links.
//
// Every operation takes the verified caller's user id and touches only that user's rows, issues one store
// statement and writes one debug record named after itself ("in", "res", and "error" on a store failure).
// A link made twice is answered AlreadyExists "the object is already in this group" (the database's text is
// logged); other store errors come back as the store gives them.
//
// Thread-safe: no state of its own beyond the store; the id generator is safe from concurrent calls.
#ifndef YV_TERM_GROUP_SERVICE_H_
#define YV_TERM_GROUP_SERVICE_H_

#include <string>
#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "group.service.pb.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"
#include "term/term_store.h"

namespace yv::term {

// A new version-4 UUID from the system's secure random source, as 36 lower-case characters
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string NewGroupId();

class GroupServer {
 public:
  // `logger`: the subsystem's logger, for the debug records.
  explicit GroupServer(DBModel db, Logger logger = Logger()) : db_(db), logger_(std::move(logger)) {}
  GroupServer(const GroupServer&) = delete;
  GroupServer& operator=(const GroupServer&) = delete;

  // Stores a group under a new id (the request's `group_id` is ignored, `created_at` is not stored) and
  // answers the request with the new id; `group_name` and `created_at` as sent. Error: database errors.
  Result<::term::api::Group> AddGroup(std::string_view user_id, ::term::api::Group request) const;
  // Deletes the user's group `group_id`; its links stay. An id the user does not have succeeds.
  Result<google::protobuf::Empty> DelGroup(std::string_view user_id, const ::term::api::Group& request) const;
  // Every group of the user with its stored creation time; `group_ids` of the request is not read.
  Result<::term::api::Groups> GetGroups(std::string_view user_id, const ::term::api::GetGroupsReq& request) const;
  // Renames the user's group `group_id` to `group_name` as sent (empty included); an id the user does not
  // have changes nothing and succeeds. Error: the update's database error.
  Result<google::protobuf::Empty> SetGroup(std::string_view user_id, const ::term::api::Group& request) const;
  // Links `obj_id` to `group_id` (the group need not exist). Error: the same link again (AlreadyExists
  // "the object is already in this group").
  Result<google::protobuf::Empty> AddObjToGroup(std::string_view user_id,
                                                const ::term::api::AddObjToGroupReq& request) const;
  // Deletes the one link; a link that does not exist succeeds.
  Result<google::protobuf::Empty> DelObjFromGroup(std::string_view user_id,
                                                  const ::term::api::DelObjFromGroupReq& request) const;
  // The object ids linked to `group_id` (exact match), without consulting the group table.
  Result<::term::api::GetObjByGroupRsp> GetObjByGroup(std::string_view user_id,
                                                      const ::term::api::GetObjByGroupReq& request) const;

 private:
  mutable DBModel db_;  // thread-safe; its writes do not change this object
  Logger logger_;
};

}  // namespace yv::term

#endif  // YV_TERM_GROUP_SERVICE_H_
