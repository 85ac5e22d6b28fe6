/*
 * Compresses and decompresses whole buffers through zlib's streaming interface. Both directions
 * feed the input in slices that fit zlib's 32-bit counters and call zlib until it reports the end
 * of the stream. Compression writes straight into a growing string, while decompression goes
 * through a fixed chunk, so the size cap is checked before anything is appended.
 */
#include "platform/core/base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace core::base {
namespace {

// windowBits of zlib: a 32 KiB window, plus 16 for the gzip wrapper (gzip only, no zlib or raw streams).
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
constexpr size_t kChunk = 64 * 1024;
// zlib counts in 32-bit units; feed it at most this much at a time.
constexpr size_t kMaxFeed = std::numeric_limits<uInt>::max();

// zlib leaves msg null for some errors, such as a lack of input or output space; the general text
// for the code serves then.
std::string ZlibText(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  return zError(code);
}

}  // namespace

yv::Result<std::string> CompressBuf(std::string_view data) {
  if (data.empty()) return std::string();
  // Zeroed so that the allocator fields are null, which makes zlib use its default allocator; they
  // must be set before the init call.
  z_stream stream{};
  int rc = deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return yv::Status::Internal("gzip: " + std::string(zError(rc)));

  std::string out;
  // Level 1 seldom gets below half; the buffer grows when it does not suffice.
  out.resize(data.size() / 2 + 1024);
  size_t written = 0;
  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  do {
    const size_t feed = std::min(left, kMaxFeed);
    stream.next_in = const_cast<Bytef*>(next);
    stream.avail_in = static_cast<uInt>(feed);
    next += feed;
    left -= feed;
    // Z_FINISH may be given only with the last slice, since it ends the stream.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      // Growing may move the buffer, so next_out is taken afresh each round. For 100000 input
      // bytes the sizes run 51024, then 102048.
      if (written == out.size()) out.resize(out.size() * 2);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      stream.avail_out = static_cast<uInt>(std::min(out.size() - written, kMaxFeed));
      const uInt before = stream.avail_out;
      rc = deflate(&stream, flush);
      // A full output window may hide pending output, so the loop goes on until space is left over
      // and, for the last slice, the trailer is written.
      written += before - stream.avail_out;
    } while (stream.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (left > 0);
  deflateEnd(&stream);
  out.resize(written);
  return out;
}

yv::Result<std::string> UncompressBuf(std::string_view data, size_t max_output) {
  if (data.empty()) return std::string();
  z_stream stream{};
  int rc = inflateInit2(&stream, kGzipWindowBits);
  if (rc != Z_OK) return yv::Status::Internal("gzip: " + std::string(zError(rc)));

  std::string out;
  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  size_t left = data.size();
  char chunk[kChunk];
  yv::Status error;
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const size_t feed = std::min(left, kMaxFeed);
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = static_cast<uInt>(feed);
      next += feed;
      left -= feed;
    }
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    rc = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = sizeof(chunk) - stream.avail_out;
    // The inner min keeps the unsigned subtraction from wrapping. With a cap of 1048575 and 983040
    // bytes held, 65535 remain, so a full chunk of 65536 is refused.
    if (produced > max_output - std::min(out.size(), max_output)) {
      error = yv::Status::InvalidArgument("gzip: uncompressed size exceeds " + std::to_string(max_output) + " bytes");
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      if (stream.avail_in == 0 && left == 0) break;  // the last member ended with the input
      // The reset keeps the unread input, so decoding resumes at the next byte, which must start a
      // gzip header.
      inflateReset(&stream);                         // another member follows
      continue;
    }
    if (rc == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
      error = yv::Status::InvalidArgument("gzip: unexpected end of stream");
      break;
    }
    // Z_BUF_ERROR only means no progress was possible; it is fatal just when the input has run
    // out, as handled above.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error = yv::Status::InvalidArgument("gzip: " + ZlibText(stream, rc));
      break;
    }
    // Catches input that ends inside a header: zlib takes the bytes, reports Z_OK and produces
    // nothing.
    if (rc == Z_OK && produced == 0 && stream.avail_in == 0 && left == 0) {
      error = yv::Status::InvalidArgument("gzip: unexpected end of stream");
      break;
    }
  }
  // The errors above break out of the loop instead of returning, so that the decoder state is
  // freed here.
  inflateEnd(&stream);
  if (!error.ok()) return error;
  return out;
}

}  // namespace core::base
