// The download of file transfer over HTTP: ranged resume, retries and the
// "displayed" notification.
#include "Enablers/RCS/impl/FileProgressiveDownload.h"

#include <strings.h>

#include <cinttypes>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"

// Fetches a transferred file and its thumbnail by HTTP GET and reports the outcome to the transfer
// record and the listeners. In both classes runNextRequest builds a request, sendNow sends it, the
// HTTP callbacks consume the answer, and a timer leads to the next attempt until terminateLocked
// drops the references. Methods ending in Locked expect m_lock to be held; calls to listeners and
// the transport's send and cancel are queued in an Actions list, run once the lock is released.
// The file's bytes stay on disk so that a later attempt can ask for the remainder, while the
// thumbnail is collected in memory and begun again with each answer.
SAL_LOG_CHANNEL(getLog, "rcs.ft.progressive")

namespace RCS {

using SAL::aString;

FileProgressiveDownload::FileProgressiveDownload(SIP::SIPClient* client, SIP::HTTPTransport* transport,
                                                 SAL::TimerManager* timers, ImdnSender* sender, const SIP::Uri& url,
                                                 const aString& destination, const SIP::Uri& remote,
                                                 const aString& remoteInstance, const aString& messageId,
                                                 FileTransferRecord* record, FileTransferListener* listener,
                                                 FtHttpDownloadListener* downloadListener) {
  SAL::MutexLock lock(m_lock);
  m_client = client;
  m_transport = transport;
  m_timers = timers;
  // The client only fills gaps: a transport or timer manager passed in by the caller takes
  // precedence over the client's own.
  if (client) {
    if (!m_transport) m_transport = client->getHTTPTransport();
    if (!m_timers) m_timers = client->getTimerManager();
  }
  m_sender = sender;
  m_url = url;
  m_destination = destination;
  m_remote = remote;
  m_remoteInstance = remoteInstance;
  m_messageId = messageId;
  m_record = record;
  m_listener = listener;
  m_downloadListener = downloadListener;
  if (record) {
    SAL_LOG_INFO(getLog, "%s(): %s, setting deferred=1", "FileProgressiveDownload", record->getSessionId().c_str());
    record->setStoreAndForward(true);
    // 0 means the length is not known yet; decideHeader then takes it from the first answer that
    // carries the file.
    m_expectedSize = record->getFileSize();
    m_transferId = record->getSessionId();
  }
  m_timeoutMs = SAL::ConfigurationStore::getInt("RCS.FtHttp.TimeoutMs", 30000);
}

FileProgressiveDownload::~FileProgressiveDownload() {
  SAL_LOG_DEBUG(getLog, "%s(): @%p", "~FileProgressiveDownload", static_cast<void*>(this));
}

// Runs the queued calls in the order they were added. Call it after the block that holds m_lock
// has closed, because actions such as sendNow take that lock themselves and listeners may call
// back into this object.
void FileProgressiveDownload::run(Actions& after) {
  for (auto& action : after) action();
  after.clear();
}

// Prefers the timer manager's clock, so that progress intervals are measured on the same time base
// as the timers; the system time is the fallback when there is no manager.
int64_t FileProgressiveDownload::nowLocked() {
  SAL::SmartPtr<SAL::TimerManager> timers = m_timers;
  return timers ? timers->now() : SAL::Time::currentTimeMs();
}

int32_t FileProgressiveDownload::getAttemptCount() {
  SAL::MutexLock lock(m_lock);
  return m_attempts;
}

int32_t FileProgressiveDownload::getState() {
  SAL::MutexLock lock(m_lock);
  // 2 is ended, 1 a request under way, 0 neither, which covers both a download not yet started and
  // one waiting for its retry.
  return m_ended ? 2 : (m_transaction ? 1 : 0);
}

void FileProgressiveDownload::startFromByteZero() {
  SAL::MutexLock lock(m_lock);
  // Takes effect when the next request is built. The flag stays set until an answer has really
  // replaced the old file, so a failed first attempt does not make the retry resume from the stale
  // bytes.
  m_replaceDestination = true;
}

void FileProgressiveDownload::runNextRequest() {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    runNextRequestLocked(after);
  }
  run(after);
}

void FileProgressiveDownload::runNextRequestLocked(Actions& after) {
  if (m_ended) return;
  SIP::HTTPMessage request(m_url, SIP::HTTPMessage::METHOD_GET);
  // These four describe one request and its answer, so they are reset here; a value left from the
  // previous attempt would make onHTTPResponse judge the new answer wrongly.
  m_resuming = false;
  m_storing = false;
  m_restart = false;
  m_requestedFrom = 0;
  if (m_resumeAllowed && !m_replaceDestination && SAL::File::exists(m_destination.c_str())) {
    // The file may still be open from the previous attempt. Bytes in its buffer must reach the
    // disk first, or the size read below would be too small.
    if (m_file.isOpen()) m_file.flush();
    int64_t size = 0;
    // Resume only from a non-empty file shorter than the expected size, or of any length when that
    // size is unknown. With 400 of 1000 bytes on disk the header becomes "bytes=400-"; with 1000
    // or more on disk no Range is sent and a 200 replaces the file.
    if (SAL::File::getSize(m_destination.c_str(), size) && size > 0 &&
        (m_expectedSize == 0 || uint64_t(size) < m_expectedSize)) {
      SAL_LOG_INFO(getLog, "%s(): File already exists - attempting to resume from byte %llu", "runNextRequest",
                   (unsigned long long)size);
      m_resuming = true;
      m_requestedFrom = uint64_t(size);
      request.setHeader("Range", aString::formatted("bytes=%llu-", (unsigned long long)size));
    }
  }
  if (m_record)
    m_record->setState(FileTransferAccepting);
  else
    SAL_LOG_ERROR(getLog, "%s(): Record is null (this=%p, id=%s)", "runNextRequest", static_cast<void*>(this),
                  m_transferId.c_str());
  FileTransferManagerImpl::setFtHttpCertificateFlag(request);
  // The client may have had no transport at construction, so it is asked again for each request
  // while none is held.
  if (!m_transport && m_client) m_transport = m_client->getHTTPTransport();
  SAL::SmartPtr<SIP::HTTPTransport> transport = m_transport;
  if (!transport) {
    SAL_LOG_ERROR(getLog, "%s(): http transport unavailable (this=%p, id=%s)", "runNextRequest",
                  static_cast<void*>(this), m_transferId.c_str());
    return;
  }
  // Each request gets a new number. A queued or running sendNow that holds an older number finds
  // itself superseded and gives up its transaction.
  const uint32_t seq = ++m_sendSeq;
  SAL::SmartPtr<FileProgressiveDownload> self(this);
  after.push_back([self, transport, request, seq] { self->sendNow(transport, request, seq); });
}

// Sends without holding m_lock, because the transport can call back into this object while the
// send is still in progress. The number is therefore checked twice: before sending, to skip a
// request already superseded, and afterwards, to decide whether the new transaction may be kept.
void FileProgressiveDownload::sendNow(const SAL::SmartPtr<SIP::HTTPTransport>& transport,
                                      const SIP::HTTPMessage& request, uint32_t seq) {
  {
    SAL::MutexLock lock(m_lock);
    if (seq != m_sendSeq || m_ended) return;
  }
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transport->send(transaction, request, this, m_timeoutMs);
  if (!transaction) return;
  bool drop = false;
  {
    SAL::MutexLock lock(m_lock);
    if (seq == m_sendSeq && !m_ended) {
      // A transaction whose final callback came during the send is already over. Storing it would
      // leave getState reporting a request under way, since the callback that clears m_transaction
      // has passed.
      if (!transaction->finalCallbackMade()) m_transaction = transaction;
    } else {
      drop = true;  // ended or superseded meanwhile
    }
  }
  if (drop && !transaction->finalCallbackMade()) {
    // The listener is detached before the cancel, so that the cancelled request does not report
    // back as a failed attempt.
    transaction->setListener(nullptr);
    transport->cancelTransaction(transaction.get(), false);
  }
}

// Reads the first byte position: "bytes 400-999/1000" gives 400. Without the "bytes " prefix,
// matched in any letter case, the number is read from the start of the value, so "400-999/1000"
// gives 400 as well.
bool FileProgressiveDownload::parseContentRangeStart(const aString& value, uint64_t& start) {
  const char* text = value.c_str();
  if (value.getLength() >= 6 && strncasecmp(text, "bytes ", 6) == 0)
    text += 6;
  else
    SAL_LOG_WARN(getLog, "%s(): Received broken Content-Range header '%s', trying to handle anyways",
                 "onHTTPResponseHeader", value.c_str());
  return ftHttpReadDecimal(text, start);
}

bool FileProgressiveDownload::onHTTPResponseHeader(SIP::HTTPTransaction* transaction) {
  if (!transaction) return false;
  // An interim answer (100 Continue, 103 Early Hints) comes before the
  // answer itself and says nothing of the file: the resume waits for the
  // final one.
  const int status = transaction->getResponse().getStatusCode();
  if (status >= 100 && status < 200) return false;
  return decideHeader(transaction->getResponse());
}

// Decides from status and headers whether this answer's body goes into the file, and at which
// offset. True means the file is open and positioned and m_storing is set. On false m_storing
// stays unset, so onHTTPResponse treats even a 2xx as a restart or a failed attempt, not as a
// finished file.
bool FileProgressiveDownload::decideHeader(const SIP::HTTPMessage& response) {
  Actions after;
  bool store = false;
  {
    SAL::MutexLock lock(m_lock);
    if (m_ended) return false;
    const int status = response.getStatusCode();
    // Without a resume only a 200 is stored. A 206 is accepted further down, and only as the
    // answer to a Range that was sent.
    store = status == 200;
    uint64_t rangeStart = 0;
    if (m_resuming) {
      bool valid = false;
      if (response.hasHeader("Content-Range")) {
        const aString value = response.getHeader("Content-Range");
        if (parseContentRangeStart(value, rangeStart)) {
          SAL_LOG_INFO(getLog, "%s(): Received a valid Content-Range: %s", "onHTTPResponseHeader", value.c_str());
          valid = true;
          if (status == 206) {
            // Not the byte asked for, or a part of a file of another whole
            // length (after the "/": the file changed on the server; the
            // expected size may be what remained after an earlier range):
            // nothing of it is joined to the bytes stored.
            const uint64_t size = m_record && m_record->getFileSize() != 0 ? m_record->getFileSize() : m_expectedSize;
            const int slash = value.find('/');
            uint64_t total = 0;
            const bool otherFile =
                size != 0 && slash >= 0 && ftHttpReadDecimal(value.c_str() + slash + 1, total) && total != size;
            if (rangeStart != m_requestedFrom || otherFile) {
              SAL_LOG_WARN(getLog, "%s(): Content-Range %s does not go on from byte %" PRIu64 " of a %" PRIu64
                           "-byte file; starting over from byte 0",
                           "onHTTPResponseHeader", value.c_str(), m_requestedFrom, size);
              // onHTTPResponse sends the new request once this answer has ended. Clearing
              // m_resumeAllowed keeps later requests free of a Range, so a server that keeps
              // answering with wrong ranges cannot cause a loop of restarts.
              m_restart = true;
              m_resuming = m_resumeAllowed = false;
              return false;
            }
            store = true;
          }
        } else {
          SAL_LOG_WARN(getLog, "%s(): Content-Range found but unable to parse it: %s", "onHTTPResponseHeader",
                       value.c_str());
        }
      }
      if (!valid) {
        SAL_LOG_INFO(getLog, "%s(): Attempted resume but server did not respond with Content-Range",
                     "onHTTPResponseHeader");
        // The server's ranges are not usable, so later attempts ask for the whole file. A 200 is
        // still stored now from byte 0, another 2xx such as a 206 is asked again at once through
        // m_restart, and an error status takes the ordinary retry path.
        m_resuming = m_resumeAllowed = false;
        rangeStart = 0;
        if (status / 100 == 2 && status != 200) m_restart = true;
      }
      // A 200 is the whole file, whatever Content-Range came with it (the
      // header means nothing in a 200): it is written from byte 0.
      if (!store || status == 200) m_resuming = false;
    }
    // The offset counts only for a real resume; otherwise it would be added to the Content-Length
    // below and make the file seem longer than it is.
    if (store && !m_resuming) rangeStart = 0;
    if (m_expectedSize == 0 && store) {
      // The whole file's length, as the bytes received count from byte 0,
      // from the answer that carries the file (a failure's length is its
      // own text's): a range's Content-Length is only its own part's (the
      // server may send less than the rest asked for); the length after its
      // "/" is the file's.
      uint64_t whole = 0;
      if (m_resuming) {
        const aString range = response.getHeader("Content-Range");
        const int slash = range.find('/');
        if (slash < 0 || !ftHttpReadDecimal(range.c_str() + slash + 1, whole)) whole = 0;
      }
      uint64_t length = 0;
      if (whole == 0 && response.hasHeader("Content-Length") &&
          ftHttpReadDecimal(response.getHeader("Content-Length").c_str(), length))
        whole = length + rangeStart;
      if (whole != 0) {
        m_expectedSize = whole;
        if (m_record) m_record->setFileSize(whole);
      }
    }
    if (store) {
      if (!m_resuming) {
        // Closed before the deletion because an earlier attempt may have left it open. The
        // deletion must come before the open, as CREATE_NEW is meant to make a new file and not
        // reuse an existing one.
        m_file.close();
        // The destination is replaced: never written through a link left in
        // its place.
        SAL::File::deleteFile(m_destination.c_str());
        // Cleared only now that the old file is gone; from here on the bytes at the destination
        // belong to this download and a retry may resume from them.
        m_replaceDestination = false;
        if (!m_file.open(m_destination.c_str(),
                         SAL::File::ACCESS_WRITE | SAL::File::CREATE_NEW | SAL::File::CREATE_PRIVATE)) {
          SAL_LOG_WARN(getLog, "%s(): Cannot create %s", "onHTTPResponseHeader", m_destination.c_str());
          return false;
        }
        m_received = 0;
      } else {
        // An open handle from the previous attempt is reused, otherwise the existing file is
        // opened without being emptied. The seek below then places the writes directly after the
        // stored bytes.
        if (m_file.isOpen())
          m_file.flush();
        else if (!m_file.open(m_destination.c_str(), SAL::File::ACCESS_WRITE | SAL::File::CREATE_OPEN_EXISTING)) {
          SAL_LOG_WARN(getLog, "%s(): Cannot open %s", "onHTTPResponseHeader", m_destination.c_str());
          return false;
        }
        if (!m_file.seek(int64_t(rangeStart))) {
          m_file.close();
          return false;
        }
        // m_received counts from byte 0 of the whole file, not of this answer, so it can be
        // compared directly with m_expectedSize.
        m_received = rangeStart;
      }
      m_storing = true;
      FileTransferRecordPtr record = m_record;
      SAL::SmartPtr<FileTransferListener> listener = m_listener;
      if (record) {
        record->setProgress(m_received);
        record->setState(FileTransferActive);
        // Queued for every answer that is stored, so a listener can hear it again after a resumed
        // attempt.
        if (listener) after.push_back([listener, record] { listener->onFTEstablished(record); });
      }
      m_progressTime = nowLocked();
    }
  }
  run(after);
  return store;
}

void FileProgressiveDownload::onHTTPResponseBody(SIP::HTTPTransaction* transaction, const char* bytes, int count) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    // The transfer listener is only told of progress: a download the manager
    // started without one still writes the file it reports as downloaded.
    if (!m_file.isOpen() || !m_transport || m_ended || count <= 0) return;
    const int written = m_file.write(bytes, count);
    if (written < count) {
      SAL_LOG_WARN(getLog, "%s(): Write to file failed - aborting", "onHTTPResponseBody");
      // A sendNow that has not yet stored its transaction now finds a newer number and drops it.
      ++m_sendSeq;
      SAL::SmartPtr<SIP::HTTPTransport> transport = m_transport;
      SAL::SmartPtr<SIP::HTTPTransaction> current;
      current.swap(m_transaction);
      // Data can arrive before sendNow has stored the transaction; the one passed to the callback
      // is then the one to cancel.
      if (!current) current = transaction;
      if (current) {
        current->setListener(nullptr);
        after.push_back([transport, current] { transport->cancelTransaction(current.get(), false); });
      }
      failLocked(FileTransferDeferred, FailDownload, after);
    } else {
      SAL_LOG_DEBUG(getLog, "%s(): Wrote %d bytes", "onHTTPResponseBody", count);
      m_received += uint64_t(count);
      FileTransferRecordPtr record = m_record;
      if (record) record->setProgress(m_received);
      const int64_t now = nowLocked();
      // Progress is reported at most once per kProgressMs, with an exception for reaching the
      // expected size, so that the last report is not swallowed by the interval. With an unknown
      // size only the interval applies.
      if (now - m_progressTime >= kProgressMs || (m_expectedSize != 0 && m_received >= m_expectedSize)) {
        SAL::SmartPtr<FileTransferListener> listener = m_listener;
        const uint64_t received = m_received;
        if (record && listener)
          after.push_back([listener, record, received] { listener->onFTProgress(record, received); });
        m_progressTime = now;
      }
    }
  }
  run(after);
}

int FileProgressiveDownload::onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    // Compared by the request's address, so that a late callback of a superseded request does not
    // clear the transaction of the newer one.
    if (m_transaction && &m_transaction->getRequest() == &request) m_transaction.clear();
    if (m_ended) return 0;
    const int status = response.getStatusCode();
    // Starting over is not counted as an attempt. It must be tested before the other 2xx cases,
    // because nothing of this answer was stored.
    if (status / 100 == 2 && m_restart) {
      SAL_LOG_INFO(getLog, "%s(): Starting over from byte 0", "onHTTPResponse");
      m_file.close();
      runNextRequestLocked(after);
    } else if (status / 100 == 2 && m_storing && m_expectedSize != 0 && m_received < m_expectedSize) {
      // The answer ended before the file's last byte (a range shorter than
      // the rest): a failed attempt, and the next one asks for what is
      // still missing.
      SAL_LOG_WARN(getLog, "%s(): Answer %d ended at byte %" PRIu64 " of %" PRIu64, "onHTTPResponse", status, m_received,
                   m_expectedSize);
      // The file stays open and its bytes are written out, so the next request can resume from the
      // real size. If 700 of 1000 bytes have arrived, it asks for "bytes=700-".
      if (m_file.isOpen()) m_file.flush();
      ++m_attempts;
      if (m_attempts < kMaxAttempts)
        scheduleRetryLocked(kRetryMs, after);
      else
        failLocked(FileTransferDeferred, FailError, after);
    } else if (status / 100 == 2 && m_storing) {
      FileTransferRecordPtr record = m_record;
      SAL::SmartPtr<SAL::TimerManager> timers = m_timers;
      if (record && timers) timers->cancel(record->expiryTimer());
      // Must come before terminateLocked, which clears m_sender. For the same reason the listener
      // is copied before that call.
      sendImdnLocked(after);
      m_file.close();
      SAL::SmartPtr<FileTransferListener> listener = m_listener;
      if (record) {
        record->setState(FileTransferSuccessful);
        if (listener) after.push_back([listener, record] { listener->onFTSuccessful(record); });
      }
      // The deferred row goes when the manager hears of the end.
      terminateLocked(after);
    } else {
      SAL_LOG_WARN(getLog, "%s(): Received HTTP code %d from the server", "onHTTPResponse", status);
      ++m_attempts;
      uint32_t delay = kRetryMs;
      if (status == 503 && response.hasHeader("Retry-After")) {
        uint64_t seconds = 0;
        // Waits shorter than 16 seconds keep the default delay. Longer ones are capped at a day
        // before the multiplication, so the result fits 32 bits: 120 gives 120000 ms and 200000
        // gives 86400000 ms.
        if (ftHttpReadDecimal(response.getHeader("Retry-After").c_str(), seconds) && seconds >= 16)
          delay = uint32_t((seconds > 86400 ? 86400 : seconds) * 1000);
      }
      if (m_attempts >= kMaxAttempts) {
        // Attempts used up on HTTP error answers end as Failed, whereas transport errors and
        // answers that end too early end as Deferred.
        failLocked(FileTransferFailed, FailError, after);
      } else {
        SAL_LOG_DEBUG(getLog, "%s(): Retrying in %d seconds", "onHTTPResponse", int(delay / 1000));
        scheduleRetryLocked(delay, after);
      }
    }
  }
  run(after);
  return 0;
}

void FileProgressiveDownload::onHTTPError(SIP::HTTPMessage& request) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    if (m_transaction && &m_transaction->getRequest() == &request) m_transaction.clear();
    if (m_ended) return;
    SAL_LOG_WARN(getLog, "%s(): Attempt %d / %d failed", "onHTTPError", m_attempts + 1, kMaxAttempts);
    // Writes out what arrived before the connection failed, so that the retry can continue behind
    // it.
    if (m_file.isOpen()) m_file.flush();
    ++m_attempts;
    if (m_attempts < kMaxAttempts) {
      SAL_LOG_DEBUG(getLog, "%s(): Retrying in %d seconds", "onHTTPError", int(kRetryMs / 1000));
      scheduleRetryLocked(kRetryMs, after);
    } else {
      failLocked(FileTransferDeferred, FailError, after);
    }
  }
  run(after);
}

void FileProgressiveDownload::scheduleRetryLocked(uint32_t delayMs, Actions& after) {
  (void)after;
  if (SAL::SmartPtr<SAL::TimerManager> timers = m_timers) timers->setTimer(delayMs, this, nullptr, m_retryToken);
}

// Records the outcome, queues the listener's call and ends the download. The listener and record
// are copied first because terminateLocked clears both members; the queued call keeps its own
// references.
void FileProgressiveDownload::failLocked(int32_t state, int32_t reason, Actions& after) {
  FileTransferRecordPtr record = m_record;
  SAL::SmartPtr<FileTransferListener> listener = m_listener;
  if (record) {
    record->setState(state);
    record->setFailReason(reason);
    if (listener) after.push_back([listener, record, reason] { listener->onFTFailed(record, reason); });
  }
  terminateLocked(after);
}

void FileProgressiveDownload::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId, (void)arg;
  if (timerName != "RETRY") return;
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    if (m_ended) return;
    SAL_LOG_INFO(getLog, "%s(): Timer %s", "onTimer", timerName.c_str());
    SAL::SmartPtr<SIP::SIPClient> client = m_client;
    if (!client) {
      SAL_LOG_WARN(getLog, "Client is not set");
      // Without a client there is no registration to wait for, so the request is made straight
      // away.
      runNextRequestLocked(after);
    } else {
      const int32_t state = client->getState();
      SAL_LOG_WARN(getLog, "%s(): Attempt %d / %d, client state %d", "onTimer", m_attempts + 1, kMaxAttempts, state);
      // While the client reconnects no request is sent and no new timer is set;
      // onClientStateChange resumes the download. m_clientListener ensures that the handler is
      // queued for adding just once and tells terminateLocked to remove it.
      if (state == 512) {
        SAL_LOG_INFO(getLog, "Client is reconnecting; will wait for STATE_REGISTERED to retry");
        if (!m_clientListener) {
          m_clientListener = true;
          SAL::SmartPtr<FileProgressiveDownload> self(this);
          after.push_back([client, self] {
            client->removeHandler(self.get());
            client->addHandler(self.get());
          });
        }
      } else if (state == kClientRegistered) {
        SAL_LOG_INFO(getLog, "Client is registered; retrying now");
        runNextRequestLocked(after);
      }
    }
  }
  run(after);
}

void FileProgressiveDownload::onClientStateChange(int32_t oldState, int32_t newState) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    if (m_ended) return;
    SAL_LOG_WARN(getLog, "%s(): Attempt %d / %d; state %d => %d", "onClientStateChange", m_attempts + 1, kMaxAttempts,
                 oldState, newState);
    if (newState == 0) {
      SAL_LOG_WARN(getLog, "%s(): Client is unregistered, abandoning", "onClientStateChange");
      FileTransferRecordPtr record = m_record;
      // A failure is reported only if the record has neither a fail reason nor a final state yet.
      // Otherwise the download ends without overwriting the outcome already recorded.
      if (record && record->getFailReason() == 0 && record->getState() != FileTransferSuccessful &&
          record->getState() != FileTransferFailed) {
        failLocked(FileTransferFailed, FailError, after);
      } else {
        terminateLocked(after);
      }
    } else if (oldState > 94 && oldState != kClientRegistered && newState == kClientRegistered) {
      SAL_LOG_INFO(getLog, "%s(): Retrying download", "onClientStateChange");
      runNextRequestLocked(after);
    }
  }
  run(after);
}

// Builds the "displayed" notification under the lock and queues its sending with copies of the
// addresses, since the members may change or be cleared before the action runs. If it cannot be
// built, the download still counts as successful.
void FileProgressiveDownload::sendImdnLocked(Actions& after) {
  if (!m_imdn) SIP::IMDN::createInstance(m_imdn);
  SIP::CPIMMessage cpim;
  if (!m_imdn || !m_imdn->createAnonymousImdnNotification(cpim, m_messageId, SIP::IMDN_DISPLAYED)) {
    SAL_LOG_WARN(getLog, "%s(): Failed to create IMDN", "sendImdn");
    return;
  }
  SAL::SmartPtr<ImdnSender> sender = m_sender;
  if (!sender) return;
  const SIP::Uri remote = m_remote;
  const aString instance = m_remoteInstance;
  after.push_back([sender, remote, instance, cpim] { sender->sendImdn(remote, instance.c_str(), cpim); });
}

// Ends the download on request. With a request under way, a record that is Active or Accepting
// becomes Failed with FailLocalInterrupted. Without one, for example while waiting for a retry,
// the record keeps its state and the transfer listener hears nothing. The download listener is
// told of the end in both cases.
void FileProgressiveDownload::quit() {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    if (m_ended) return;
    SAL::SmartPtr<SIP::HTTPTransaction> transaction;
    transaction.swap(m_transaction);
    if (!transaction) {
      SAL_LOG_DEBUG(getLog, "%s(): No transaction to abort", "quit");
    } else {
      transaction->setListener(nullptr);
      SAL::SmartPtr<SIP::HTTPTransport> transport = m_transport;
      if (transport) after.push_back([transport, transaction] { transport->cancelTransaction(transaction.get(), false); });
      FileTransferRecordPtr record = m_record;
      if (!record) {
        SAL_LOG_WARN(getLog, "FT Record is null");
      } else {
        const int32_t state = record->getState();
        if (state == FileTransferActive || state == FileTransferAccepting) {
          SAL_LOG_WARN(getLog, "%s(): State is %d, aborting will trigger FtFailed", "quit", state);
          record->setState(FileTransferFailed);
          record->setFailReason(FailLocalInterrupted);
          if (SAL::SmartPtr<FileTransferListener> listener = m_listener)
            after.push_back([listener, record] { listener->onFTFailed(record, FailLocalInterrupted); });
        } else {
          SAL_LOG_WARN(getLog, "%s(): State is %d, aborting is not a failure", "quit", state);
        }
      }
    }
    terminateLocked(after);
  }
  run(after);
}

// The common end of success, failure and quit. Setting m_ended first makes a second call do
// nothing and turns late callbacks away. Callers must queue whatever needs m_listener, m_sender,
// m_transport or m_record beforehand, as these are cleared here.
void FileProgressiveDownload::terminateLocked(Actions& after) {
  if (m_ended) return;
  m_ended = true;
  SAL_LOG_DEBUG(getLog, "%s(): @%p", "terminate", static_cast<void*>(this));
  SAL::SmartPtr<SAL::TimerManager> timers;
  timers.swap(m_timers);
  if (timers) timers->removeAll(this);
  m_file.close();
  m_listener.clear();
  m_transaction.clear();
  m_transport.clear();
  m_sender.clear();
  SAL::SmartPtr<SIP::SIPClient> client;
  client.swap(m_client);
  // Taken before the record lets go of its work entry, so that this object survives even if the
  // record held the last other reference.
  SAL::SmartPtr<FileProgressiveDownload> self(this);
  // A download that waited for the registration leaves the client's
  // listeners: a finished download neither stays alive nor retries.
  if (client && m_clientListener) after.push_back([client, self] { client->removeHandler(self.get()); });
  FileTransferRecordPtr record;
  record.swap(m_record);
  if (record) record->clearWork(FileTransferRecord::WorkDownload, this);
  SAL::SmartPtr<FtHttpDownloadListener> downloadListener;
  downloadListener.swap(m_downloadListener);
  const aString id = m_transferId;
  // Told after the transfer listener, whose calls were queued earlier, and whatever the outcome
  // was: this call means that the download is over, not that it succeeded.
  if (downloadListener) after.push_back([downloadListener, id] { downloadListener->onDownloadCompleted(id); });
  after.push_back([self] {});  // keeps this download alive until the actions ran
}

// ============================================================ thumbnails

FileThumbDownload::FileThumbDownload(SIP::HTTPTransport* transport, SAL::TimerManager* timers, uint64_t expectedSize,
                                     const aString& contentType, const SIP::Uri& url, FileTransferRecord* record,
                                     FileTransferListener* listener)
    : m_expectedSize(expectedSize), m_contentType(contentType), m_url(url) {
  SAL::MutexLock lock(m_lock);
  m_transport = transport;
  m_timers = timers;
  m_record = record;
  m_listener = listener;
  m_timeoutMs = SAL::ConfigurationStore::getInt("RCS.FtHttp.TimeoutMs", 30000);
}

FileThumbDownload::~FileThumbDownload() = default;

void FileThumbDownload::run(Actions& after) {
  for (auto& action : after) action();
  after.clear();
}

int32_t FileThumbDownload::getAttemptCount() {
  SAL::MutexLock lock(m_lock);
  return m_attempts;
}

void FileThumbDownload::runNextRequest() {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    runNextRequestLocked(after);
  }
  run(after);
}

void FileThumbDownload::runNextRequestLocked(Actions& after) {
  SAL::SmartPtr<SIP::HTTPTransport> transport = m_transport;
  // A null m_transport is this class's mark for an ended download, in place of a separate flag. A
  // timer that fires after the end therefore does nothing.
  if (!transport) return;
  SIP::HTTPMessage request(m_url, SIP::HTTPMessage::METHOD_GET);
  FileTransferManagerImpl::setFtHttpCertificateFlag(request);
  const uint32_t seq = ++m_sendSeq;
  SAL::SmartPtr<FileThumbDownload> self(this);
  after.push_back([self, transport, request, seq] { self->sendNow(transport, request, seq); });
}

void FileThumbDownload::sendNow(const SAL::SmartPtr<SIP::HTTPTransport>& transport, const SIP::HTTPMessage& request,
                                uint32_t seq) {
  {
    SAL::MutexLock lock(m_lock);
    if (seq != m_sendSeq || !m_transport) return;
  }
  SAL::SmartPtr<SIP::HTTPTransaction> transaction;
  transport->send(transaction, request, this, m_timeoutMs);
  if (!transaction) return;
  bool drop = false;
  {
    SAL::MutexLock lock(m_lock);
    // The download may have ended or been superseded during the send; the transaction is then
    // dropped, and is cancelled unless it has already finished.
    if (seq == m_sendSeq && m_transport) {
      if (!transaction->finalCallbackMade()) m_transaction = transaction;
    } else {
      drop = true;
    }
  }
  if (drop && !transaction->finalCallbackMade()) {
    transaction->setListener(nullptr);
    transport->cancelTransaction(transaction.get(), false);
  }
}

int FileThumbDownload::onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    if (m_transaction && &m_transaction->getRequest() == &request) m_transaction.clear();
    if (!m_transport) return 0;
    const int status = response.getStatusCode();
    // Copied before the buffer is cleared, because the record receives the copy below. Clearing
    // for every status also discards the text of an error answer.
    const aString body = m_body;
    m_body.empty();
    if (status == 200 && !m_tooBig) {
      SAL_LOG_INFO(getLog, "%s(): Thumbnail downloaded - size %d expected %llu", "FileThumbDownload::onHTTPResponse",
                   body.getLength(), (unsigned long long)m_expectedSize);
      FileTransferRecordPtr record = m_record;
      SAL::SmartPtr<FileTransferListener> listener = m_listener;
      if (record) {
        record->setThumbnailData(body, m_contentType);
        if (listener) after.push_back([listener, record] { listener->onThumbLoaded(record); });
      }
      terminateLocked(after);
    } else if (status == 200) {
      SAL_LOG_WARN(getLog, "%s(): Thumbnail is above %llu bytes", "FileThumbDownload::onHTTPResponse",
                   (unsigned long long)kMaxThumbnail);
      failedLocked(after);
    } else {
      SAL_LOG_WARN(getLog, "%s(): Received HTTP code %d from the server", "FileThumbDownload::onHTTPResponse", status);
      ++m_attempts;
      // Only 404 and 503 are tried again, and the third failed attempt gives up. The wait is 15
      // seconds unless Retry-After names at least 16: a value of 10 keeps 15000 ms, 60 gives 60000
      // ms.
      if ((status == 404 || status == 503) && m_attempts < 3) {
        uint32_t delay = 15000;
        uint64_t seconds = 0;
        if (response.hasHeader("Retry-After") && ftHttpReadDecimal(response.getHeader("Retry-After").c_str(), seconds) &&
            seconds >= 16)
          delay = uint32_t((seconds > 86400 ? 86400 : seconds) * 1000);
        if (SAL::SmartPtr<SAL::TimerManager> timers = m_timers) timers->setTimer(delay, this, nullptr, m_retryToken);
      } else {
        failedLocked(after);
      }
    }
  }
  run(after);
  return 0;
}

// Accepts the body whatever the status, since onHTTPResponse decides later whether to use it.
// Resetting here keeps bytes of an earlier attempt from being joined to the new answer.
bool FileThumbDownload::onHTTPResponseHeader(SIP::HTTPTransaction* transaction) {
  (void)transaction;
  SAL::MutexLock lock(m_lock);
  m_body.empty();
  m_tooBig = false;
  return true;
}

void FileThumbDownload::onHTTPResponseBody(SIP::HTTPTransaction* transaction, const char* bytes, int count) {
  (void)transaction;
  SAL::MutexLock lock(m_lock);
  if (m_tooBig || count <= 0) return;
  // Added as 64-bit values so that the sum cannot overflow an int. A body of exactly kMaxThumbnail
  // bytes is still accepted; once over, the collected bytes are released and the rest of the
  // answer is ignored.
  if (uint64_t(m_body.getLength()) + uint64_t(count) > kMaxThumbnail) {
    m_tooBig = true;
    m_body.empty();
    return;
  }
  m_body.append(bytes, count);
}

void FileThumbDownload::onHTTPError(SIP::HTTPMessage& request) {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    if (m_transaction && &m_transaction->getRequest() == &request) m_transaction.clear();
    if (!m_transport) return;
    ++m_attempts;
    // Every transport error counts towards the same three attempts as the error statuses, always
    // with the fixed 15-second wait.
    if (m_attempts < 3) {
      if (SAL::SmartPtr<SAL::TimerManager> timers = m_timers) timers->setTimer(15000, this, nullptr, m_retryToken);
    } else {
      failedLocked(after);
    }
  }
  run(after);
}

// The listener's call is queued before terminateLocked clears m_listener and m_record.
void FileThumbDownload::failedLocked(Actions& after) {
  FileTransferRecordPtr record = m_record;
  SAL::SmartPtr<FileTransferListener> listener = m_listener;
  if (record && listener) after.push_back([listener, record] { listener->onThumbLoadFailed(record); });
  terminateLocked(after);
}

void FileThumbDownload::onTimer(uint64_t timerId, void* arg, const aString& timerName) {
  (void)timerId, (void)arg;
  if (timerName != "RETRY_THUMB") return;
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    runNextRequestLocked(after);
  }
  run(after);
}

// Stops without telling the listener. If a send is still in progress there is no stored
// transaction to cancel here; sendNow then finds m_transport cleared and cancels its own.
void FileThumbDownload::quit() {
  Actions after;
  {
    SAL::MutexLock lock(m_lock);
    SAL::SmartPtr<SIP::HTTPTransaction> transaction;
    transaction.swap(m_transaction);
    SAL::SmartPtr<SIP::HTTPTransport> transport = m_transport;
    if (transaction && transport) {
      transaction->setListener(nullptr);
      after.push_back([transport, transaction] { transport->cancelTransaction(transaction.get(), false); });
    }
    terminateLocked(after);
  }
  run(after);
}

// Harmless to call twice: the swaps leave null members, so timers and record are released once.
// The empty action holds a reference to this object until the caller has run the list.
void FileThumbDownload::terminateLocked(Actions& after) {
  SAL_LOG_DEBUG(getLog, "%s(): @%p", "FileThumbDownload::terminate", static_cast<void*>(this));
  SAL::SmartPtr<SAL::TimerManager> timers;
  timers.swap(m_timers);
  if (timers) timers->removeAll(this);
  m_listener.clear();
  m_transaction.clear();
  m_transport.clear();
  FileTransferRecordPtr record;
  record.swap(m_record);
  if (record) record->clearWork(FileTransferRecord::WorkThumbnail, this);
  SAL::SmartPtr<FileThumbDownload> self(this);
  after.push_back([self] {});
}

}  // namespace RCS
