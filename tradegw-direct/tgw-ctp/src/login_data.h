// The broker login that the terminal server hands the adapter in its GetLogin answer.
//
// Plain values; holds the password and auth code in the clear: never log them.
#pragma once

#include <string>

#include "aclocal.service.pb.h"

namespace yv::kestrion {

struct LoginData {
  std::string front_address;
  std::string broker_id;
  std::string user_id;
  std::string password;
  std::string product_info;
  std::string auth_code;
  std::string app_id;

  // Front address, broker id, user id and password all given.
  bool Complete() const {
    return !front_address.empty() && !broker_id.empty() && !user_id.empty() && !password.empty();
  }
};

// The password from `login.password`; broker id, user id, product info, auth code and app id from the
// connection properties by each value's own `key` ("BrokerID", "UserID", "product_info"/"productInfo",
// "auth_code"/"authCode", "app_id"/"appid", compared exactly; when two give one item, the later one in the
// map's order wins); the front from the address map under "tdAddr" or "td_addr".
LoginData TakeLoginData(const tradegw::api::GetLoginRsp& rsp);

}  // namespace yv::kestrion
