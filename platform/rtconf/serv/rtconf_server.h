// RtConfServer: the runtime-configuration service's operations apart from their gRPC wiring. Each takes the
// verified caller's user id and works on that user's rows of the store (a strategy's parameters and symbol
// list, keyed by the owner id, the strategy id).
//
// Announcements: a successful write is announced through the EventSink (parameters on the strategy's
// "parameter" topic, symbols on its "symbol" topic) only when the owner id is a strategy of the caller, so
// no user can push parameters or symbols to another user's running strategy. A write to an owner id of
// another user's strategy, or to an id that is no strategy, is stored among the caller's own rows as for
// any id and announced to nobody. Nothing is announced for a write that failed.
//
// Owner ids: the writing methods refuse an owner id that no strategy id may be (one holding "/", "+", "#",
// NUL or ".."), with the strategy server's error, and store nothing; reads and deletes take any id, so rows
// stored before the check can still be read and removed.
//
// Errors: the store's (InvalidArgument for non-finite numbers and over-long ids, the database's text
// otherwise).
//
// Thread-safe: no state of its own beyond the store, the sink and the owner look-up.
#ifndef YV_PLATFORM_RTCONF_SERV_RTCONF_SERVER_H_
#define YV_PLATFORM_RTCONF_SERV_RTCONF_SERVER_H_

#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "platform/core/api/live_accounts.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/status.h"
#include "platform/rtconf/model/rtconf_store.h"
#include "rtconf.pb.h"
#include "rtconf.service.pb.h"

namespace yv::rtconf {

class RtConfServer {
 public:
  // `events` (receives every announcement) and `strategies` (the strategy server's owner look-up) must
  // outlive the server.
  RtConfServer(DBModel db, events::EventSink& events, const api::OwnerLookup& strategies)
      : db_(std::move(db)), events_(events), strategies_(strategies) {}
  RtConfServer(const RtConfServer&) = delete;
  RtConfServer& operator=(const RtConfServer&) = delete;

  // Adds the entries whose keys are not stored yet; announces a Parameters record of the owner with
  // exactly the added entries, in request order (nothing when none was added).
  Result<google::protobuf::Empty> AddParameters(std::string_view user_id, const ::rtconf::api::Parameters& request);
  // Merges the entries into the stored list by key; announces the request as sent.
  Result<google::protobuf::Empty> SetParameters(std::string_view user_id, const ::rtconf::api::Parameters& request);
  // The owner's stored parameters (an empty list for an owner without any); the filter is not applied.
  Result<::rtconf::api::Parameters> GetParameters(std::string_view user_id,
                                                  const ::rtconf::api::GetParametersReq& request) const;
  // Deletes the given keys of the owner's list, or the whole list when no key is given. Announces nothing.
  Result<google::protobuf::Empty> DelParameters(std::string_view user_id,
                                                const ::rtconf::api::DelParametersReq& request);
  // The owner's symbol list becomes the request's; announces the request as sent.
  Result<google::protobuf::Empty> SetSymbols(std::string_view user_id, const ::rtconf::api::Symbols& request);
  // The owner's stored symbols (an empty list for an owner without any).
  Result<::rtconf::api::Symbols> GetSymbols(std::string_view user_id,
                                            const ::rtconf::api::GetSymbolsReq& request) const;

 private:
  // True when the owner id is a strategy of the caller.
  bool Announces(std::string_view user_id, std::string_view owner_id) const;
  mutable DBModel db_;  // thread-safe; its writes do not change this object
  events::EventSink& events_;
  const api::OwnerLookup& strategies_;
};

}  // namespace yv::rtconf

#endif  // YV_PLATFORM_RTCONF_SERV_RTCONF_SERVER_H_
