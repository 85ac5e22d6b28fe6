/*
 * Sets up the state of a new account and answers questions about single fields of it. The
 * accessors run a small lambda under the read lock of the account or channel value and return a
 * copy of one field, which spares copying the whole record. Each call takes the lock anew, so two
 * calls in a row may see two different records.
 */
#include "platform/core/base/account_base.h"

#include <utility>

#include <google/protobuf/util/time_util.h>

namespace core::base {
namespace {

core::api::Cash NewCash(const core::api::Account& account) {
  core::api::Cash cash;
  cash.set_account_id(account.account_id());
  cash.set_account_name(account.account_name());
  *cash.mutable_created_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  return cash;
}

}  // namespace

// The id and the cash are taken from the parameter in the initializer list, before the body moves
// it away. The cash copies the name given here; a later change of the account record does not
// reach it.
AccountBase::AccountBase(core::api::Account account) : account_id_(account.account_id()), cash_(NewCash(account)) {
  account_.Set(std::move(account));
}

std::string AccountBase::AccountName() const {
  return account_.Read([](const core::api::Account& a) { return a.account_name(); });
}

std::string AccountBase::Title() const {
  return account_.Read([](const core::api::Account& a) { return a.title(); });
}

bool AccountBase::IsActive() const {
  return account_.Read([](const core::api::Account& a) { return a.info().is_active(); });
}

void AccountBase::SetAccountChannel(core::api::AccountChannel channel) { channel_.Set(std::move(channel)); }

bool AccountBase::HasAccountChannel() const {
  return channel_.Read([](const std::optional<core::api::AccountChannel>& c) { return c.has_value(); });
}

std::string AccountBase::ChannelId() const {
  return channel_.Read(
      [](const std::optional<core::api::AccountChannel>& c) { return c ? c->channel_id() : std::string(); });
}

int32_t AccountBase::ChannelMode() const {
  return channel_.Read([](const std::optional<core::api::AccountChannel>& c) { return c ? c->mode() : 0; });
}

int32_t AccountBase::ChannelConnType() const {
  return channel_.Read([](const std::optional<core::api::AccountChannel>& c) { return c ? c->conn_type() : 0; });
}

bool AccountBase::ChannelSsl() const {
  return channel_.Read([](const std::optional<core::api::AccountChannel>& c) { return c && c->conn_ssl(); });
}

}  // namespace core::base
