// gzip compression of byte buffers (RFC 1952), used for the large blobs of backtest results.
//
// Pure functions, thread-safe.
#ifndef YV_PLATFORM_CORE_BASE_GZIP_H_
#define YV_PLATFORM_CORE_BASE_GZIP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/util/status.h"

namespace core::base {

// The default cap on what UncompressBuf produces, against inputs that expand without bound.
inline constexpr size_t kMaxUncompressedBytes = size_t{1} << 30;

// `data` as one gzip member at compression level 1 (the fastest), with no file name, comment or
// modification time in its header. Empty input gives empty output. Fails (Internal) only when the
// compressor cannot be set up.
yv::Result<std::string> CompressBuf(std::string_view data);

// The decoded bytes of the gzip stream `data`; several members one after another are read as one stream.
// Empty input gives empty output. Errors (InvalidArgument, text beginning "gzip: "): input that does not
// start with a gzip header or holds anything but whole members, a truncated or corrupt stream, a checksum
// or length that does not match, or more than `max_output` decoded bytes.
yv::Result<std::string> UncompressBuf(std::string_view data, size_t max_output = kMaxUncompressedBytes);

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_GZIP_H_
