// Admission of requests against the front's limits: the -2 and -3 answers of the Req* calls.
//
// A request admitted is pending until the front acknowledges its sequence number; acknowledgements come
// in sequence order. Queries and other requests are counted apart. Time comes in as an argument, so the
// class is a plain value without I/O; its owner serialises access.
#ifndef YV_SIM_CTP_REQUEST_LIMITER_H_
#define YV_SIM_CTP_REQUEST_LIMITER_H_

#include <chrono>
#include <cstdint>
#include <deque>

namespace yv::ctp {

struct RequestLimits {
  int query_pending = 0;  // most unanswered queries at once; 0: no limit
  int query_rate = 0;     // most queries per rolling second; 0: no limit
  int order_pending = 0;  // the same for all other requests
  int order_rate = 0;
};

class RequestLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Forgets every pending request and the rate history (a new link) and takes new limits.
  void Reset(const RequestLimits& limits);
  // Takes new limits; pending requests and the rate history stay.
  void SetLimits(const RequestLimits& limits) { limits_ = limits; }

  // 0 when the request is admitted (it is then pending under `seq`, which must grow from call to call),
  // -2 when too many requests of its class are pending, -3 when its class has used its rate.
  int Admit(bool query, uint32_t seq, TimePoint now);

  // The front has answered every request up to and including `seq`.
  void Acknowledge(uint32_t seq);

  int pending(bool query) const { return query ? pending_queries_ : pending_orders_; }

 private:
  struct Pending {
    uint32_t seq;
    bool query;
  };
  RequestLimits limits_;
  std::deque<Pending> pending_;
  int pending_queries_ = 0;
  int pending_orders_ = 0;
  std::deque<TimePoint> query_times_;  // admissions within the last second
  std::deque<TimePoint> order_times_;
};

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_REQUEST_LIMITER_H_
