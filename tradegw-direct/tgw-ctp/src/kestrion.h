// Kestrion: the adapter's broker session over the CTP trader API.
//
// This first form keeps the connection state (5, disconnected, until the broker session lands) and logs
// the commands it is handed; it does not reach a front yet. Thread-safe.
#pragma once

#include <mutex>

#include "tradegw-direct/tgw-ctp/src/session.h"

namespace yv::kestrion {

class Kestrion final : public Session {
 public:
  explicit Kestrion(const SessionContext& context);
  ~Kestrion() override;
  Kestrion(const Kestrion&) = delete;
  Kestrion& operator=(const Kestrion&) = delete;

  void Connect(const LoginData& login) override;
  void PlaceOrders(const core::api::Orders& orders) override;
  void CancelOrders(const core::api::Orders& orders) override;
  SessionState State() const override;
  void QueryNext() override;
  void OnTimerTick() override;
  void Shutdown() override;

 private:
  const SessionContext context_;
  Log& log_;
  mutable std::mutex status_mu_;
  SessionState state_;  // guarded by status_mu_
};

std::unique_ptr<Session> MakeKestrion(const SessionContext& context);

}  // namespace yv::kestrion
