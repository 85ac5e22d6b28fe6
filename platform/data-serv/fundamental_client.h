// FundamentalClient: the client of fundamental.api.FundamentalService, the remote fundamental data service
// (instruments, trading times and reference data).
//
// One operation per method of the service, in the schema's order. Each makes one unary call with the
// caller's context (deadline, metadata and compression are set there) and gives the answer, which then
// belongs to the caller, with its unknown fields discarded; or the call's error unchanged (code and text
// as the framework or the service gave them). The client neither checks requests, retries nor logs.
//
// A client made without a channel stands for a service that the directory does not list: each
// operation fails at once with Unavailable kNotConnectedText and sends nothing.
//
// Thread-safe: one client serves any number of concurrent callers; the channel is shared, never closed.
#ifndef YV_PLATFORM_DATA_SERV_FUNDAMENTAL_CLIENT_H_
#define YV_PLATFORM_DATA_SERV_FUNDAMENTAL_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <string_view>

#include "fundamental.service.grpc.pb.h"
#include "platform/core/auth/rpc_status.h"

namespace yv::marketdata {

class FundamentalClient {
 public:
  // The directory name of the service.
  static constexpr std::string_view kServiceName = "ds-core-rpc";
  // The error text of every operation of a client without a channel.
  static constexpr std::string_view kNotConnectedText =
      "fundamental data service \"ds-core-rpc\" is not in the service directory";

  // Over `channel` (no I/O); null makes a client without a connection.
  explicit FundamentalClient(std::shared_ptr<grpc::Channel> channel);
  FundamentalClient(const FundamentalClient&) = delete;
  FundamentalClient& operator=(const FundamentalClient&) = delete;

  bool connected() const { return stub_ != nullptr; }

  rpc::RpcResult<fundamental::api::GetFundamentalsRsp> GetFundamentals(
      grpc::ClientContext& context, const fundamental::api::GetFundamentalsReq& request) const;
  rpc::RpcResult<fundamental::api::GetFundamentalsRsp> GetFundamentalsN(
      grpc::ClientContext& context, const fundamental::api::GetFundamentalsNReq& request) const;
  rpc::RpcResult<data::api::InstrumentInfos> GetInstrumentInfos(
      grpc::ClientContext& context, const fundamental::api::GetInstrumentInfosReq& request) const;
  rpc::RpcResult<data::api::InstrumentInfos> GetFuzzyMatchInstrumentInfos(
      grpc::ClientContext& context, const fundamental::api::GetFuzzyMatchInstrumentInfosReq& request) const;
  rpc::RpcResult<data::api::Instruments> GetInstruments(grpc::ClientContext& context,
                                                        const fundamental::api::GetInstrumentsReq& request) const;
  rpc::RpcResult<data::api::Instruments> GetHistoryInstruments(
      grpc::ClientContext& context, const fundamental::api::GetHistoryInstrumentsReq& request) const;
  rpc::RpcResult<data::api::Constituents> GetConstituents(grpc::ClientContext& context,
                                                          const fundamental::api::GetConstituentsReq& request) const;
  rpc::RpcResult<fundamental::api::GetSectorRsp> GetSector(grpc::ClientContext& context,
                                                           const fundamental::api::GetSectorReq& request) const;
  rpc::RpcResult<fundamental::api::GetIndustryRsp> GetIndustry(grpc::ClientContext& context,
                                                               const fundamental::api::GetIndustryReq& request) const;
  rpc::RpcResult<fundamental::api::GetConceptRsp> GetConcept(grpc::ClientContext& context,
                                                             const fundamental::api::GetConceptReq& request) const;
  rpc::RpcResult<fundamental::api::GetTradingDatesRsp> GetTradingDates(
      grpc::ClientContext& context, const fundamental::api::GetTradingDatesReq& request) const;
  rpc::RpcResult<fundamental::api::GetPreviousTradingDateRsp> GetPreviousTradingDate(
      grpc::ClientContext& context, const fundamental::api::GetPreviousTradingDateReq& request) const;
  rpc::RpcResult<fundamental::api::GetNextTradingDateRsp> GetNextTradingDate(
      grpc::ClientContext& context, const fundamental::api::GetNextTradingDateReq& request) const;
  rpc::RpcResult<fundamental::api::GetTradingTimesRsp> GetTradingTimes(
      grpc::ClientContext& context, const fundamental::api::GetTradingTimesReq& request) const;
  rpc::RpcResult<data::api::Dividends> GetDividends(grpc::ClientContext& context,
                                                    const fundamental::api::GetDividendsReq& request) const;
  rpc::RpcResult<data::api::Dividends> GetDividendsSnapshot(
      grpc::ClientContext& context, const fundamental::api::GetDividendsSnapshotReq& request) const;
  rpc::RpcResult<data::api::ContinuousContracts> GetContinuousContracts(
      grpc::ClientContext& context, const fundamental::api::GetContinuousContractsReq& request) const;
  rpc::RpcResult<fundamental::api::GetOptionsByUnderlyingRsp> GetOptionsByUnderlying(
      grpc::ClientContext& context, const fundamental::api::GetOptionsByUnderlyingReq& request) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<fundamental::api::FundamentalService::Stub> stub_;
};

}  // namespace yv::marketdata

#endif  // YV_PLATFORM_DATA_SERV_FUNDAMENTAL_CLIENT_H_
