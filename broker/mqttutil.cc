#include "broker/mqttutil.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

namespace yv::broker::mqttutil {
namespace {

constexpr std::string_view kWebsocketPath = "/mqtt";

// A decimal port text; nullopt for anything else.
std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

Status StartMqttServer(Server& server, std::string_view sub_port, std::string_view sub_gw_port, const yv::Logger& log,
                       const StartOptions& options) {
  // The broker's own address as the WebSocket endpoint's target; WebSocket clients are served by the broker
  // itself, so this only checks the port text as it always has.
  const std::string relay_uri = fmt::format("tcp://127.0.0.1:{}", sub_port);
  log.Debug("AddWebsocketHandler", {{"urlPattern", kWebsocketPath}, {"uri", relay_uri}});
  bool relay_target_ok = true;
  if (!ParsePort(sub_port)) {
    relay_target_ok = false;
    log.Error("wrong uri", {{"error", fmt::format("parse {:?}: invalid port {:?} after host", relay_uri, sub_port)}});
  }

  // The broker listens first; the WebSocket endpoint is a second door into the same broker.
  const std::string listen_uri = fmt::format("tcp://{}:{}", options.listen_host, sub_port);
  Result<uint16_t> port = server.Listen(listen_uri);
  if (!port.ok()) {
    log.Error("mqtt error", {{"error", port.status().message()}});
    return port.status();
  }

  uint16_t ws_port = 0;
  std::optional<uint16_t> gw_port = ParsePort(sub_gw_port);
  if (relay_target_ok && gw_port) {
    WebSocketSettings websocket = options.websocket;
    websocket.path = std::string(kWebsocketPath);
    Result<uint16_t> listening = server.ListenWebSocket(options.listen_host, *gw_port, std::move(websocket));
    if (listening.ok()) ws_port = *listening;  // otherwise no WebSocket endpoint; the broker runs on
  }
  if (options.on_ready) options.on_ready(*port, ws_port);

  Status result = server.Serve();
  (void)server.Close();
  if (!result.ok()) log.Error("mqtt error", {{"error", result.message()}});
  return result;
}

Status Publish(Server* server, std::string topic, std::string payload, const yv::Logger& log) {
  if (server == nullptr) {
    log.Fatal("MQTT Server not initialized.");
    std::abort();
  }
  return server->Publish(MakeMessage(std::move(topic), std::move(payload), /*qos=*/0, /*retain=*/false));
}

Status PublishBatch(Server* server, std::vector<Publication> publications, const yv::Logger& log) {
  if (server == nullptr) {
    log.Fatal("MQTT Server not initialized.");
    std::abort();
  }
  // The calling thread keeps its last batch until its next one. By then the subscribers' I/O threads have
  // mostly written it out, so the messages are freed here, by the thread whose allocator made them, instead
  // of by the last I/O thread to let go of each (a free of another thread's memory takes that allocator's
  // lock). A batch above kKeptBatchBytes is let go at once.
  constexpr size_t kKeptBatchBytes = size_t{1} << 20;
  thread_local std::vector<MessagePtr> messages;
  thread_local std::vector<MessagePtr> kept;
  kept.clear();
  messages.clear();
  messages.reserve(publications.size());
  size_t bytes = 0;
  for (Publication& p : publications) {
    messages.push_back(MakeMessage(std::move(p.topic), std::move(p.payload), /*qos=*/0, /*retain=*/false));
    bytes += MessageBytes(*messages.back());
  }
  Status result = server->PublishBatch(messages);
  if (bytes <= kKeptBatchBytes) std::swap(messages, kept);
  messages.clear();
  return result;
}

}  // namespace yv::broker::mqttutil
