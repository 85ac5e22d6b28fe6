// The services the terminal server offers over REST, in the order the gateway registers them, each with
// its binding profile:
//  - trade, account-channel and algorithmic-order services: an empty body is an empty request; strict query
//    parsing; a form POST that falls back onto a GET route brings its form fields into the query;
//  - trade gateway service: empty body accepted; strict query;
//  - terminal, tag and group services: empty body accepted; strict query; "status:" is served as "status";
//  - strategy, intraday performance and the three backtest services: empty body accepted (chunked bodies
//    are read like any other); lenient query ("&" or ";", undecodable pairs skipped);
//  - risk and runtime-configuration services: an empty body is refused with "EOF"; strict query;
//  - discovery service: lenient query; "status:" rule as the terminal services.
// The adapter protocol (tradegw.api.AccountChannelLocal) has no REST routes.
#ifndef YV_APP_SERV_GATEWAY_SERVICE_PROFILES_H_
#define YV_APP_SERV_GATEWAY_SERVICE_PROFILES_H_

#include <string_view>
#include <vector>

#include "app/serv/gateway/route_table.h"

namespace yv::gateway {

struct RestService {
  std::string_view name;
  ServiceProfile profile;
};

// The 15 services in REST registration order (RegisterSystemServices in rest_gateway.h registers them).
std::vector<RestService> SystemRestServices();

}  // namespace yv::gateway

#endif  // YV_APP_SERV_GATEWAY_SERVICE_PROFILES_H_
