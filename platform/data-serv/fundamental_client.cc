/*
 * Turns the client's operations into single stub calls. The constructor decides once whether there
 * is a stub, and the operations then read only that pointer. Each operation names a response type
 * and a stub method and passes on the caller's context and request; Invoke adds this client's
 * not-connected text, and StubCall produces the result, which comes back untouched. The operations
 * change no member, so they need no order among themselves, but gRPC requires a fresh
 * ClientContext for each call.
 */
#include "platform/data-serv/fundamental_client.h"

#include <utility>

#include "platform/data-serv/stub_call.h"

namespace yv::marketdata {
namespace {

// One call through a stub method (stub_call.h).
template <typename Rsp, typename Req, typename Stub, typename Method>
rpc::RpcResult<Rsp> Invoke(Stub* stub, Method method, grpc::ClientContext& context, const Req& request) {
  // Rsp is written out because it appears only in the return type, where the compiler cannot
  // deduce it; the other types follow from the arguments. The stub may be null here and is not
  // dereferenced before StubCall, which also gets the text for that case.
  return StubCall<Rsp>(stub, method, context, request, FundamentalClient::kNotConnectedText);
}

}  // namespace

// The order of the members in the class matters: channel_ is declared first, so it is filled
// before stub_ is built from it. The stub must read channel_, not the parameter, which is empty
// after the move. With a null channel NewStub is not called, stub_ stays null and connected()
// gives false.
FundamentalClient::FundamentalClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)),
      stub_(channel_ ? fundamental::api::FundamentalService::NewStub(channel_) : nullptr) {}

rpc::RpcResult<fundamental::api::GetFundamentalsRsp> FundamentalClient::GetFundamentals(
    grpc::ClientContext& context, const fundamental::api::GetFundamentalsReq& request) const {
  // Taking the address of a Stub method needs no object, so this line is valid with a null stub_
  // too. The method can be const because get() on a const unique_ptr still gives a pointer to a
  // non-const Stub.
  return Invoke<fundamental::api::GetFundamentalsRsp>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetFundamentals, context, request);
}

// Answers with the same message type as GetFundamentals, so a caller can handle both results with
// the same code; only the request type and the stub method differ, and these two must change
// together.
rpc::RpcResult<fundamental::api::GetFundamentalsRsp> FundamentalClient::GetFundamentalsN(
    grpc::ClientContext& context, const fundamental::api::GetFundamentalsNReq& request) const {
  return Invoke<fundamental::api::GetFundamentalsRsp>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetFundamentalsN, context, request);
}

// The answer is a data::api message while the request is a fundamental::api one, so the type given
// to Invoke cannot be derived from the request's name.
rpc::RpcResult<data::api::InstrumentInfos> FundamentalClient::GetInstrumentInfos(
    grpc::ClientContext& context, const fundamental::api::GetInstrumentInfosReq& request) const {
  return Invoke<data::api::InstrumentInfos>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetInstrumentInfos, context, request);
}

// Shares its response type with GetInstrumentInfos, so the result's type does not tell which of
// the two calls was made.
rpc::RpcResult<data::api::InstrumentInfos> FundamentalClient::GetFuzzyMatchInstrumentInfos(
    grpc::ClientContext& context, const fundamental::api::GetFuzzyMatchInstrumentInfosReq& request) const {
  return Invoke<data::api::InstrumentInfos>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetFuzzyMatchInstrumentInfos, context, request);
}

rpc::RpcResult<data::api::Instruments> FundamentalClient::GetInstruments(
    grpc::ClientContext& context, const fundamental::api::GetInstrumentsReq& request) const {
  return Invoke<data::api::Instruments>(stub_.get(), &fundamental::api::FundamentalService::Stub::GetInstruments,
                                        context, request);
}

// Returns the same type as GetInstruments, but through a separate stub method with its own request
// type; a request built for one does not fit the other.
rpc::RpcResult<data::api::Instruments> FundamentalClient::GetHistoryInstruments(
    grpc::ClientContext& context, const fundamental::api::GetHistoryInstrumentsReq& request) const {
  return Invoke<data::api::Instruments>(stub_.get(), &fundamental::api::FundamentalService::Stub::GetHistoryInstruments,
                                        context, request);
}

rpc::RpcResult<data::api::Constituents> FundamentalClient::GetConstituents(
    grpc::ClientContext& context, const fundamental::api::GetConstituentsReq& request) const {
  return Invoke<data::api::Constituents>(stub_.get(), &fundamental::api::FundamentalService::Stub::GetConstituents,
                                         context, request);
}

rpc::RpcResult<fundamental::api::GetSectorRsp> FundamentalClient::GetSector(
    grpc::ClientContext& context, const fundamental::api::GetSectorReq& request) const {
  return Invoke<fundamental::api::GetSectorRsp>(stub_.get(), &fundamental::api::FundamentalService::Stub::GetSector,
                                                context, request);
}

// GetSector, this operation and GetConcept have the same form but three unrelated response types,
// so code that reads one answer does not accept another.
rpc::RpcResult<fundamental::api::GetIndustryRsp> FundamentalClient::GetIndustry(
    grpc::ClientContext& context, const fundamental::api::GetIndustryReq& request) const {
  return Invoke<fundamental::api::GetIndustryRsp>(stub_.get(), &fundamental::api::FundamentalService::Stub::GetIndustry,
                                                  context, request);
}

rpc::RpcResult<fundamental::api::GetConceptRsp> FundamentalClient::GetConcept(
    grpc::ClientContext& context, const fundamental::api::GetConceptReq& request) const {
  return Invoke<fundamental::api::GetConceptRsp>(stub_.get(), &fundamental::api::FundamentalService::Stub::GetConcept,
                                                 context, request);
}

rpc::RpcResult<fundamental::api::GetTradingDatesRsp> FundamentalClient::GetTradingDates(
    grpc::ClientContext& context, const fundamental::api::GetTradingDatesReq& request) const {
  return Invoke<fundamental::api::GetTradingDatesRsp>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetTradingDates, context, request);
}

// The previous and the next trading date come from two stub methods with separate request and
// response types, not from one call with a direction.
rpc::RpcResult<fundamental::api::GetPreviousTradingDateRsp> FundamentalClient::GetPreviousTradingDate(
    grpc::ClientContext& context, const fundamental::api::GetPreviousTradingDateReq& request) const {
  return Invoke<fundamental::api::GetPreviousTradingDateRsp>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetPreviousTradingDate, context, request);
}

rpc::RpcResult<fundamental::api::GetNextTradingDateRsp> FundamentalClient::GetNextTradingDate(
    grpc::ClientContext& context, const fundamental::api::GetNextTradingDateReq& request) const {
  return Invoke<fundamental::api::GetNextTradingDateRsp>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetNextTradingDate, context, request);
}

rpc::RpcResult<fundamental::api::GetTradingTimesRsp> FundamentalClient::GetTradingTimes(
    grpc::ClientContext& context, const fundamental::api::GetTradingTimesReq& request) const {
  return Invoke<fundamental::api::GetTradingTimesRsp>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetTradingTimes, context, request);
}

// The answer is moved or built into the caller's result and nothing is kept here, so asking again
// makes another call.
rpc::RpcResult<data::api::Dividends> FundamentalClient::GetDividends(
    grpc::ClientContext& context, const fundamental::api::GetDividendsReq& request) const {
  return Invoke<data::api::Dividends>(stub_.get(), &fundamental::api::FundamentalService::Stub::GetDividends, context,
                                      request);
}

// Uses the Dividends message of GetDividends; the stub method named below is what selects the
// snapshot call.
rpc::RpcResult<data::api::Dividends> FundamentalClient::GetDividendsSnapshot(
    grpc::ClientContext& context, const fundamental::api::GetDividendsSnapshotReq& request) const {
  return Invoke<data::api::Dividends>(stub_.get(), &fundamental::api::FundamentalService::Stub::GetDividendsSnapshot,
                                      context, request);
}

rpc::RpcResult<data::api::ContinuousContracts> FundamentalClient::GetContinuousContracts(
    grpc::ClientContext& context, const fundamental::api::GetContinuousContractsReq& request) const {
  return Invoke<data::api::ContinuousContracts>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetContinuousContracts, context, request);
}

// Like the operations above, a new one needs three matching parts: the response type in both the
// signature and the Invoke argument, the request type, and the stub method that takes them.
rpc::RpcResult<fundamental::api::GetOptionsByUnderlyingRsp> FundamentalClient::GetOptionsByUnderlying(
    grpc::ClientContext& context, const fundamental::api::GetOptionsByUnderlyingReq& request) const {
  return Invoke<fundamental::api::GetOptionsByUnderlyingRsp>(
      stub_.get(), &fundamental::api::FundamentalService::Stub::GetOptionsByUnderlying, context, request);
}

}  // namespace yv::marketdata
