/*
 * Header edits, answer building and request cancellation for the gateway's HTTP values.
 * RequestScope keeps its callbacks under mu_ but runs them after releasing it, so a slow callback
 * does not block others on that lock.
 */
#include "platform/core/restgw/http_types.h"

#include "platform/core/util/text.h"

namespace yv::gateway {

std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The view points into `headers` and is valid just until the list is changed.
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> FindHeaders(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) values.emplace_back(value);
  }
  return values;
}

void RemoveHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& field) { return EqualsIgnoreCase(field.first, name); });
}

void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  // `name` must not view a string inside `headers`, as the removal may free it before the new
  // field is built. The new field goes to the end of the list.
  RemoveHeader(headers, name);
  headers.emplace_back(std::string(name), std::move(value));
}

HttpResponse PlainTextResponse(int status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.body = std::move(text);
  return response;
}

bool TakeWholeBody(HttpResponse& response) {
  if (!response.pieces) return true;
  const std::shared_ptr<BodyPieces> pieces = std::move(response.pieces);  // leaves response.pieces null
  for (;;) {
    // Pieces are appended straight after the first part already in the body, so a failure leaves a
    // partial body behind.
    switch (pieces->Next(&response.body)) {
      case BodyPieces::Step::kMore:
        continue;
      case BodyPieces::Step::kDone:
        return true;
      case BodyPieces::Step::kFailed:
        return false;
    }
  }
}

void RequestScope::Cancel() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is set under mu_ so that a hook being installed is either found here or sees the
    // flag and is run by SetCancelHook. A second caller returns without waiting for the hook.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    hook = std::move(hook_);
    hook_ = nullptr;
    if (hook) hook_running_ = true;
  }
  if (hook) {
    hook();
    std::lock_guard<std::mutex> lock(mu_);
    hook_running_ = false;
    hook_done_.notify_all();
  }
}

void RequestScope::SetCancelHook(std::function<void()> hook) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits out a hook that Cancel is running, so a hook run by Cancel must not call SetCancelHook
  // on its own scope: it would wait for itself.
  hook_done_.wait(lock, [&] { return !hook_running_; });
  if (cancelled_.load(std::memory_order_acquire)) {
    hook_ = nullptr;
    lock.unlock();
    if (hook) hook();
    return;
  }
  hook_ = std::move(hook);
}

void RequestScope::SetPanicHandler(std::function<void(std::string)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  panic_ = std::move(handler);
}

bool RequestScope::Panic(std::string what) {
  std::function<void(std::string)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied rather than moved, so the handler stays installed for a later call.
    handler = panic_;
  }
  if (!handler) return false;
  handler(std::move(what));
  return true;
}

}  // namespace yv::gateway
