// Broker micro-benchmarks: matching a publication against 10,000 subscriptions, encoding one PUBLISH for
// 1,000 subscribers, and the whole in-process fan-out into 1,000 sessions.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "broker/packet.h"
#include "broker/session.h"
#include "broker/topic_tree.h"

namespace yv::broker {
namespace {

// Times the broker's publish path with Google Benchmark: finding a topic's subscribers in a
// TopicTree, encoding a PUBLISH or only its header, and handing one message to attached sessions.
// The match benchmarks register NullSubscriber objects and the session benchmark attaches a
// NullLink; both ignore what they are told, so no network takes part. Each benchmark prepares its
// data before the timed loop. The first counts one item per publication, the others one per
// subscriber, so their item rates are not directly comparable.
class NullSubscriber : public Subscriber {
 public:
  void OnPublish(const MessagePtr&, uint8_t) override {}
};

class NullLink : public SessionLink {
 public:
  void OnOutboundReady() override {}
  void OnTakenOver() override {}
};

// The event payload of a typical order record in JSON, about 300 bytes.
std::string OrderPayload() {
  return R"({"accountId":"a17","clOrdId":"4f2b9c0e-7d1a-4c2e-9f4b-5e6d7c8b9a01","symbol":"SHFE.rb2410",)"
         R"("side":1,"positionEffect":1,"orderType":1,"price":3621.0,"volume":5,"filledVolume":2,)"
         R"("filledVwap":3620.5,"status":2,"createdAt":"2024-06-03T09:31:07.125Z","updatedAt":)"
         R"("2024-06-03T09:31:07.380Z","strategyId":"s3"})";
}

// 2,500 users with four filters each, the shapes the user interface and strategy programs subscribe.
void FillTenThousand(TopicTree& tree, std::vector<std::shared_ptr<Subscriber>>& keep) {
  // One subscriber object holds all four filters of a user. The caller's vector keeps a reference
  // to it, so the object lives at least as long as that vector.
  for (int u = 0; u < 2500; ++u) {
    auto sub = std::make_shared<NullSubscriber>();
    keep.push_back(sub);
    for (const std::string& filter :
         {fmt::format("pb/users/u{}/#", u), fmt::format("json/users/u{}/accounts/+/order", u),
          fmt::format("json/users/u{}/strategies/+/log", u), fmt::format("+/users/u{}/accounts/a{}/cash", u, u)}) {
      (void)tree.Subscribe(filter, 0, sub);
    }
  }
}

void BM_TopicMatch10000Subscriptions(benchmark::State& state) {
  TopicTree tree;
  std::vector<std::shared_ptr<Subscriber>> keep;
  FillTenThousand(tree, keep);
  std::vector<std::string> topics;
  // Every seventh user from 0 to 2499 gives 358 users and 716 topics. By the MQTT wildcard rules
  // each topic matches one filter: for u7 the pb topic falls under pb/users/u7/#, the json topic
  // under json/users/u7/accounts/+/order, and the cash filter differs in its last level.
  for (int u = 0; u < 2500; u += 7) {
    topics.push_back(fmt::format("pb/users/u{}/accounts/a{}/order", u, u));
    topics.push_back(fmt::format("json/users/u{}/accounts/a{}/order", u, u));
  }
  std::vector<Subscription> out;
  size_t i = 0;
  size_t matched = 0;
  for (auto _ : state) {
    (void)tree.Subscribers(topics[i++ % topics.size()], 0, out);
    matched += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["matches_per_publish"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TopicMatch10000Subscriptions);

// One topic that 1,000 subscribers hold among the 10,000 subscriptions.
void BM_TopicMatch1000SubscribersOfOneTopic(benchmark::State& state) {
  TopicTree tree;
  std::vector<std::shared_ptr<Subscriber>> keep;
  FillTenThousand(tree, keep);
  // These come on top of the 10,000 from the helper. Odd i takes the # filter and even i the +
  // filter, 500 each, and both match the topic looked up below.
  for (int i = 0; i < 1000; ++i) {
    auto sub = std::make_shared<NullSubscriber>();
    keep.push_back(sub);
    (void)tree.Subscribe(i % 2 ? "pb/users/shared/#" : "pb/users/shared/accounts/+/order", 0, sub);
  }
  std::vector<Subscription> out;
  for (auto _ : state) {
    (void)tree.Subscribers("pb/users/shared/accounts/a1/order", 0, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TopicMatch1000SubscribersOfOneTopic);

constexpr int kSubscribers = 1000;

// QoS 0: every subscriber gets the same bytes, so the PUBLISH is encoded once and shared.
void BM_EncodePublishOnceFor1000Subscribers(benchmark::State& state) {
  std::string payload = OrderPayload();
  PublishView view{"json/users/u17/accounts/a17/order", payload, 0, false, false, 0};
  std::vector<std::shared_ptr<const std::string>> queues(kSubscribers);
  for (auto _ : state) {
    auto bytes = std::make_shared<std::string>(PublishEncodedLength(view), '\0');
    (void)EncodePublishTo(view, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes->data()), bytes->size()));
    // Each assignment shares the new string and drops a reference to the old one, copying no
    // bytes. From the second round on, the last assignment frees the previous string, so that cost
    // is timed too.
    for (auto& q : queues) q = bytes;
    benchmark::DoNotOptimize(queues.data());
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
}
BENCHMARK(BM_EncodePublishOnceFor1000Subscribers);

// QoS 1: each subscriber has its own packet id; the whole packet is encoded per subscriber.
void BM_EncodePublishPerSubscriberFor1000Subscribers(benchmark::State& state) {
  std::string payload = OrderPayload();
  PublishView view{"json/users/u17/accounts/a17/order", payload, 1, false, false, 1};
  // One buffer serves every packet: an MQTT packet id takes two bytes whatever its value, so the
  // length computed for id 1 also fits id 1000.
  std::string out(PublishEncodedLength(view), '\0');
  std::span<uint8_t> span(reinterpret_cast<uint8_t*>(out.data()), out.size());
  for (auto _ : state) {
    for (int s = 0; s < kSubscribers; ++s) {
      // Ids run from 1 to 1000, since MQTT forbids packet id 0 at QoS 1.
      view.packet_id = static_cast<uint16_t>(s + 1);
      (void)EncodePublishTo(view, span);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
  state.SetBytesProcessed(state.iterations() * kSubscribers * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodePublishPerSubscriberFor1000Subscribers);

// QoS 1 with the shared payload written after a per-subscriber header (gather write).
void BM_EncodePublishHeaderFor1000Subscribers(benchmark::State& state) {
  std::string payload = OrderPayload();
  PublishView view{"json/users/u17/accounts/a17/order", payload, 1, false, false, 1};
  // The topic has 33 bytes, so an MQTT 3.1.1 header needs at most 5 + 2 + 33 + 2 = 42: type and
  // remaining length, topic length, topic, packet id. A longer topic may need a larger buffer.
  std::string header(64, '\0');
  std::span<uint8_t> span(reinterpret_cast<uint8_t*>(header.data()), header.size());
  for (auto _ : state) {
    for (int s = 0; s < kSubscribers; ++s) {
      view.packet_id = static_cast<uint16_t>(s + 1);
      (void)EncodePublishHeaderTo(view, span);
      benchmark::DoNotOptimize(header.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
}
BENCHMARK(BM_EncodePublishHeaderFor1000Subscribers);

// The in-process publish path: match, then offer the shared message to 1,000 attached sessions.
void BM_FanOutInto1000Sessions(benchmark::State& state) {
  TopicTree tree;
  SessionSettings settings;
  settings.max_queued = 4096;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<Session::Attachment> attachments;
  auto link = std::make_shared<NullLink>();
  for (int i = 0; i < kSubscribers; ++i) {
    auto s = std::make_shared<Session>("shared", fmt::format("c{}", i), false, settings, tree, Logger());
    // sessions[i] and attachments[i] belong together; the drain below relies on both vectors being
    // filled in the same order.
    attachments.push_back(s->Attach(link).attachment);
    (void)s->Subscribe("json/users/shared/#", 0);
    sessions.push_back(s);
  }
  MessagePtr message = MakeMessage("json/users/shared/accounts/a1/order", OrderPayload());
  std::vector<Subscription> subs;
  int round = 0;
  for (auto _ : state) {
    (void)tree.Subscribers(message->topic, message->qos, subs);
    for (const auto& sub : subs) sub.subscriber->OnPublish(message, sub.qos);
    // Each session is offered one message per round, so at most 1,024 wait when the queues are
    // drained, well under max_queued. Without the drain the queues would keep growing towards that
    // limit. The timer is paused because draining is not part of publishing.
    if (++round % 1024 == 0) {
      state.PauseTiming();
      for (size_t i = 0; i < sessions.size(); ++i) sessions[i]->TakeOutbound(attachments[i], 4096);
      state.ResumeTiming();
    }
  }
  for (auto& s : sessions) s->Discard();
  state.SetItemsProcessed(state.iterations() * kSubscribers);
}
BENCHMARK(BM_FanOutInto1000Sessions);

}  // namespace
}  // namespace yv::broker

BENCHMARK_MAIN();
