// The upload of file transfer over HTTP: challenge, streamed multipart
// body, retries and the file-info document.
#include "Enablers/RCS/impl/FtHttpUploader.h"

#include <tinyxml.h>

#include <cinttypes>
#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/StringUtils.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/Multipart.h"

SAL_LOG_CHANNEL(getLog, "ft.http.upload")

namespace RCS {

using SAL::aString;

namespace {

// Returns exactly n characters; the one extra byte in the buffer is cut off again by the resize.
// 62 is the size of the alphabet passed in: 26 + 26 letters and 10 digits.
aString randomText(int n) {
  std::string buffer(size_t(n) + 1, '\0');
  SAL::randomString(buffer.data(), n, SAL::kAlphanumericAlphabet, 62);
  buffer.resize(size_t(n));
  return aString(buffer.c_str());
}

// The name as a multipart parameter carries it: quote, backslash and
// control bytes become "_".
aString safeParameter(const char* name) {
  std::string out(name ? name : "");
  // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
  // 0x20, and turn every UTF-8 file name into underscores.
  for (char& c : out)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return aString(out.c_str());
}

}  // namespace

FtHttpUploader::FtHttpUploader(SAL::TimerManager* timers, int32_t clientState, SAL::AbstractSocketQueue* queue) {
  SAL::MutexLock lock(m_lock);
  m_timers = timers;
  m_transport.attach(new SIP::HTTPTransport(queue, timers));
  m_timeoutMs = SAL::ConfigurationStore::getInt("RCS.FtHttp.TimeoutMs", 30000);
  m_clientState = clientState;
  m_state = StateCreated;
}

FtHttpUploader::~FtHttpUploader() { SAL_LOG_DEBUG(getLog, "%s(): @%p", "~FtHttpUploader", static_cast<void*>(this)); }

// Runs the collected listener and transport calls. Methods fill the list while they hold m_lock
// and call this after releasing it, so a listener can call back into the uploader without the lock
// being held across its code.
void FtHttpUploader::run(Actions& after) {
  for (auto& action : after) action();
  after.clear();
}

void FtHttpUploader::configure(const SIP::Uri& url, const aString& user, const aString& password) {
  SAL::MutexLock lock(m_lock);
  m_url = url;
  // The password goes to the authenticator only; it is never logged.
  m_auth.setCredentials(user.c_str(), password.c_str(), nullptr);
  // Seven dashes and eight random characters, 15 in all. The boundary is chosen once here and kept
  // over retries, because the digest, the content length and the streamed body must all use the
  // same one.
  m_boundary = aString("-------") + randomText(8);
  SAL_LOG_INFO(getLog, "%s(): url %s, user %s, password %s", "FtHttpUploader::configure",
               SIP::HTTPMessage::maskUrlForLog(url.getUriText()).c_str(), user.c_str(),
               password.isEmpty() ? "not set" : "set");
  m_state = StateConfigured;
}

// The handler is read when an event is queued, not when it is delivered, so an event already
// queued still goes to the handler that was set before.
void FtHttpUploader::setHandler(FtHttpUploadListener* listener) {
  SAL::MutexLock lock(m_lock);
  m_handler = listener;
}

void FtHttpUploader::setResumable(bool resumable) {
  SAL::MutexLock lock(m_lock);
  // An empty m_tid means that no tid part is written. The length, the digest and the body each
  // test it on their own, so it must not change while an upload is running.
  m_tid = resumable ? randomText(8) : aString();
}

void FtHttpUploader::beginUpload(const aString& thumbnail, const aString& path, const aString& transferId) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    // Starting works only from StateConfigured. The state moves on below, so a second call during
    // or after an upload is refused and leaves the running one untouched.
    if (m_state != StateConfigured) {
      SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "FtHttpUploader::beginUpload", m_state);
      return;
    }
    // This string holds the image bytes themselves, not a path: they are copied into the body as
    // they are.
    m_thumbnail = thumbnail;
    m_thumbnailSent = 0;
    m_filePath = path;
    m_transferId = transferId;
    m_contentType = SIP::Mime::getContentTypeForFile(path.c_str());
    m_state = StateChallenge;
    m_retryCount = 0;
    runNextRequest(after);
  }
  run(after);
}

SIP::SimpleMessage FtHttpUploader::getSummaryMessage() {
  SAL::MutexLock lock(m_lock);
  // A call before completion is only logged; the caller still gets m_summary in whatever condition
  // it is.
  if (m_state != StateCompleted)
    SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "FtHttpUploader::getSummaryMessage", m_state);
  return m_summary;
}

int64_t FtHttpUploader::getValidUntil() {
  SAL::MutexLock lock(m_lock);
  return m_validUntil;
}

aString FtHttpUploader::getBoundary() {
  SAL::MutexLock lock(m_lock);
  return m_boundary;
}

aString FtHttpUploader::getTid() {
  SAL::MutexLock lock(m_lock);
  return m_tid;
}

int32_t FtHttpUploader::getRetryCount() {
  SAL::MutexLock lock(m_lock);
  return m_retryCount;
}

int32_t FtHttpUploader::getState() {
  SAL::MutexLock lock(m_lock);
  return m_state;
}

// ------------------------------------------------------------ body parts

aString FtHttpUploader::localName() { return aString(SAL::File::getFileName(m_filePath.c_str())); }

// This part ends with its own line break, so the next delimiter can follow directly. The thumbnail
// and file heads end with the blank line before their data, and the line break after that data is
// added separately.
aString FtHttpUploader::tidPart() {
  return aString::formatted("--%s\r\nContent-Disposition: form-data; name=\"tid\"\r\nContent-Type: text/plain\r\n\r\n%s\r\n",
                            m_boundary.c_str(), m_tid.c_str());
}

aString FtHttpUploader::thumbnailHead() {
  return aString::formatted(
      "--%s\r\nContent-Disposition: form-data; name=\"Thumbnail\"; filename=\"thumb.jpg\"\r\nContent-Type: "
      "image/jpeg\r\n\r\n",
      m_boundary.c_str());
}

aString FtHttpUploader::fileHead() {
  return aString::formatted("--%s\r\nContent-Disposition: form-data; name=\"File\"; filename=\"%s\"\r\nContent-Type: %s\r\n\r\n",
                            m_boundary.c_str(), safeParameter(localName().c_str()).c_str(), m_contentType.c_str());
}

// Starts with the line break that closes the file data, since nothing is written after the last
// file byte. With the 15-character boundary it is 2 + 2 + 15 + 2 + 2 = 23 bytes.
aString FtHttpUploader::endPart() { return aString::formatted("\r\n--%s--\r\n", m_boundary.c_str()); }

// Must add up exactly what generateBody will write. It reads m_fileSize, so beginFileTransfer has
// to open the file first. Without tid and thumbnail, a 1000-byte file gives the length of fileHead
// plus 1000 plus 23.
uint64_t FtHttpUploader::contentLength() {
  uint64_t length = 0;
  if (!m_tid.isEmpty()) length += uint64_t(tidPart().getLength());
  // The 2 is the line break that follows the image bytes.
  if (!m_thumbnail.isEmpty()) length += uint64_t(thumbnailHead().getLength()) + 2 + uint64_t(m_thumbnail.getLength());
  length += uint64_t(fileHead().getLength()) + uint64_t(endPart().getLength()) + m_fileSize;
  return length;
}

// Computes the MD5 of the whole multipart body as lower-case hex, using a file handle of its own
// so that m_file is not moved. Parts must be added in the same order and under the same conditions
// as in generateBody, or the digest will not match the body. Returns 0, or the failure code to
// report.
int32_t FtHttpUploader::bodyDigest(aString& out) {
  out.empty();
  SAL::File file;
  int64_t size = 0;
  if (!file.open(m_filePath.c_str(), SAL::File::MODE_READ_EXISTING) || !file.getSize(size) || size < 0) {
    SAL_LOG_WARN(getLog, "%s(): Failed to open input file %s", "FtHttpUploader::bodyDigest", m_filePath.c_str());
    return FailDownload;
  }
  const SAL::DigestDescriptor* md5 = SAL::HMAC::md5Descriptor();
  void* ctx = nullptr;
  if (!md5->create(&ctx)) return FailError;
  auto add = [&](const aString& text) { md5->update(ctx, text.c_str(), size_t(text.getLength())); };
  if (!m_tid.isEmpty()) add(tidPart());
  if (!m_thumbnail.isEmpty()) {
    add(thumbnailHead());
    add(m_thumbnail);
    add(aString("\r\n"));
  }
  add(fileHead());
  std::string buffer(size_t(kDigestPiece), '\0');
  for (uint64_t left = uint64_t(size); left > 0;) {
    // The last piece is cut to what is left, so a correct read always returns exactly want bytes;
    // a shorter one means the file shrank or failed, and the digest is given up.
    const int want = left < uint64_t(kDigestPiece) ? int(left) : kDigestPiece;
    if (file.read(buffer.data(), want) != want) {
      SAL_LOG_WARN(getLog, "%s(): Reading the file failed at byte %" PRIu64, "FtHttpUploader::bodyDigest",
                   uint64_t(size) - left);
      md5->destroy(ctx);
      return FailError;
    }
    md5->update(ctx, buffer.data(), size_t(want));
    left -= uint64_t(want);
  }
  add(endPart());
  uint8_t digest[16];
  md5->final(ctx, digest);
  md5->destroy(ctx);
  static const char kHex[] = "0123456789abcdef";
  char hex[33];
  for (int i = 0; i < 16; ++i) {
    // High half first: a byte 0x3a gives index 3 and then index 10, written as "3a".
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  hex[32] = '\0';
  out = hex;
  return 0;
}

// ------------------------------------------------------------ requests

void FtHttpUploader::clearWriteBuffer(bool warn) {
  if (m_writeBuffer.isEmpty()) return;
  // The flag changes only the log level; the buffer is emptied either way.
  if (warn)
    SAL_LOG_WARN(getLog, "%s(): Clearing write buffer of old data (%d bytes)", "FtHttpUploader", m_writeBuffer.getLength());
  else
    SAL_LOG_DEBUG(getLog, "%s(): Clearing write buffer of old data (%d bytes)", "FtHttpUploader::runNextRequest",
                  m_writeBuffer.getLength());
  m_writeBuffer.empty();
}

void FtHttpUploader::prepareRequest(SIP::HTTPMessage& request) {
  FileTransferManagerImpl::setFtHttpCertificateFlag(request);
}

void FtHttpUploader::runNextRequest(Actions& after) {
  // quitLocked takes m_transport away, so a late call after quitting ends here. The caller holds
  // m_lock, and the request itself goes out later through the action list.
  if (!m_transport) return;
  if (m_state == StateChallenge) {
    SAL_LOG_DEBUG(getLog, "%s(): Sending a bogus request to get challenged", "FtHttpUploader::runNextRequest");
    // Each round that begins with a challenge starts the file again from byte 0; with m_file
    // closed, beginFileTransfer will reopen it and read its size anew.
    m_bytesRead = 0;
    m_fileSize = 0;
    if (m_file.isOpen()) {
      SAL_LOG_DEBUG(getLog, "%s(): Closing file to ensure it is re-opened from the start", "FtHttpUploader::runNextRequest");
      m_file.close();
    }
    clearWriteBuffer(false);
    SIP::HTTPMessage request(m_url, SIP::HTTPMessage::METHOD_POST);
    // The challenge request carries no body, so a rejected one costs no file transfer. Its answer,
    // 401 or 204, moves the state to StateBuilding in onHTTPResponse.
    request.setHeader("Content-Length", "0");
    prepareRequest(request);
    sendLater(request, after);
    return;
  }
  // The range test depends on the numeric order of the states, as do the similar tests elsewhere.
  // A retry that does not go back to the challenge arrives with whatever state the failed attempt
  // had, and is set back to StateBuilding here.
  if (m_state >= StateBuilding && m_state <= StateSent) {
    m_state = StateBuilding;
    SIP::HTTPMessage request(m_url, SIP::HTTPMessage::METHOD_POST);
    prepareRequest(request);
    // The challenge is empty when the server answered the first request with 204; the upload then
    // goes out without an Authorization header.
    if (!m_challenge.isEmpty()) {
      aString authorization;
      if (m_auth.coversBody(m_challenge.c_str(), m_url)) {
        // auth-int: the answer goes out before the body is streamed, so it
        // covers the body as generateBody will produce it.
        aString digest;
        const int32_t failure = bodyDigest(digest);
        if (failure != 0) {
          // A read error may be retried, but a file that cannot be opened (FailDownload) ends the
          // upload at once.
          myFailure(failure, failure == FailError, after);
          return;
        }
        authorization = m_auth.getAuthorizationOverBody(m_challenge, "POST", m_url, &request, digest);
      } else {
        authorization = m_auth.getAuthorization(m_challenge, "POST", m_url, &request);
      }
      if (authorization.isEmpty()) {
        SAL_LOG_WARN(getLog, "%s(): Failed to generate authorization header", "FtHttpUploader::runNextRequest");
        myFailure(FailError, false, after);
        return;
      }
      request.setHeader("Authorization", authorization);
    }
    // Has to come before the content length is computed, because it sets m_fileSize. It also
    // queues onUploadStart ahead of the send. When it returns false it has already reported the
    // failure.
    if (!beginFileTransfer(after)) return;
    request.setHeader("Content-Type", aString("multipart/form-data; boundary=") + m_boundary);
    request.setHeader("Content-Length", aString::formatted("%llu", (unsigned long long)contentLength()));
    SAL_LOG_DEBUG(getLog, "%s(): Sending the FT upload", "FtHttpUploader::runNextRequest");
    clearWriteBuffer(true);
    sendLater(request, after);
    return;
  }
  SAL_LOG_WARN(getLog, "%s(): Don't know what to do in this state", "FtHttpUploader::runNextRequest");
  myFailure(FailError, false, after);
}

void FtHttpUploader::sendLater(const SIP::HTTPMessage& request, Actions& after) {
  SAL::SmartPtr<SIP::HTTPTransport> transport = m_transport;
  if (!transport) return;
  // The number marks this request as the newest one. Any later request or dropTransaction raises
  // m_sendSeq, which lets sendNow recognise that this one is out of date.
  const uint32_t seq = ++m_sendSeq;
  // The reference keeps the uploader alive until the queued action has run.
  SAL::SmartPtr<FtHttpUploader> self(this);
  after.push_back([self, transport, request, seq] { self->sendNow(transport, request, seq); });
}

// Sends without holding m_lock, and therefore checks twice that the request is still wanted:
// before sending, and again afterwards, since a quit or a newer request can come in between.
void FtHttpUploader::sendNow(const SAL::SmartPtr<SIP::HTTPTransport>& transport, const SIP::HTTPMessage& request,
                             uint32_t seq) {
  {
    SAL::MutexLock lock(m_lock);
    if (seq != m_sendSeq || m_transport.get() != transport.get()) return;
  }
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transport->send(transaction, request, this, m_timeoutMs);
  if (!transaction) return;
  bool drop = false;
  {
    SAL::MutexLock lock(m_lock);
    if (seq == m_sendSeq && m_transport.get() == transport.get()) {
      // The final callback may already have run inside send. Storing the transaction then would
      // keep a finished one, as forgetTransaction has had its turn.
      if (!transaction->finalCallbackMade()) m_transaction = transaction;
    } else {
      drop = true;  // quit or superseded meanwhile
    }
  }
  if (drop) {
    // The listener is removed first, so that the cancellation is not reported back to this
    // uploader as an error.
    transaction->setListener(nullptr);
    transport->cancelTransaction(transaction.get(), false);
  }
}

void FtHttpUploader::forgetTransaction(SIP::HTTPMessage& request) {
  // Compares by address, so a late answer to an older request leaves the current transaction in
  // place.
  if (m_transaction && &m_transaction->getRequest() == &request) m_transaction.clear();
}

bool FtHttpUploader::beginFileTransfer(Actions& after) {
  if (m_file.isOpen()) {
    SAL_LOG_DEBUG(getLog, "%s(): Already open, bytes total %" PRIu64 ", write buffer size %d",
                  "FtHttpUploader::beginFileTransfer", m_fileSize, m_writeBuffer.getLength());
    return true;
  }
  int64_t size = 0;
  if (!m_file.open(m_filePath.c_str(), SAL::File::MODE_READ_EXISTING) || !m_file.getSize(size) || size < 0) {
    SAL_LOG_WARN(getLog, "%s(): Failed to open input file %s", "FtHttpUploader::beginFileTransfer", m_filePath.c_str());
    m_file.close();
    myFailure(FailDownload, false, after);
    return false;
  }
  m_fileSize = uint64_t(size);
  SAL_LOG_INFO(getLog, "%s(): Opened file %s, size %" PRIu64, "FtHttpUploader::beginFileTransfer", m_filePath.c_str(),
               m_fileSize);
  // From here on onHTTPRequestSent returns true and generateBody produces the body from its first
  // part.
  m_state = StateHeads;
  m_bytesRead = 0;
  m_thumbnailSent = 0;
  clearWriteBuffer(true);
  SAL::SmartPtr<FtHttpUploadListener> handler = m_handler;
  const aString id = m_transferId;
  // Queued on every fresh opening of the file, so the listener sees another start for each retried
  // upload.
  if (handler) after.push_back([handler, id] { handler->onUploadStart(id); });
  return true;
}

// Performs one step of the body per call and appends its bytes to m_writeBuffer. False asks
// onHTTPRequestBody to write the buffer out and call again; true ends the streaming. Without tid
// and thumbnail the steps are heads (nothing added), file head, file pieces with the end part,
// then the end.
bool FtHttpUploader::generateBody(Actions& after) {
  switch (m_state) {
    case StateHeads:
      if (!m_tid.isEmpty()) m_writeBuffer += tidPart();
      if (!m_thumbnail.isEmpty()) {
        m_writeBuffer += thumbnailHead();
        m_state = StateThumbnail;
      } else {
        m_state = StateFileHead;
      }
      return false;
    case StateThumbnail: {
      // Once all pieces are out, left is 0 and a further call adds the closing line break that
      // contentLength counts as 2.
      const int left = m_thumbnail.getLength() - m_thumbnailSent;
      if (left > 0) {
        const int n = left < kPiece ? left : kPiece;
        m_writeBuffer += m_thumbnail.mid(m_thumbnailSent, n);
        m_thumbnailSent += n;
      } else {
        m_writeBuffer += "\r\n";
        m_state = StateFileHead;
      }
      return false;
    }
    case StateFileHead:
      m_writeBuffer += fileHead();
      m_state = StateFileBytes;
      return false;
    case StateFileBytes:
      if (m_bytesRead < m_fileSize) {
        const uint64_t rest = m_fileSize - m_bytesRead;
        const int want = rest < uint64_t(kPiece) ? int(rest) : kPiece;
        char buffer[kPiece];
        const int n = m_file.read(buffer, want);
        if (n != want) {
          // The file changed under the upload: a body that disagrees with
          // its Content-Length is never sent; the attempt fails.
          SAL_LOG_WARN(getLog, "%s(): Reading the file failed at byte %" PRIu64, "FtHttpUploader::generateBody",
                       m_bytesRead);
          dropTransaction(after);
          myFailure(FailError, true, after);
          return true;
        }
        m_bytesRead += uint64_t(n);
        SAL::SmartPtr<FtHttpUploadListener> handler = m_handler;
        const aString id = m_transferId;
        // Progress counts the bytes read into the buffer; the socket has not yet taken this last
        // piece.
        const uint64_t bytes = m_bytesRead, size = m_fileSize;
        if (handler) after.push_back([handler, id, bytes, size] { handler->onUploadProgress(id, bytes, size); });
        m_writeBuffer.append(buffer, n);
      }
      // Tested apart from the read above, so an empty file skips reading and gets its end part in
      // the first call, with no progress event.
      if (m_bytesRead >= m_fileSize) {
        m_writeBuffer += endPart();
        m_state = StateEnd;
      }
      return false;
    case StateEnd:
      // onHTTPRequestBody calls again only when the buffer is empty, so on reaching this step the
      // end part has been handed to the socket and the answer can be awaited.
      m_file.close();
      m_bytesRead = 0;
      m_fileSize = 0;
      m_state = StateSent;
      return true;
    default:
      return true;
  }
}

bool FtHttpUploader::onHTTPRequestSent(SIP::HTTPMessage& request) {
  (void)request;
  SAL::MutexLock lock(m_lock);
  // True only for the upload request, which has a body to stream; during the challenge the state
  // is StateChallenge and the result is false.
  return m_state == StateHeads;
}

bool FtHttpUploader::onHTTPRequestBody(SIP::HTTPMessage& request, SAL::TCPSocket* socket) {
  (void)request;
  Actions after;
  bool more = false;
  {
    SAL::MutexLock lock(m_lock);
    if (m_state < StateHeads || m_state > StateEnd || !socket) {
      more = false;
    } else {
      for (;;) {
        while (!m_writeBuffer.isEmpty()) {
          int written = 0;
          const int r = socket->write(m_writeBuffer.c_str(), m_writeBuffer.getLength(), written);
          // The written bytes are removed before the result is examined, so a partial write is not
          // repeated. With 1000 bytes buffered and 400 written, the last 600 stay for the next
          // write.
          if (written > 0) m_writeBuffer = written >= m_writeBuffer.getLength() ? aString() : m_writeBuffer.mid(written);
          // The code takes -2 as "no more for now": the rest stays in m_writeBuffer and the method
          // returns true, so that a later call continues from there.
          if (r == -2) {
            more = true;
            break;
          }
          if (r < 0) {
            SAL_LOG_WARN(getLog, "%s(): Write failed (%d)", "FtHttpUploader::onHTTPRequestBody", r);
            // The old transaction is detached before the failure is handled, so its own error
            // callback cannot count the same failure a second time.
            dropTransaction(after);
            myFailure(FailError, true, after);
            more = false;
            break;
          }
        }
        // The breaks above leave only the inner loop; this test carries the stop to the outer one.
        if (more || !m_writeBuffer.isEmpty() || m_state < StateHeads || m_state > StateEnd) break;
        if (generateBody(after)) break;
      }
    }
  }
  run(after);
  return more;
}

// ------------------------------------------------------------ answers

int FtHttpUploader::onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    forgetTransaction(request);
    const int status = response.getStatusCode();
    if (m_state == StateChallenge) {
      // The wait uses up the same retry count as failures do. The state stays StateChallenge, so
      // the timer repeats the challenge request. A 503 without the header, or past the limit, is
      // handled as an unexpected response.
      if (status == 503 && response.hasHeader("Retry-After") &&
          m_retryCount < SAL::ConfigurationStore::getInt("Rcs.FtHttp.RetryCount", 3)) {
        ++m_retryCount;
        uint64_t seconds = 0;
        // The wait is kept between 3 seconds and one day: "1" becomes 3, "100000" becomes 86400,
        // and a date instead of a number also gives 3. One day is 86,400,000 ms, which still fits
        // in 32 bits.
        if (!ftHttpReadDecimal(response.getHeader("Retry-After").c_str(), seconds) || seconds < 3) seconds = 3;
        if (seconds > 86400) seconds = 86400;
        armRetry(uint32_t(seconds * 1000));
      } else if (status == 401) {
        bool retry = false;
        m_challenge = m_auth.processUnauthorizedSync(401, response, m_url, retry);
        if (!m_challenge.isEmpty()) {
          m_state = StateBuilding;
          runNextRequest(after);
        } else {
          SAL_LOG_WARN(getLog, "%s(): Failed to process challenge from server", "FtHttpUploader::onHTTPResponse");
          myFailure(FailError, true, after);
        }
      } else if (status == 204) {
        // The server accepted the request without asking for credentials. The upload goes on with
        // the stored challenge, which is empty on a first attempt.
        m_state = StateBuilding;
        runNextRequest(after);
      } else {
        SAL_LOG_WARN(getLog, "%s(): Unexpected response %d %s", "FtHttpUploader::onHTTPResponse", status,
                     response.getReason().c_str());
        myFailure(FailError, true, after);
      }
    } else if (m_state == StateSent) {
      if (status != 200) {
        SAL_LOG_WARN(getLog, "%s(): Failure response %d %s", "FtHttpUploader::onHTTPResponse", status,
                     response.getReason().c_str());
        if (status == 401) {
          bool retry = false;
          (void)m_auth.processUnauthorizedSync(401, response, m_url, retry);
        }
        myFailure(FailError, true, after);
      } else if (response.getDecodedBody().isEmpty()) {
        SAL_LOG_WARN(getLog, "%s(): Final server response is empty", "FtHttpUploader::onHTTPResponse");
        myFailure(FailError, true, after);
      } else if (!parseFinalResponse(response.getDecodedBody())) {
        // A 200 whose document cannot be used ends the upload without a retry, unlike an empty
        // body.
        myFailure(FailError, false, after);
      } else {
        complete(after);
      }
    } else {
      SAL_LOG_WARN(getLog, "%s(): Wrong state %d", "FtHttpUploader::onHTTPResponse", m_state);
    }
  }
  run(after);
  return 0;
}

void FtHttpUploader::onHTTPError(SIP::HTTPMessage& request) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    const int error = request.getError();
    SAL_LOG_WARN(getLog, "%s(): state %d error code %d", "FtHttpUploader::onHTTPError", m_state, error);
    forgetTransaction(request);
    // A cancelled request is not a failure, and an error arriving after completion must not undo
    // it.
    if (m_state < StateCompleted && error != SIP::HTTP_ERROR_CANCELLED) myFailure(FailError, true, after);
  }
  run(after);
}

bool FtHttpUploader::parseFinalResponse(const aString& body) {
  // onHTTPResponse already holds m_lock when it calls this, so the mutex has to be re-entrant.
  SAL::MutexLock lock(m_lock);
  TiXmlDocument document;
  if (!SAL::parseXmlDocument(document, body)) {
    SAL_LOG_WARN(getLog, "%s(): Failed to parse XML", "FtHttpUploader::parseFinalResponse");
    return false;
  }
  TiXmlElement* root = document.FirstChildElement();
  if (root && root->Value() && std::string(root->Value()) != "file") {
    // A server may bind the file-info namespace to a prefix of its own: its
    // names are read by namespace (the file-info namespace as bare names,
    // declared as the default one; other namespaces keep a prefix of ours).
    // Attributes are written without prefix and keep their bare names.
    SAL::XmlNamespaceNormalizer normalizer;
    normalizer.setStrictAttributes();
    normalizer.setPrefix(kFtHttpNamespace, "");
    // If either step fails, root becomes null and the test below rejects the document.
    root = normalizer.normalize(document) && normalizer.declareNamespaces(document) ? document.FirstChildElement()
                                                                                    : nullptr;
  }
  if (!root || !root->Value() || std::string(root->Value()) != "file") {
    SAL_LOG_WARN(getLog, "%s(): XML Root Element is not <file>", "FtHttpUploader::parseFinalResponse");
    return false;
  }
  SAL_LOG_INFO(getLog, "%s(): Patching XML to add xmlns attribute", "FtHttpUploader::parseFinalResponse");
  root->SetAttribute("xmlns", kFtHttpNamespace);
  const aString name = localName();
  int64_t validUntil = 0;
  for (TiXmlElement* info = root->FirstChildElement("file-info"); info; info = info->NextSiblingElement("file-info")) {
    const char* type = info->Attribute("type");
    if (!type) continue;
    if (std::string(type) == "file") {
      // Name and type are filled in as attributes only where the server sent no such child
      // element. Entries without a type are skipped, and entries of other types pass unchanged.
      if (!info->FirstChildElement("file-name")) info->SetAttribute("filename", name.c_str());
      if (!info->FirstChildElement("content-type")) info->SetAttribute("mimetype", m_contentType.c_str());
      if (const TiXmlElement* data = info->FirstChildElement("data")) {
        int64_t until = 0;
        const char* text = data->Attribute("until");
        // A missing or unreadable date is ignored; with several file entries, the last readable
        // one counts.
        if (text && SAL::parseISO8601Date(text, until)) validUntil = until;
      }
    } else if (std::string(type) == "thumbnail") {
      if (!info->FirstChildElement("content-type")) info->SetAttribute("mimetype", "image/jpeg");
    }
  }
  // Zero stands for "no date found"; the validity then runs for kDefaultValidityMs from now, in
  // milliseconds.
  if (validUntil == 0) {
    SAL::SmartPtr<SAL::TimerManager> timers = m_timers;
    validUntil = (timers ? timers->now() : SAL::Time::currentTimeMs()) + kDefaultValidityMs;
  }
  aString printed;
  SAL::XmlPrinter::print(printed, document);
  // The summary and the validity are replaced only here, after every check has passed.
  m_summary.clear();
  m_summary.setHeader("Content-Type", kFtHttpContentType);
  m_summary.setBody(printed, false);
  m_validUntil = validUntil;
  return true;
}

void FtHttpUploader::complete(Actions& after) {
  m_retryOnSignIn = false;
  if (m_state == StateCompleted) return;
  // Must be set before quitLocked, which would otherwise see an upload in progress and report it
  // as interrupted.
  m_state = StateCompleted;
  SAL::SmartPtr<FtHttpUploadListener> handler = m_handler;
  const aString id = m_transferId;
  if (handler) after.push_back([handler, id] { handler->onUploadCompleted(id); });
  quitLocked(after);
}

void FtHttpUploader::armRetry(uint32_t delayMs) {
  // Once quitLocked has taken the timer manager, no retry can be armed.
  if (SAL::SmartPtr<SAL::TimerManager> timers = m_timers) timers->setTimer(delayMs, this, nullptr, m_retryToken);
}

void FtHttpUploader::dropTransaction(Actions& after) {
  ++m_sendSeq;  // a request still being sent is dropped when send returns
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transaction.swap(m_transaction);
  SAL::SmartPtr<SIP::HTTPTransport> transport = m_transport;
  if (!transaction) return;
  // The listener goes at once, under the lock, while the cancellation waits in the action list
  // until the lock is released.
  transaction->setListener(nullptr);
  if (transport) after.push_back([transport, transaction] { transport->cancelTransaction(transaction.get(), false); });
}

// Every failure ends here: it either prepares another attempt or closes the upload and reports the
// code. With the default limit of 3, the first three failures lead to a retry and the fourth makes
// the count 4 and is final; 503 waits count as well.
void FtHttpUploader::myFailure(int32_t code, bool allowRetry, Actions& after) {
  SAL_LOG_INFO(getLog, "%s(): code %d, allow retry %d", "FtHttpUploader::myFailure", code, int(allowRetry));
  m_retryOnSignIn = false;
  // Keeps the listener from getting a second failure report for the same upload.
  if (m_state == StateFailed) return;
  if (allowRetry && m_state != StateCompleted) {
    ++m_retryCount;
    const int32_t limit = SAL::ConfigurationStore::getInt("Rcs.FtHttp.RetryCount", 3);
    if (m_retryCount <= limit) {
      // By default a retry begins with a new challenge request; with the setting at 0 the state is
      // kept, and the stored challenge is used again if the upload had got past that step.
      if (SAL::ConfigurationStore::getInt("Rcs.FtHttp.RetryFromStart", 1) != 0) {
        SAL_LOG_INFO(getLog, "%s(): Retrying (%d attempts failed); resetting state %d => %d", "FtHttpUploader::myFailure",
                     m_retryCount, m_state, int(StateChallenge));
        m_state = StateChallenge;
      } else {
        SAL_LOG_INFO(getLog, "%s(): Retrying (%d attempts failed); state %d", "FtHttpUploader::myFailure", m_retryCount,
                     m_state);
      }
      m_bytesRead = 0;
      m_fileSize = 0;
      m_file.close();
      clearWriteBuffer(true);
      // While the client is not registered no timer is armed; the flag makes onClientState arm it
      // after the next sign-in.
      if (m_clientState != kClientRegistered) {
        SAL_LOG_WARN(getLog, "%s(): Client state is %d, retrying on sign in", "FtHttpUploader::myFailure", m_clientState);
        m_retryOnSignIn = true;
        return;
      }
      armRetry(3000);
      return;
    }
    SAL_LOG_WARN(getLog, "%s(): Reached %d retries - aborting", "FtHttpUploader::myFailure", limit);
  }
  // Set before quitLocked so that its own check for a running upload does not lead back here.
  m_state = StateFailed;
  SAL::SmartPtr<FtHttpUploadListener> handler = m_handler;
  const aString id = m_transferId;
  if (handler) after.push_back([handler, id, code] { handler->onUploadFailed(id, code); });
  quitLocked(after);
}

void FtHttpUploader::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId, (void)arg;
  if (timerName != "RETRY") return;
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    // The upload may have ended between the timer firing and taking the lock; then nothing is
    // sent.
    if (m_state >= StateChallenge && m_state <= StateSent) runNextRequest(after);
  }
  run(after);
}

void FtHttpUploader::onClientState(int32_t state) {
  SAL::MutexLock lock(m_lock);
  SAL_LOG_INFO(getLog, "%s(): %d => %d, retry on sign in %d", "FtHttpUploader::onClientState", m_clientState, state,
               int(m_retryOnSignIn));
  // Only the change to registered starts the waiting retry, 3 seconds later; a repeated registered
  // state does not.
  if (m_retryOnSignIn && state == kClientRegistered && m_clientState != kClientRegistered) {
    m_retryOnSignIn = false;
    armRetry(3000);
    m_clientState = kClientRegistered;
    return;
  }
  SAL::SmartPtr<SAL::TimerManager> timers = m_timers;
  // Registration was lost while a retry was pending: the timer becomes the flag. This also applies
  // to a Retry-After wait, which after the sign-in is replaced by the 3 seconds above.
  if (timers && m_retryToken.isArmed() && state != kClientRegistered) {
    SAL_LOG_INFO(getLog, "%s(): No longer registered; clearing retry timer and setting retry on sign in flag",
                 "FtHttpUploader::onClientState");
    m_retryOnSignIn = true;
    timers->cancel(m_retryToken);
  }
  m_clientState = state;
}

void FtHttpUploader::sendAbortedCallback() {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    if (m_state == StateCompleted || m_state == StateFailed) {
      SAL_LOG_WARN(getLog, "%s(): Already completed or previously failed", "FtHttpUploader::sendAbortedCallback");
    } else {
      SAL_LOG_INFO(getLog, "%s(): State %d, sending FtReasonLocalCanceled", "FtHttpUploader::sendAbortedCallback", m_state);
      // Before the first request the upload counts as cancelled, afterwards as interrupted. No
      // retry is allowed in either case.
      myFailure(m_state < StateChallenge ? FailLocalCanceled : FailLocalInterrupted, false, after);
    }
  }
  run(after);
}

void FtHttpUploader::quit() {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    quitLocked(after);
  }
  run(after);
}

// Shuts the uploader down with m_lock held. The pointers are swapped out first, so when myFailure
// calls this method again from below, the nested call finds no transport and skips the block. An
// upload in progress is reported as interrupted; one not yet started ends without a callback.
void FtHttpUploader::quitLocked(Actions& after) {
  SAL_LOG_INFO(getLog, "%s(): ", "FtHttpUploader::quit");
  SAL::SmartPtr<SAL::TimerManager> timers;
  timers.swap(m_timers);
  if (timers) timers->removeAll(this);
  SAL::SmartPtr<SIP::HTTPTransport> transport;
  transport.swap(m_transport);
  if (transport) {
    SAL::SmartPtr<SIP::HTTPTransaction> transaction;
    transaction.swap(m_transaction);
    if (transaction) {
      transaction->setListener(nullptr);
      after.push_back([transport, transaction] { transport->cancelTransaction(transaction.get(), false); });
    }
    if (m_state >= StateChallenge && m_state <= StateSent) myFailure(FailLocalInterrupted, false, after);
    // Queued last, so the transport quits after the transaction is cancelled and the listener has
    // been told.
    after.push_back([transport] { transport->quit(); });
  }
  m_auth.reset();
  m_file.close();
  // An uploader that was only configured also ends as failed, so beginUpload refuses it from then
  // on.
  if (m_state != StateCompleted) m_state = StateFailed;
}

}  // namespace RCS
