// The gRPC wiring of the terminal, tag and group services: typed handlers registered on the RPC door as
// "term.api.TermService", "term.api.TagService" and "term.api.GroupService". Each per-user handler reads
// the caller's Profile with GetUserProfile (a call without one is answered with its Unauthenticated error,
// touching nothing and logging nothing), calls one operation with the profile's user id and maps a store
// error to a plain error text (gRPC Unknown). The services write their own debug records.
//
// Registration is not thread-safe (start-up, before the server serves); the servers must outlive the door.
#ifndef YV_TERM_TERM_RPC_H_
#define YV_TERM_TERM_RPC_H_

#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "term/group_service.h"
#include "term/tag_service.h"
#include "term/term_service.h"

namespace yv::term {

// Each binds every method of its service. Error: the door's first binding error.
rpc::RpcStatus RegisterTermService(rpc::RpcDoor& door, const TermServer& server);
rpc::RpcStatus RegisterTagService(rpc::RpcDoor& door, const TagServer& server);
rpc::RpcStatus RegisterGroupService(rpc::RpcDoor& door, const GroupServer& server);

}  // namespace yv::term

#endif  // YV_TERM_TERM_RPC_H_
