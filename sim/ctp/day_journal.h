// The front's day journal: a text file that keeps what changed the trading day's state, so that a front
// started again on the same trading day takes the day back (its orders, trades, positions, money and private
// topics), as a broker's front does after a restart. A front started on another day starts the file afresh.
//
//   day 20240105 flow 3141592653                       the first line: the trading day, the topics' flow id
//   confirm 9999 u1                                    a settlement confirmation of broker 9999's user u1
//   insert 9999 u1 1 100001 7 20240105 09:30:01 <hex>  an order taken: front, session, request, local date
//                                                      and time, the request record's encoding
//   cancel 9999 u1 1 100001 8 20240105 09:30:02 <hex>  a cancel taken (the action record's encoding)
//   price SHFE.rb2405 3501 20240105 09:30:03           a price event (17 significant digits)
//   walk SHFE.rb2405 20240105 09:30:04                 a step of the instrument's random walk
//   depth SHFE.rb2405 5                                the lots of the later price events
//   topic 9999 u1 <hex>                                a refusal sent on the private topic (the whole frame)
//
// Lines are appended and handed to the kernel one by one, so a front that is killed loses at most the line
// it was writing (which is left out when the file is read again). The front core writes and reads the
// event lines (front_core.h); this class keeps the file. Not thread-safe: one owner.
#ifndef YV_SIM_CTP_DAY_JOURNAL_H_
#define YV_SIM_CTP_DAY_JOURNAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/util/status.h"
#include "platform/core/util/text.h"

namespace yv::ctp {

class DayJournal {
 public:
  // Opens the journal at `path` (created for the owner only when missing) for `trading_day`. When its first
  // line names that day, the day is taken back: flow_id() and events() are the file's and new lines go after
  // them. Otherwise (a missing or empty file, another day) the file starts afresh with `new_flow_id`.
  // Errors: IoError when the file cannot be read or written; InvalidArgument when it is not a day journal
  // (it is then left as it is).
  static Result<std::unique_ptr<DayJournal>> Open(const std::string& path, const std::string& trading_day,
                                                  uint32_t new_flow_id);
  ~DayJournal();
  DayJournal(const DayJournal&) = delete;
  DayJournal& operator=(const DayJournal&) = delete;

  uint32_t flow_id() const { return flow_id_; }
  // The event lines of the day taken back (after the first line), in file order; empty for a new day.
  const std::vector<std::string>& events() const { return events_; }
  bool restored() const { return restored_; }

  // Appends one event line. A failed write is logged once; the front goes on.
  void Append(std::string_view line);

 private:
  DayJournal(std::string path, int fd, uint32_t flow_id, std::vector<std::string> events, bool restored)
      : path_(std::move(path)), fd_(fd), flow_id_(flow_id), events_(std::move(events)), restored_(restored) {}

  const std::string path_;
  const int fd_;
  const uint32_t flow_id_;
  const std::vector<std::string> events_;
  const bool restored_;
  bool write_failed_ = false;
};

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_DAY_JOURNAL_H_
