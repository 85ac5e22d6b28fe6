/*
 * Sends messages to an MQTT server over one connection that is opened when first needed and reused
 * afterwards. Publish holds the mutex from the connection check to the end of the send, so callers
 * queue behind a slow connect. Any failure discards the client, and the next Publish starts with a
 * new one.
 */
#include "sim/platform/mqtt_publisher.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <random>

namespace yv::platsim {

namespace {

// Applies to the connect and to the send separately, so one Publish may wait for about 20 seconds
// in all.
constexpr auto kWait = std::chrono::seconds(10);

}  // namespace

MqttPublisher::MqttPublisher(MqttPublisherOptions options) : options_(std::move(options)) {}

MqttPublisher::~MqttPublisher() {
  std::lock_guard<std::mutex> lock(mu_);
  if (client_) {
    // An exception leaving a destructor would end the program, so a failed disconnect is ignored.
    try {
      if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(1));
    } catch (const std::exception&) {
    }
  }
}

grpc::Status MqttPublisher::Publish(const std::string& topic, const std::string& payload) {
  if (options_.url.empty()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "yvplat-sim runs without --gateway-mqtt");
  }
  std::lock_guard<std::mutex> lock(mu_);
  try {
    if (!client_ || !client_->is_connected()) {
      client_.reset();
      std::mt19937_64 rng(std::random_device{}());
      // A broker drops an existing connection when another arrives with the same client id; the
      // random number keeps several simulators apart.
      client_ = std::make_unique<mqtt::async_client>(options_.url, "yvplat-sim-" + std::to_string(rng() % 1000000000));
      mqtt::connect_options connect;
      connect.set_mqtt_version(MQTTVERSION_3_1_1);
      connect.set_clean_session(true);
      if (!options_.user.empty()) connect.set_user_name(options_.user);
      if (!options_.password.empty()) connect.set_password(options_.password);
      connect.set_connect_timeout(kWait);
      if (options_.url.rfind("ssl://", 0) == 0) {
        mqtt::ssl_options ssl;
        // Without a file, the library's default trust store decides.
        if (!options_.ca_file.empty()) ssl.set_trust_store(options_.ca_file);
        ssl.set_enable_server_cert_auth(true);
        ssl.set_verify(true);
        connect.set_ssl(ssl);
      }
      mqtt::token_ptr connecting = client_->connect(connect);
      // Timeouts are thrown so that they take the same path as library errors: client dropped,
      // UNAVAILABLE returned.
      if (!connecting->wait_for(kWait)) throw std::runtime_error("connect timed out");
      connecting->get_connect_response();
    }
    // Quality of service 0 and not retained: the token completes without an acknowledgement from
    // the server, so an OK status does not prove delivery.
    mqtt::delivery_token_ptr sent = client_->publish(topic, payload.data(), payload.size(), 0, false);
    if (!sent->wait_for(kWait)) throw std::runtime_error("publish timed out");
  } catch (const mqtt::exception& e) {
    client_.reset();
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string("mqtt: ") + e.what());
  } catch (const std::exception& e) {
    client_.reset();
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string("mqtt: ") + e.what());
  }
  return grpc::Status::OK;
}

}  // namespace yv::platsim
