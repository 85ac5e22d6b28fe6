// TagServer: the tag service's operations apart from their gRPC wiring. A tag is a name of one user; a link
// attaches a tag name to an object id the client chooses. Tags and links are independent rows: a link may
// name a tag the user never added, and deleting a tag leaves its links.
//
// Every operation takes the verified caller's user id and touches only that user's rows, issues one store
// statement and writes one debug record named after itself ("in", "res", and "error" on a store failure).
// A duplicate tag or link is answered AlreadyExists in the service's words ("tag already exists", "the object
// already has this tag"; the database's text is logged); other store errors come back as the store gives them.
//
// Thread-safe: no state of its own beyond the store.
#ifndef YV_TERM_TAG_SERVICE_H_
#define YV_TERM_TAG_SERVICE_H_

#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"
#include "tag.service.pb.h"
#include "term/term_store.h"

namespace yv::term {

class TagServer {
 public:
  // `logger`: the subsystem's logger, for the debug records.
  explicit TagServer(DBModel db, Logger logger = Logger()) : db_(db), logger_(std::move(logger)) {}
  TagServer(const TagServer&) = delete;
  TagServer& operator=(const TagServer&) = delete;

  // Adds the tag `name` (an empty name included; `created_at` of the request is not stored: the store
  // stamps the insert). Error: the user already has the name (AlreadyExists "tag already exists"), other database
  // errors.
  Result<google::protobuf::Empty> AddTag(std::string_view user_id, const ::term::api::Tag& request) const;
  // Deletes the user's tag `name`; its links stay. A name the user does not have succeeds.
  Result<google::protobuf::Empty> DelTag(std::string_view user_id, const ::term::api::Tag& request) const;
  // Every tag of the user with its stored creation time; `names` of the request is not read.
  Result<::term::api::Tags> GetTags(std::string_view user_id, const ::term::api::GetTagsReq& request) const;
  // Links `obj_id` to `tag_name` (the tag need not exist). Error: the same link again (AlreadyExists
  // "the object already has this tag").
  Result<google::protobuf::Empty> AddTagToObj(std::string_view user_id,
                                              const ::term::api::AddTagToObjReq& request) const;
  // Deletes the one link; a link that does not exist succeeds.
  Result<google::protobuf::Empty> DelTagFromObj(std::string_view user_id,
                                                const ::term::api::DelTagFromObjReq& request) const;
  // The object ids linked to `tag_name` (exact match), without consulting the tag table.
  Result<::term::api::GetObjByTagRsp> GetObjByTag(std::string_view user_id,
                                                  const ::term::api::GetObjByTagReq& request) const;

 private:
  mutable DBModel db_;  // thread-safe; its writes do not change this object
  Logger logger_;
};

}  // namespace yv::term

#endif  // YV_TERM_TAG_SERVICE_H_
