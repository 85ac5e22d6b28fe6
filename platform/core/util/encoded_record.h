// EncodedRecord<T>: the protobuf wire encoding of one record of type T, made once and shared by everyone who
// hands it on (an answer, an announcement, a stored row), so that a large record is neither copied nor encoded
// again. The bytes never change once made. A value; thread-safe to share.
#ifndef YV_PLATFORM_CORE_UTIL_ENCODED_RECORD_H_
#define YV_PLATFORM_CORE_UTIL_ENCODED_RECORD_H_

#include <memory>
#include <string>

namespace yv {

template <typename T>
struct EncodedRecord {
  std::shared_ptr<const std::string> bytes;
};

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_ENCODED_RECORD_H_
