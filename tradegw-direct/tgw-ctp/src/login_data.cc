/*
 * Flattens the GetLogin answer into a LoginData; an item the answer lacks stays an empty string,
 * and LoginData::Complete shows whether the four required ones came.
 */
#include "tradegw-direct/tgw-ctp/src/login_data.h"

namespace yv::kestrion {

LoginData TakeLoginData(const tradegw::api::GetLoginRsp& rsp) {
  LoginData d;
  d.password = rsp.login().password();
  for (const auto& [map_key, property] : rsp.conn_properties()) {
    const std::string& key = property.key();
    if (key == "BrokerID") {
      d.broker_id = property.val();
    } else if (key == "UserID") {
      d.user_id = property.val();
    } else if (key == "product_info" || key == "productInfo") {
      d.product_info = property.val();
    } else if (key == "auth_code" || key == "authCode") {
      d.auth_code = property.val();
    } else if (key == "app_id" || key == "appid") {
      d.app_id = property.val();
    }
  }
  // Here the map key itself names the address, while the properties above carry theirs inside the
  // value.
  for (const auto& [key, address] : rsp.conn_addr().address()) {
    if (key == "tdAddr" || key == "td_addr") d.front_address = address;
  }
  return d;
}

}  // namespace yv::kestrion
