// The runtime-configuration store: per user and owner (a strategy id) one list of numeric parameters and
// one list of symbols, in two tables of the server's database (rtconf_parameter, rtconf_symbol), each
// list one JSON column of its row.
//
// One row per user and owner, and in a parameter list one entry per key: every write reads, merges and
// writes back in one transaction while holding the store's lock for that user and owner, so concurrent
// writes of one owner's lists are applied one after the other and none is lost. (The tables have no key of
// their own; rows that an older version stored twice are all updated, and the first is read.) Parameters
// whose value, min or max is not a finite number are refused (InvalidArgument), as are ids longer than
// their columns. Database errors come back with the database's text; a stored list that does not decode
// is an error too.
//
// Thread-safe.
#ifndef YV_PLATFORM_RTCONF_MODEL_RTCONF_STORE_H_
#define YV_PLATFORM_RTCONF_MODEL_RTCONF_STORE_H_

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/db/db_engine.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/status.h"
#include "rtconf.pb.h"

namespace yv::rtconf {

// The two tables, in the order the schema synchronisation handles them.
std::vector<db::TableDef> RtConfTables();

class DBModel {
 public:
  // `db` is the server's shared engine; it must outlive the store. Copies share one set of locks.
  explicit DBModel(db::Executor& db);

  // Adds the request's entries whose keys the stored list lacks, in request order (a key repeated in the
  // request is added once, its first entry). Answers the added entries; an owner without a row gets one.
  Result<std::vector<::rtconf::api::Parameter>> AddParameters(std::string_view user_id,
                                                              const ::rtconf::api::Parameters& request);

  // The owner's parameters of this user, in stored order; an owner without a row answers an empty list.
  Result<::rtconf::api::Parameters> GetParameters(std::string_view user_id, std::string_view owner_id) const;

  // Merges the request into the stored list by key: a stored key takes the request's entry (the last one
  // of a key repeated in the request) in its place, new keys follow in request order.
  Status SetParameters(std::string_view user_id, const ::rtconf::api::Parameters& request);

  // Removes the given keys from the owner's list; with no keys, removes the owner's whole list. Keys that
  // are not stored are passed over.
  Status DelParameters(std::string_view user_id, std::string_view owner_id, const std::vector<std::string>& keys);

  // The owner's symbols of this user as stored; an owner without a row answers an empty list.
  Result<::rtconf::api::Symbols> GetSymbols(std::string_view user_id, std::string_view owner_id) const;

  // The owner's symbol list becomes the request's, whole (order and repeats kept).
  Status SetSymbols(std::string_view user_id, const ::rtconf::api::Symbols& request);

 private:
  struct Locks {
    std::array<std::mutex, 64> stripes;
  };
  // The lock of one user and owner's rows.
  std::mutex& LockOf(std::string_view user_id, std::string_view owner_id) const;

  db::Executor& db_;
  std::shared_ptr<Locks> locks_;
};

}  // namespace yv::rtconf

#endif  // YV_PLATFORM_RTCONF_MODEL_RTCONF_STORE_H_
