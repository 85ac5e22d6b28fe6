// MethodBinder: registration of a service class's member functions on the RPC door, one line per method.
// The kind of handler follows from the member function's signature (const or not):
//
//   Result<Rsp> S::F(std::string_view user_id, const Req&)   per user: the verified caller's user id
//   Result<Rsp> S::F(std::string_view user_id, Req&&)        the same, taking the request over (no copy)
//   Result<EncodedRecord<Rsp>> S::F(std::string_view user_id, Req&&)   the same, the answer already encoded
//   Result<EncodedRecord<Rsp>> S::F(std::string_view user_id, const Req&)
//   Result<Rsp> S::F(std::string_view user_id, F forwarded, const Req&)   (or Req&&) per user, with what the
//                                       service must forward of the call: F::From(const CallContext&) makes it
//   Result<Rsp> S::F(const rpc::Profile&, const Req&)         per user: the caller's whole profile
//   Result<Rsp> S::F(const Req&)   or   Rsp S::F(const Req&)  no user needed (the token checks still ran)
//   RpcResult<Rsp> S::F(CallContext&, const Req&)             the call itself (metadata, peer, deadline)
//   RpcStatus S::F(CallContext&, const Req&, ServerStreamWriter<Rsp>&)   a server stream (Stream)
//   RpcStatus S::F(CallContext&, ServerStreamReader<Req>&, ServerStreamWriter<Rsp>&)   both ways (Bidi)
//
// The per-user kinds answer a call without a profile with GetUserProfile's Unauthenticated error and do not
// call the service. A Status error becomes the system's plain error text (FromStatus: Unknown, with
// Unauthenticated kept; MapErrors sets another mapping for the methods bound after it). Request and answer types come
// from the signature and are checked by the door against the schema. The door writes each method's debug record ("in",
// "res", "error") on the logger given here (none: the door's), unless the method's options turn it off.
//
// Example:
//   rpc::MethodBinder<const TagServer> bind(door, "term.api.TagService", tags, logger);
//   bind.Unary("AddTag", &TagServer::AddTag).Unary("GetTags", &TagServer::GetTags);
//   return bind.status();
//
// Registration is not thread-safe (start-up, before the server serves); `server` must outlive the door.
#ifndef YV_PLATFORM_CORE_AUTH_RPC_METHODS_H_
#define YV_PLATFORM_CORE_AUTH_RPC_METHODS_H_

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/core/auth/call_context.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/encoded_record.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::rpc {
namespace methods_internal {

// How a Status error becomes the call's status.
using ErrorMap = RpcStatus (*)(const Status&);

template <typename R>
struct Answer {
  using Type = R;  // a plain answer record
  static RpcResult<R> Map(R&& value, ErrorMap) { return std::move(value); }
};
template <typename T>
struct Answer<Result<T>> {
  using Type = T;
  static RpcResult<T> Map(Result<T>&& result, ErrorMap map) {
    if (!result.ok()) return map(result.status());
    return std::move(result).value();
  }
};
template <typename T>
struct Answer<RpcResult<T>> {
  using Type = T;
  static RpcResult<T> Map(RpcResult<T>&& result, ErrorMap) { return std::move(result); }
};

template <typename F>
struct Member;
template <typename S, typename R, typename... A>
struct Member<R (S::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <typename S, typename R, typename... A>
struct Member<R (S::*)(A...) const> : Member<R (S::*)(A...)> {};

template <typename T>
using Bare = std::remove_cvref_t<T>;

template <typename T>
struct EncodedOf {
  static constexpr bool kIs = false;
};
template <typename T>
struct EncodedOf<EncodedRecord<T>> {
  static constexpr bool kIs = true;
  using Type = T;
};

}  // namespace methods_internal

template <typename S>
class MethodBinder {
 public:
  // Starts binding `service` ("term.api.TagService"); `defaults` apply to every method bound without
  // options of its own.
  MethodBinder(RpcDoor& door, std::string_view service, S& server, std::optional<Logger> logger = std::nullopt,
               MethodOptions defaults = {})
      : binder_(door.Service(service, std::move(logger))), server_(&server), defaults_(defaults) {}

  template <typename Fn>
  MethodBinder& Unary(std::string_view method, Fn fn, std::optional<MethodOptions> options = std::nullopt) {
    using M = methods_internal::Member<Fn>;
    using Args = typename M::Args;
    using A = methods_internal::Answer<methods_internal::Bare<typename M::Ret>>;
    using Rsp = typename A::Type;
    S* s = server_;
    const methods_internal::ErrorMap map = map_;
    if constexpr (std::tuple_size_v<Args> == 3) {
      // A per-user handler that is given what it must forward of the call.
      static_assert(std::is_same_v<methods_internal::Bare<std::tuple_element_t<0, Args>>, std::string_view>,
                    "a handler given the call's forwarded part takes the user id first");
      using Forwarded = methods_internal::Bare<std::tuple_element_t<1, Args>>;
      using Req = methods_internal::Bare<std::tuple_element_t<2, Args>>;
      if constexpr (std::is_rvalue_reference_v<std::tuple_element_t<2, Args>>) {
        binder_.template UnaryTakingRequest<Req, Rsp>(
            method,
            [s, fn, map](CallContext& context, Req&& request) -> RpcResult<Rsp> {
              RpcResult<ProfilePtr> profile = GetUserProfile(context);
              if (!profile.ok()) return profile.status();
              return A::Map(
                  (s->*fn)(std::string_view((*profile)->user_id()), Forwarded::From(context), std::move(request)), map);
            },
            options.value_or(defaults_));
      } else {
        binder_.template Unary<Req, Rsp>(
            method,
            [s, fn, map](CallContext& context, const Req& request) -> RpcResult<Rsp> {
              RpcResult<ProfilePtr> profile = GetUserProfile(context);
              if (!profile.ok()) return profile.status();
              return A::Map((s->*fn)(std::string_view((*profile)->user_id()), Forwarded::From(context), request), map);
            },
            options.value_or(defaults_));
      }
    } else if constexpr (std::tuple_size_v<Args> == 1) {
      using Req = methods_internal::Bare<std::tuple_element_t<0, Args>>;
      binder_.template Unary<Req, Rsp>(
          method,
          [s, fn, map](CallContext&, const Req& request) -> RpcResult<Rsp> { return A::Map((s->*fn)(request), map); },
          options.value_or(defaults_));
    } else {
      static_assert(std::tuple_size_v<Args> == 2,
                    "a unary handler takes (user id, forwarded, request), (first, request) or (request)");
      using First = methods_internal::Bare<std::tuple_element_t<0, Args>>;
      using Req = methods_internal::Bare<std::tuple_element_t<1, Args>>;
      if constexpr (methods_internal::EncodedOf<Rsp>::kIs) {
        // A per-user handler whose answer comes encoded.
        static_assert(std::is_same_v<First, std::string_view>, "an encoded answer's handler takes the user id");
        using Record = typename methods_internal::EncodedOf<Rsp>::Type;
        binder_.template UnaryEncoded<Req, Record>(
            method,
            [s, fn, map](CallContext& context, Req& request) -> RpcResult<Rsp> {
              RpcResult<ProfilePtr> profile = GetUserProfile(context);
              if (!profile.ok()) return profile.status();
              const std::string_view user((*profile)->user_id());
              if constexpr (std::is_rvalue_reference_v<std::tuple_element_t<1, Args>>) {
                return A::Map((s->*fn)(user, std::move(request)), map);
              } else {
                return A::Map((s->*fn)(user, request), map);
              }
            },
            options.value_or(defaults_));
      } else if constexpr (std::is_rvalue_reference_v<std::tuple_element_t<1, Args>>) {
        // A per-user handler that takes its request over.
        static_assert(std::is_same_v<First, std::string_view>, "a handler taking its request takes the user id");
        binder_.template UnaryTakingRequest<Req, Rsp>(
            method,
            [s, fn, map](CallContext& context, Req&& request) -> RpcResult<Rsp> {
              RpcResult<ProfilePtr> profile = GetUserProfile(context);
              if (!profile.ok()) return profile.status();
              return A::Map((s->*fn)(std::string_view((*profile)->user_id()), std::move(request)), map);
            },
            options.value_or(defaults_));
      } else if constexpr (std::is_same_v<First, CallContext>) {
        binder_.template Unary<Req, Rsp>(
            method,
            [s, fn, map](CallContext& context, const Req& request) -> RpcResult<Rsp> {
              return A::Map((s->*fn)(context, request), map);
            },
            options.value_or(defaults_));
      } else {
        static_assert(std::is_same_v<First, std::string_view> || std::is_same_v<First, Profile>,
                      "a per-user handler takes the user id (std::string_view) or the Profile first");
        binder_.template Unary<Req, Rsp>(
            method,
            [s, fn, map](CallContext& context, const Req& request) -> RpcResult<Rsp> {
              RpcResult<ProfilePtr> profile = GetUserProfile(context);
              if (!profile.ok()) return profile.status();
              if constexpr (std::is_same_v<First, std::string_view>) {
                return A::Map((s->*fn)(std::string_view((*profile)->user_id()), request), map);
              } else {
                return A::Map((s->*fn)(**profile, request), map);
              }
            },
            options.value_or(defaults_));
      }
    }
    return *this;
  }

  template <typename Fn>
  MethodBinder& Stream(std::string_view method, Fn fn, std::optional<MethodOptions> options = std::nullopt) {
    using M = methods_internal::Member<Fn>;
    using Args = typename M::Args;
    static_assert(std::tuple_size_v<Args> == 3, "a streaming handler takes (CallContext&, request, writer&)");
    using Req = methods_internal::Bare<std::tuple_element_t<1, Args>>;
    using Writer = methods_internal::Bare<std::tuple_element_t<2, Args>>;
    using Rsp = typename Writer::Message;
    S* s = server_;
    binder_.template ServerStream<Req, Rsp>(
        method,
        [s, fn](CallContext& context, const Req& request, ServerStreamWriter<Rsp>& writer) {
          return (s->*fn)(context, request, writer);
        },
        options.value_or(defaults_));
    return *this;
  }

  template <typename Fn>
  MethodBinder& Bidi(std::string_view method, Fn fn, std::optional<MethodOptions> options = std::nullopt) {
    using M = methods_internal::Member<Fn>;
    using Args = typename M::Args;
    static_assert(std::tuple_size_v<Args> == 3, "a bidirectional handler takes (CallContext&, reader&, writer&)");
    using Req = typename methods_internal::Bare<std::tuple_element_t<1, Args>>::Message;
    using Rsp = typename methods_internal::Bare<std::tuple_element_t<2, Args>>::Message;
    S* s = server_;
    binder_.template BidiStream<Req, Rsp>(
        method,
        [s, fn](CallContext& context, ServerStreamReader<Req>& reader, ServerStreamWriter<Rsp>& writer) {
          return (s->*fn)(context, reader, writer);
        },
        options.value_or(defaults_));
    return *this;
  }

  // The mapping of Status errors of the methods bound from here on (FromStatus until set).
  MethodBinder& MapErrors(methods_internal::ErrorMap map) {
    map_ = map;
    return *this;
  }

  // Ok, or the first binding error.
  const RpcStatus& status() const { return binder_.status(); }

 private:
  RpcDoor::ServiceBinder binder_;
  S* server_;
  MethodOptions defaults_;
  methods_internal::ErrorMap map_ = &FromStatus;
};

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_RPC_METHODS_H_
