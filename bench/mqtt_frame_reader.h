// MqttFrameReader: takes the whole MQTT packets out of the bytes one connection receives, keeping an
// incomplete tail for the next read, and hands each PUBLISH to a visitor with its topic and payload. Used by
// the benchmarks' subscriber sides, which read many sockets and must not block on a half-arrived packet.
//
// Not thread-safe: one reader per connection, fed by one thread at a time.
#ifndef YV_BENCH_MQTT_FRAME_READER_H_
#define YV_BENCH_MQTT_FRAME_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yv::bench {

// One PUBLISH as it arrived. The views point into the reader's buffer or the bytes fed and are valid only
// during the visitor's call.
struct PublishView {
  // False when the topic length or packet id does not fit in the packet; topic and payload are then empty.
  bool well_formed = false;
  std::string_view topic;
  std::string_view payload;
};

class MqttFrameReader {
 public:
  // Appends `data` to what is left of earlier reads and calls `on_publish(const PublishView&)` for each
  // complete PUBLISH, in order; other packet types are skipped. An incomplete last packet is kept for the
  // next call. Returns the number of PUBLISH packets taken, well formed or not.
  template <typename Visitor>
  uint64_t Feed(std::string_view data, Visitor&& on_publish) {
    std::string_view view = data;
    if (!carry_.empty()) {
      carry_.append(data);
      view = carry_;
    }
    size_t off = 0;
    uint64_t publishes = 0;
    while (const std::optional<Frame> frame = NextFrame(view.substr(off))) {
      if (frame->type == kPublishType) {
        ++publishes;
        on_publish(DecodePublish(*frame));
      }
      off += frame->size;
    }
    if (carry_.empty()) {
      carry_.assign(view.substr(off));
    } else {
      carry_.erase(0, off);
    }
    return publishes;
  }

  // Bytes held back from earlier calls (an incomplete packet).
  size_t pending() const { return carry_.size(); }

 private:
  static constexpr uint8_t kPublishType = 3;

  struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;      // the low four bits of the fixed header
    std::string_view body;  // the variable header and payload
    size_t size = 0;        // fixed header and body
  };

  // The packet at the start of `bytes`; nullopt while it has not arrived whole.
  static std::optional<Frame> NextFrame(std::string_view bytes);
  // Topic and payload of a PUBLISH frame.
  static PublishView DecodePublish(const Frame& frame);

  std::string carry_;
};

}  // namespace yv::bench

#endif  // YV_BENCH_MQTT_FRAME_READER_H_
