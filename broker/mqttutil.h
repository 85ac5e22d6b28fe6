// mqttutil: the terminal server's door to the broker. StartMqttServer brings the broker up on its two ports
// (MQTT over TCP, and MQTT over WebSocket at "/mqtt", served by the broker's own I/O threads) and runs for
// the life of the broker; Publish is the in-process publish function that the event publisher calls for
// every "pb" and "json" publication, PublishBatch its form for several publications at once.
//
// Both log through the process logger (structured records with named fields). Thread-safe.
//
// Start-up, as the terminal server does it:
//   broker::ServerSettings settings;
//   settings.keep_alive = 300; settings.connect_timeout = 2;
//   settings.authenticator = "yv3Auth"; settings.acl_provider = "topicOwnUser";
//   broker::Server server(settings, broker::NewLoggerV2("broker", broker::ReadLoggerEnvironment()));
//   server.SetAuthFunc(broker::auth::NewProfileAuthFunc(verifier, server.timers(), {}, broker_log));
//   std::thread mqtt([&] { (void)mqttutil::StartMqttServer(server, sub_port, sub_gw_port, logger); });
//   PublisherOptions publisher_options;
//   publisher_options.publish = [&](const std::string& topic, const std::string& payload) {
//     (void)mqttutil::Publish(&server, topic, payload, logger);
//   };
//   ... at shutdown: server.Close(); mqtt.join();
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/server.h"
#include "broker/status.h"
#include "broker/websocket.h"
#include "platform/core/util/logger.h"

namespace yv::broker::mqttutil {

struct StartOptions {
  // Interface of both listeners; empty: all interfaces (the terminal server's choice).
  std::string listen_host;
  // Called once, when the broker listens and the WebSocket endpoint is up (its port is 0 when it could not
  // listen), with the bound ports (useful when the ports given were "0").
  std::function<void(uint16_t sub_port, uint16_t sub_gw_port)> on_ready;
  WebSocketSettings websocket;
};

// Listens for MQTT on `sub_port` and for MQTT over WebSocket on `sub_gw_port` (both decimal port texts),
// then runs the broker's accept loop in the calling thread until the broker is closed. Returns success when
// Close ended the loop, else the error, which it also logs as "mqtt error" with the field "error" (a port that
// is not a number, or taken). A `sub_port` that does not form the address "tcp://127.0.0.1:<port>" logs
// "wrong uri" and leaves the broker without a WebSocket endpoint; a WebSocket port that cannot be listened on
// does so silently. The broker (with its WebSocket endpoint) is closed when this returns.
Status StartMqttServer(Server& server, std::string_view sub_port, std::string_view sub_gw_port, const yv::Logger& log,
                       const StartOptions& options = {});

// Publishes `payload` on `topic` at QoS 0 without the retain flag to every subscriber, without waiting for
// any client. Errors: those of Server::Publish (a topic with "+" or "#", an empty topic, a packet above the
// size limit reach nobody). A null `server` is a programming error: it logs "MQTT Server not initialized."
// and ends the process.
Status Publish(Server* server, std::string topic, std::string payload, const yv::Logger& log);

// One publication of PublishBatch.
struct Publication {
  std::string topic;
  std::string payload;
};
// Publish of several publications in order, with one wake-up of each broker I/O thread that serves a
// subscriber for the whole batch. Every valid publication goes out; the answer is the first error, if any.
// The calling thread holds on to the batch's messages (up to 1 MiB of them) until its next batch, so that it
// frees them itself.
Status PublishBatch(Server* server, std::vector<Publication> publications, const yv::Logger& log);

}  // namespace yv::broker::mqttutil
