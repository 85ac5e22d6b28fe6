// WorkingOrders: the ledger of an account's orders on their way, so that what an account holds plus what it
// is about to hold is known at every moment, whatever the timing of the reports.
//
// An order enters the ledger when the trade gateway admits it (before it is handed to the channel), or with
// the first record of it that is not final (an order of the day read back at a start or a login). From then
// on it counts, on its leg (opening, or one of the three kinds of close) of its position (the key
// "symbol.side" of the position it opens or closes), the volume that has not reached the held position yet:
//  - while it is not final, its whole volume less what its trades have brought into the position;
//  - once final, its filled volume less what its trades have brought in (an order reported filled before its
//    trade report still counts the fill), and it leaves the ledger when nothing of it is left to count.
// An order first seen through a report counts its earlier fills as held already.
//
// A trade takes its volume off its order's count in the same hold in which it moves the held position, so a
// fill is never counted in neither. A trade that does not move the position at once (the position then comes
// from the channel's next position report) keeps its volume counted on its leg until that report of the
// position arrives. A channel reports in the order its broker did, so a position report holds every fill and
// every trade the channel reported before it: the report ends their count, whether their trade came or not.
//
// The gateway applies reports to the ledger with its account lock held exclusively, and readers read it with
// that lock held at least shared, so a position and the ledger are read as one state; admissions add to it
// within the account's admission section. The ledger also guards itself with a mutex of its own: every
// operation is thread-safe.
#ifndef YV_PLATFORM_CORE_BASE_WORKING_ORDERS_H_
#define YV_PLATFORM_CORE_BASE_WORKING_ORDERS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "account.pb.h"

namespace core::base {

// Order statuses after which an order is no longer working: filled, canceled, rejected, expired.
bool IsFinalOrderStatus(int32_t status);

// The volume of the closes on their way to one position, by position effect: close (2), close today (3),
// close yesterday (4).
struct WorkingCloses {
  int64_t close = 0;
  int64_t today = 0;
  int64_t yesterday = 0;
  int64_t all() const { return close + today + yesterday; }
};

class WorkingOrders {
 public:
  WorkingOrders() = default;
  WorkingOrders(const WorkingOrders&) = delete;
  WorkingOrders& operator=(const WorkingOrders&) = delete;

  // An order the gateway admits: counted whole from now on. Its cl_ord_id, symbol, side, position effect,
  // volume and created_at are read.
  void Admit(const core::api::Order& order);
  // A record of an order applied to the account's tables: its status and filled volume. An order not in the
  // ledger enters when the record is not final.
  void OnOrder(const core::api::Order& order);
  // A trade (exec type 15; other reports are ignored) applied to the account's tables. `moved`: it moved the
  // held position in the same hold.
  void OnTrade(const core::api::ExecRpt& trade, bool moved);
  // A report of the position under `key` from the channel: the fills and trades reported before it are held.
  void OnPositionReport(std::string_view key);

  // The opening volume on its way to the position under `key` ("SHFE.rb2705.1").
  int64_t Opening(std::string_view key) const;
  // The closing volume on its way out of the position under `key`.
  WorkingCloses Closing(std::string_view key) const;
  // The orders that are not final, of those created at or after `created_since` (Unix seconds).
  size_t WorkingCount(int64_t created_since) const;
  // The orders the ledger holds (final ones whose fills are not held yet included).
  size_t size() const;

 private:
  enum Leg : size_t { kOpen, kClose, kCloseToday, kCloseYesterday, kLegs, kNoLeg = kLegs };
  struct Entry {
    std::string key;
    Leg leg = kNoLeg;
    int64_t volume = 0;
    int64_t filled = 0;
    int64_t assumed = 0;  // of its fills, those held already when it was first seen
    int64_t traded = 0;   // the volume of its trades so far
    bool final = false;
    int64_t created = 0;
    int64_t Held() const { return assumed > traded ? assumed : traded; }
    int64_t Counted() const;
    bool Done() const { return final && Held() >= filled; }
  };
  // What is on its way to and out of one position.
  struct Legs {
    std::array<int64_t, kLegs> counted{};    // the entries' counts
    std::array<int64_t, kLegs> awaiting{};   // trades not in the position yet, of orders no longer held here
    std::unordered_set<std::string> unheld;  // the entries with fills not held yet
    bool Empty() const;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Entries = std::unordered_map<std::string, Entry>;
  using LegMap = std::unordered_map<std::string, Legs, TextHash, std::equal_to<>>;

  static Leg LegOf(int32_t position_effect);
  // A new entry of the order, counting nothing yet.
  Entries::iterator Add(const std::string& id, const core::api::Order& order);
  // Applies `change` to the entry `it` points at: its position's counts and list of fills not held follow,
  // and the entry goes once it is done. Answers how much its count fell. Called with mu_ held.
  template <typename ChangeFn>
  int64_t Update(Entries::iterator it, ChangeFn&& change);

  mutable std::mutex mu_;
  Entries entries_;  // guarded by mu_: by cl_ord_id
  LegMap legs_;      // guarded by mu_: by position key
};

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_WORKING_ORDERS_H_
