// FailingExecutor: an Executor for tests that runs statements on another executor and fails every
// statement whose text starts with a given prefix ("INSERT", "DELETE"), also inside transactions.
#ifndef YV_PLATFORM_RISK_MODEL_FAILING_EXECUTOR_H_
#define YV_PLATFORM_RISK_MODEL_FAILING_EXECUTOR_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/db/db_engine.h"

namespace yv::risk {

class FailingExecutor : public db::Executor {
 public:
  explicit FailingExecutor(db::Executor& inner) : inner_(inner) {}

  // Statements starting with `prefix` fail from now on; "" fails none. Thread-safe.
  void Fail(std::string prefix) {
    std::lock_guard lock(mu_);
    fail_prefix_ = std::move(prefix);
  }

  db::Dialect dialect() const override { return inner_.dialect(); }
  Result<int64_t> Exec(std::string_view sql, const db::Params& args) override {
    const std::string prefix = Prefix();
    if (!prefix.empty() && sql.rfind(prefix, 0) == 0) return Status::IoError("injected failure");
    return inner_.Exec(sql, args);
  }
  Result<db::Rows> Query(std::string_view sql, const db::Params& args) override { return inner_.Query(sql, args); }
  Status InTransaction(const std::function<Status(db::Executor&)>& body) override {
    return inner_.InTransaction([&](db::Executor& tx) {
      FailingExecutor wrapped(tx);
      wrapped.Fail(Prefix());
      return body(wrapped);
    });
  }

 private:
  std::string Prefix() const {
    std::lock_guard lock(mu_);
    return fail_prefix_;
  }

  db::Executor& inner_;
  mutable std::mutex mu_;
  std::string fail_prefix_;  // guarded by mu_
};

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_MODEL_FAILING_EXECUTOR_H_
