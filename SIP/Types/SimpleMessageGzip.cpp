// gzip compression and inflation of message bodies (zlib, window bits 31:
// the gzip wrapper with a 32 KB window).
#include <zlib.h>

#include <cstring>

#include "SAL/Log/LogChannel.h"
#include "SIP/Types/SimpleMessage.h"

SAL_LOG_CHANNEL(getLog, "sip.simplemessage")

namespace SIP {

bool SimpleMessage::compressGzip() {
  if (m_wireBody.isEmpty()) return true;
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  int rc = deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    SAL_LOG_WARN(getLog, "deflateInit2 returned %d: %s", rc, stream.msg ? stream.msg : "");
    return false;
  }
  // The output may not be larger than the input: a body that does not
  // shrink is sent as it is.
  const int inputLength = m_wireBody.getLength();
  aString compressed;
  char* out = compressed.getBufferSetLength(inputLength);
  if (!out) {
    deflateEnd(&stream);
    return false;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m_wireBody.c_str()));
  stream.avail_in = uInt(inputLength);
  stream.next_out = reinterpret_cast<Bytef*>(out);
  stream.avail_out = uInt(inputLength);
  rc = deflate(&stream, Z_FINISH);
  if (rc != Z_STREAM_END) {
    SAL_LOG_WARN(getLog, "deflate returned %d", rc);
    deflateEnd(&stream);
    return false;
  }
  const int produced = int(stream.total_out);
  deflateEnd(&stream);
  setBody(compressed.c_str(), produced, true);
  if (!hasHeader("Content-Encoding")) setHeader("Content-Encoding", "gzip");
  return true;
}

bool SimpleMessage::decompressGzip() {
  if (m_wireBody.isEmpty()) return true;
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  int rc = inflateInit2(&stream, 31);
  if (rc != Z_OK) {
    SAL_LOG_WARN(getLog, "inflateInit returned %d: %s", rc, stream.msg ? stream.msg : "");
    return false;
  }
  static constexpr int kChunk = 32768;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m_wireBody.c_str()));
  stream.avail_in = uInt(m_wireBody.getLength());
  aString inflated;
  int length = 0;
  for (;;) {
    if (length > kMaxInflatedSize - kChunk) {
      // A body that inflates this far is refused rather than held in memory.
      SAL_LOG_WARN(getLog, "inflated body exceeds %d bytes", kMaxInflatedSize);
      inflateEnd(&stream);
      return false;
    }
    // The buffer grows geometrically: a large body is not copied once per chunk.
    int wanted = length + kChunk;
    if (wanted > inflated.getAllocLength()) {
      const int doubled = inflated.getAllocLength() * 2;
      if (doubled > wanted) wanted = doubled < kMaxInflatedSize ? doubled : kMaxInflatedSize;
    }
    char* buffer = inflated.getBuffer(wanted);
    if (!buffer) {
      inflateEnd(&stream);
      return false;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer + length);
    stream.avail_out = kChunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflated.releaseBuffer(length);
      SAL_LOG_WARN(getLog, "inflate returned %d", rc);
      inflateEnd(&stream);
      return false;
    }
    const int produced = kChunk - int(stream.avail_out);
    length += produced;
    inflated.releaseBuffer(length);
    // A chunk that was not filled completely ends the stream (a truncated
    // stream keeps what was inflated).
    if (rc == Z_STREAM_END || produced < kChunk) break;
  }
  inflateEnd(&stream);
  setBody(inflated.c_str(), inflated.getLength(), true);
  removeFirstHeaderValue("Content-Encoding");
  return true;
}

}  // namespace SIP
