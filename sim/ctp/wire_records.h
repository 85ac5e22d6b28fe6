// Records that only the link between the trader API and the front uses: greeting, limits, subscription.
// Encoded with the field codec like the API's own records. Plain values.
#ifndef YV_SIM_CTP_WIRE_RECORDS_H_
#define YV_SIM_CTP_WIRE_RECORDS_H_

namespace yv::ctp {

// First frame of the client on a new link.
struct WireHello {
  char Magic[8];  // kWireMagic
  char ApiVersion[41];
  int ProtocolVersion;
  int Edition;  // YV_CTP_EDITION of the client library
};

// Request limits: the most requests that may be unanswered at once, and per rolling second, for queries
// and for all other requests. 0 means no limit.
struct WireLimits {
  int QueryPending;
  int QueryRate;
  int OrderPending;
  int OrderRate;
};

// The front's answer to WireHello; the link is up once it has arrived.
struct WireHelloAck {
  char TradingDay[9];
  char FlowKey[21];  // names this front's private topics; a client resumes only a topic of the same key
  int ProtocolVersion;
  int FrontID;
  int HeartbeatMs;   // the front sends a heartbeat at least this often and expects the same of the client
  int QueryPending;  // the limits, as in WireLimits
  int QueryRate;
  int OrderPending;
  int OrderRate;
};

// Sent by the client before every login request: how the topics are to be resumed.
struct WireSubscribe {
  char FlowKey[21];    // the topic key (WireHelloAck) that PrivateFromSeq belongs to
  int PrivateMode;     // ThostResumeType
  int PrivateFromSeq;  // THOST_TERT_RESUME: the last private message received; the front sends the next
  int PublicMode;
};

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_WIRE_RECORDS_H_
