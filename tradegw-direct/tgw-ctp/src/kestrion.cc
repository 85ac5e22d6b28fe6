#include "tradegw-direct/tgw-ctp/src/kestrion.h"

#include "sim/ctp/trader_api.h"

namespace yv::kestrion {

Kestrion::Kestrion(const SessionContext& context) : context_(context), log_(*context.log) {}

Kestrion::~Kestrion() = default;

void Kestrion::Connect(const LoginData& login) {}

void Kestrion::PlaceOrders(const core::api::Orders& orders) {
  for (const core::api::Order& order : orders.data()) {
    if (log_.Enabled(LogLevel::kDebug)) log_.Debug("place_order: cl_ord_id=" + order.cl_ord_id());
  }
}

void Kestrion::CancelOrders(const core::api::Orders& orders) {
  for (const core::api::Order& order : orders.data()) {
    if (log_.Enabled(LogLevel::kDebug)) {
      log_.Debug("cancel_order: cl_ord_id=" + order.cl_ord_id() + " order_id=" + order.order_id());
    }
  }
}

SessionState Kestrion::State() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return state_;
}

void Kestrion::QueryNext() { log_.Debug("Query Orders ..."); }

void Kestrion::OnTimerTick() {}

void Kestrion::Shutdown() {}

std::unique_ptr<Session> MakeKestrion(const SessionContext& context) { return std::make_unique<Kestrion>(context); }

}  // namespace yv::kestrion
