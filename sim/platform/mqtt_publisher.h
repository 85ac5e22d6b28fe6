// MqttPublisher: yvplat-sim's client of a remote trade gateway's MQTT server, through which the gateway mode
// pushes account events. Connects on the first Publish (and again after a lost connection), publishes at
// quality of service 0 and waits until the message has been handed to the connection.
//
// Thread-safe: one mutex serialises connecting and publishing.
#ifndef YV_SIM_PLATFORM_MQTT_PUBLISHER_H_
#define YV_SIM_PLATFORM_MQTT_PUBLISHER_H_

#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <string>

namespace mqtt {
class async_client;
}  // namespace mqtt

namespace yv::platsim {

struct MqttPublisherOptions {
  // "tcp://host:port" or "ssl://host:port"; empty: no server (Publish fails with FAILED_PRECONDITION).
  std::string url;
  std::string user;
  std::string password;
  // PEM file of the authority that signs the server's certificate (ssl:// only).
  std::string ca_file;
};

class MqttPublisher {
 public:
  explicit MqttPublisher(MqttPublisherOptions options);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Errors: FAILED_PRECONDITION without a server, UNAVAILABLE when connecting or publishing fails.
  grpc::Status Publish(const std::string& topic, const std::string& payload);

 private:
  const MqttPublisherOptions options_;
  std::mutex mu_;
  std::unique_ptr<mqtt::async_client> client_;  // guarded by mu_
};

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_MQTT_PUBLISHER_H_
