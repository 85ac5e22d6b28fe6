// EncodedList: the protobuf encoding of a list record (core.api.Orders, core.api.Logs,
// performance.api.IndicatorDurations: field 1 `data`, repeated) built one element at a time, in chunks that are
// never moved or copied as it grows. Growing touches each byte once (a contiguous buffer would copy everything
// at each doubling); chunks grow fourfold from 4 KiB to 256 KiB, then large lists go on in 2 MiB chunks.
//
// Movable, not copyable; not thread-safe (its backtest's lock guards it).
#ifndef YV_PLATFORM_BACKTEST_MODEL_ENCODED_LIST_H_
#define YV_PLATFORM_BACKTEST_MODEL_ENCODED_LIST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace yv::backtest {

class EncodedList {
 public:
  EncodedList() = default;
  ~EncodedList();
  EncodedList(EncodedList&& other) noexcept;
  EncodedList& operator=(EncodedList&& other) noexcept;
  EncodedList(const EncodedList&) = delete;
  EncodedList& operator=(const EncodedList&) = delete;

  // Appends `record` as the next element of `data`.
  void Append(const google::protobuf::MessageLite& record);
  // Appends an element already encoded (its body, without tag and length).
  void AppendEncoded(std::string_view element);

  // Bytes and elements so far.
  size_t size() const { return size_; }
  size_t count() const { return count_; }
  bool empty() const { return size_ == 0; }

  // The encoding in one piece (a copy).
  std::string ToString() const;
  // The encoding piece by piece, in order.
  void ForEachPiece(const std::function<void(std::string_view)>& visit) const;
  // Decodes the list into `list` (cleared first); false when the bytes do not decode.
  bool DecodeInto(google::protobuf::MessageLite* list) const;

 private:
  struct Chunk {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t used = 0;
  };
  uint8_t* Reserve(size_t n);
  // Writes the tag and length of an element of `size` bytes and counts it; answers where its body goes.
  uint8_t* StartElement(size_t size);
  void Release();

  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t count_ = 0;
};

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_MODEL_ENCODED_LIST_H_
