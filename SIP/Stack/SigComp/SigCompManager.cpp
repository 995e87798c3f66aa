/*
 * Converts SIP messages to SigComp and back, using compartments looked up by identifier text.
 * Outgoing, compressMessage writes the identifier into a copy of the request and compressBytes has
 * the compartment compress the text, with a fallback when that fails. Incoming, decompress runs a
 * UDVM without touching any compartment; processDecoded then finds the identifier in the SIP text
 * and applies the result there. On streams, quote and unquote mark the message boundaries and
 * SigCompStreamReader collects the pieces. m_lock covers the map and the counters and is released
 * before a compartment does its own locked work; m_idleLock covers only the parked machines.
 */
#include "SIP/Stack/SigComp/SigCompManager.h"

#include <cstring>
#include <ctime>
#include <iterator>

#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Types/Via.h"

SAL_LOG_CHANNEL(logMgr, "sigcomp.mgr")

namespace SIP {

namespace {

// The clock of the UDVM time statistic: the coarse clock, read without the
// time-stamp counter (two reads of the precise one cost several per cent
// of a short message's decompression). The statistic is a sum over many
// messages, each shorter than the clock's tick, so the sum of the ticks seen
// during them still estimates the time spent.
int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A SigComp message header with a bytecode that copies the rest of the
// message to the output, byte by byte, and ends without saving state.
const uint8_t kUncompressedBytecode[] = {0xF8, 0x00, 0xA1, 0x1C, 0x01, 0x86, 0x09,
                                         0x22, 0x86, 0x01, 0x16, 0xF9, 0x23};

std::string toStd(const aString& text) { return std::string(text.c_str(), size_t(text.getLength())); }

std::string unquoteValue(std::string value) {
  // Only a surrounding pair is removed; the size check keeps a single quote character from
  // counting as both ends.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return value;
}

bool equalsNoCase(const std::string& a, const char* b) {
  const size_t n = strlen(b);
  if (a.size() != n) return false;
  // The casts matter: tolower is undefined for the negative values a plain char can have.
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value of a ";name=value" parameter in a parameter list (names without
// regard to case); empty when absent.
std::string findParameter(const std::string& params, const char* name) {
  // Text before the first semicolon is ignored, so the list must start with one. From ";q=1;
  // Sigcomp-ID = "a"" the name sigcomp-id yields a, without blanks or quotes.
  size_t pos = 0;
  while ((pos = params.find(';', pos)) != std::string::npos) {
    ++pos;
    size_t end = params.find_first_of(";", pos);
    if (end == std::string::npos) end = params.size();
    std::string item = params.substr(pos, end - pos);
    const size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    while (!key.empty() && isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    while (!key.empty() && isspace(static_cast<unsigned char>(key.front()))) key.erase(0, 1);
    // A name without '=' does not end the search; a later item of the same name with a value can
    // still match.
    if (equalsNoCase(key, name) && eq != std::string::npos) {
      std::string value = item.substr(eq + 1);
      while (!value.empty() && isspace(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
      while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
      return unquoteValue(value);
    }
    pos = end;
  }
  return std::string();
}

// One record: 1 complete, 0 incomplete, -1 invalid.
int unquoteRecord(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out, size_t& consumed) {
  // Undoes quote. Decoding starts at the record's first byte on every call, so 0 simply means
  // trying again with more bytes. consumed is set only when 1 is returned.
  out.clear();
  size_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i++];
    if (b != 0xFF) {
      out.push_back(b);
      continue;
    }
    if (i >= length) return 0;
    const uint8_t n = bytes[i++];
    if (n == 0xFF) {
      consumed = i;
      return 1;
    }
    // Count bytes stop at 127 and 0xFF ends the record, so the values between have no meaning
    // here.
    if (n >= 0x80) return -1;
    if (length - i < n) return 0;
    out.push_back(0xFF);
    out.insert(out.end(), bytes + i, bytes + i + n);
    i += n;
  }
  return 0;
}

}  // namespace

// ---- quoting ----------------------------------------------------------------

void SigCompManagerImpl::quote(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out) {
  // Makes 0xFF 0xFF appear only as the end mark. The bytes 41 FF 42 FF 43 become 41 FF 02 42 FF 43
  // FF FF: the count 02 says that the next two bytes are literal, which covers the second FF. A
  // lone FF becomes FF 00.
  size_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i++];
    out.push_back(b);
    if (b != 0xFF) continue;
    // One count byte covers every later 0xFF within the next 127 bytes.
    size_t count = 0;
    // k ends at 127 because unquoteRecord rejects larger counts. Keeping the last hit makes the
    // literal run end on an 0xFF, so no plain byte is covered needlessly.
    for (size_t k = 1; k <= 127 && i + k - 1 < length; ++k)
      if (bytes[i + k - 1] == 0xFF) count = k;
    out.push_back(uint8_t(count));
    out.insert(out.end(), bytes + i, bytes + i + count);
    i += count;
  }
  out.push_back(0xFF);
  out.push_back(0xFF);
}

void SigCompManagerImpl::wrapUncompressed(const uint8_t* text, size_t length, std::vector<uint8_t>& out,
                                          bool stream) {
  // The well-known bytecode of RFC 4896 section 11.
  std::vector<uint8_t> message(std::begin(kUncompressedBytecode), std::end(kUncompressedBytecode));
  message.insert(message.end(), text, text + length);
  // A datagram ends the message by its own length; on a stream the quoting has to supply the end
  // mark.
  if (stream)
    quote(message.data(), message.size(), out);
  else
    out.insert(out.end(), message.begin(), message.end());
}

// Decodes the first record only and ignores what follows it; consumed tells where the next one
// starts. Null, incomplete and invalid input all give false with out empty, while a bare end mark
// gives true with out empty.
bool SigCompManagerImpl::unquote(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out, size_t* consumed) {
  size_t used = 0;
  const int rc = bytes ? unquoteRecord(bytes, length, out, used) : 0;
  if (rc != 1) {
    out.clear();
    return false;
  }
  if (consumed) *consumed = used;
  return true;
}

void SigCompStreamReader::feed(const uint8_t* bytes, size_t length) {
  if (bytes && length) m_buffer.insert(m_buffer.end(), bytes, bytes + length);
}

// Hands out one message per call, so the caller repeats it after each feed until it gets
// NEED_MORE.
SigCompStreamReader::Status SigCompStreamReader::next(std::vector<uint8_t>& message) {
  for (;;) {
    size_t consumed = 0;
    const int rc = unquoteRecord(m_buffer.data(), m_buffer.size(), message, consumed);
    if (rc < 0) {
      // After a bad count byte the next record's start cannot be told, so everything buffered is
      // dropped.
      m_buffer.clear();
      message.clear();
      return INVALID;
    }
    if (rc == 0) {
      message.clear();
      // The limit applies only while the first record is incomplete; a large buffer of complete
      // records is still handed out one by one.
      if (m_buffer.size() > MAX_BUFFERED) {
        m_buffer.clear();
        return INVALID;
      }
      return NEED_MORE;
    }
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(consumed));
    // An empty record is skipped. The loop ends because each pass removes at least the two bytes
    // of an end mark.
    if (!message.empty()) return MESSAGE;
  }
}

// ---- manager ----------------------------------------------------------------

SigCompManagerImpl::SigCompManagerImpl(bool isProxy, size_t stateMemorySize)
    : m_isProxy(isProxy), m_stateMemorySize(stateMemorySize) {
  // One handler serves every compartment and every UDVM of this manager.
  m_stateHandler.attach(new UdvmStateHandler());
}

SigCompManagerImpl::~SigCompManagerImpl() {
  // The references go back while the handler still exists; a compartment's own destructor does not
  // return them.
  for (auto& entry : m_compartments) entry.second->releaseStates(*m_stateHandler);
  m_compartments.clear();
  if (m_plainBytesOut > 0 || m_sigcompBytesIn > 0) {
    aString plain, decompressed;
    SAL::formatByteCount(plain, uint64_t(m_plainBytesOut));
    SAL::formatByteCount(decompressed, uint64_t(m_decompressedBytesIn));
    // The ratio is output size against plain size, so lower is better: 250 bytes sent for 1000
    // bytes of text shows 25%.
    const int compressorRatio = m_plainBytesOut > 0 ? int(100 * m_compressedBytesOut / m_plainBytesOut) : 0;
    const int decompressorRatio =
        m_decompressedBytesIn > 0 ? int(100 * m_sigcompBytesIn / m_decompressedBytesIn) : 0;
    // Nanoseconds per message cut to whole milliseconds, so an average below one millisecond shows
    // as 0.
    const int averageMs = m_decompressCount ? int(m_udvmTime / m_decompressCount / 1000000) : 0;
    SAL_LOG_INFO(logMgr, "Compressor Ratio %d%% (%s)   Decompressor Ratio %d%% (%s)   Time/UDVM Execution: %d ms",
                 compressorRatio, plain.c_str(), decompressorRatio, decompressed.c_str(), averageMs);
  }
}

void SigCompManagerImpl::setIsProxy(bool isProxy) {
  SAL::MutexLock guard(m_lock);
  // Affects later REGISTER requests only; compartments that peers already created stay.
  m_isProxy = isProxy;
}

// An existing compartment of the same name is replaced, not reused. The new one has no
// acknowledged record, so its first message carries the bytecode again.
SigCompCompartmentPtr SigCompManagerImpl::createCompartment(const aString& identifier) {
  auto compartment = std::make_shared<SigCompCompartment>(identifier, false, m_stateMemorySize);
  SigCompCompartmentPtr replaced;
  {
    SAL::MutexLock guard(m_lock);
    SigCompCompartmentPtr& slot = m_compartments[toStd(identifier)];
    replaced = slot;
    slot = compartment;
  }
  // Done after m_lock is released, so other lookups need not wait. A thread that fetched the old
  // compartment earlier still holds it through its own pointer.
  if (replaced) replaced->releaseStates(*m_stateHandler);
  return compartment;
}

void SigCompManagerImpl::removeCompartment(const aString& identifier) {
  if (identifier.getLength() <= 0) return;
  SigCompCompartmentPtr removed;
  {
    SAL::MutexLock guard(m_lock);
    auto it = m_compartments.find(toStd(identifier));
    if (it == m_compartments.end()) return;
    removed = it->second;
    m_compartments.erase(it);
  }
  removed->releaseStates(*m_stateHandler);
}

SigCompCompartmentPtr SigCompManagerImpl::findCompartment(const aString& identifier) const {
  SAL::MutexLock guard(m_lock);
  auto it = m_compartments.find(toStd(identifier));
  // The shared pointer keeps the compartment alive for the caller even if it is removed from the
  // map meanwhile.
  return it == m_compartments.end() ? nullptr : it->second;
}

size_t SigCompManagerImpl::compartmentCount() const {
  SAL::MutexLock guard(m_lock);
  return m_compartments.size();
}

// Appends to out and returns the number of bytes added. The text goes out plain when the
// compartment is unknown, or when compression for a datagram fails.
size_t SigCompManagerImpl::compressBytes(const uint8_t* text, size_t length, const aString& identifier,
                                         std::vector<uint8_t>& out, bool stream) {
  const size_t base = out.size();
  SigCompCompartmentPtr compartment = findCompartment(identifier);
  bool compressed = false;
  if (!compartment) {
    SAL_LOG_WARN(logMgr, "Cannot find compartment for UUID %s", identifier.c_str());
  } else if (stream) {
    // Quoting needs the finished message, so it is built in a buffer of its own first.
    std::vector<uint8_t> message;
    compressed = compartment->compress(text, length, message);
    if (compressed) {
      quote(message.data(), message.size(), out);
    } else {
      // A connection that carries SigComp carries nothing else (RFC 5049
      // section 5).
      wrapUncompressed(text, length, out, true);
      compressed = true;
    }
  } else {
    compressed = compartment->compress(text, length, out);
  }
  if (!compressed) out.insert(out.end(), text, text + length);
  const size_t produced = out.size() - base;
  SAL::MutexLock guard(m_lock);
  // Fallback output and quoting bytes count as well, so they raise the logged compressor ratio.
  m_plainBytesOut += double(length);
  m_compressedBytesOut += double(produced);
  return produced;
}

size_t SigCompManagerImpl::compressMessage(const Message& message, const aString& identifier,
                                           std::vector<uint8_t>& out, bool stream) {
  aString text;
  // Checked before the headers are touched, so a message that goes out plain does not announce
  // SigComp.
  if (!findCompartment(identifier)) {
    SAL_LOG_WARN(logMgr, "Cannot find compartment for UUID %s", identifier.c_str());
    message.toString(text);
    out.insert(out.end(), text.c_str(), text.c_str() + text.getLength());
    return size_t(text.getLength());
  }
  // The parameters are added to a copy; the caller's message stays as it was.
  Message copy(message);
  // Only a request carries our own Via and Contact; a response's top Via is
  // the requester's and goes back unchanged (RFC 3261, RFC 5049 9.1).
  if (copy.isRequest() && copy.hasHeader("Via")) {
    aString& value = copy.getHeader("Via", 0);
    Via via(value);
    if (via.isValid()) {
      via.setParameter(aString("comp"), aString("sigcomp"));
      // A value outside the token characters (a "urn:uuid:" URN) is quoted.
      std::string idValue = toStd(identifier);
      bool token = !idValue.empty();
      for (char c : idValue)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("-.!%*_+`'~", c)) token = false;
      if (!token) idValue = "\"" + idValue + "\"";
      via.setParameter(aString("sigcomp-id"), aString(idValue.c_str(), int(idValue.size())));
      // value refers to the header inside the copy, so this assignment is what changes the
      // message.
      value = via.getText();
    }
  }
  if (copy.isRequest() && copy.hasHeader("Contact")) {
    aString& value = copy.getHeader("Contact", 0);
    std::string contact = toStd(value);
    const size_t close = contact.find('>');
    // The parameters go inside the angle brackets, as part of the URI: <sip:a@h> becomes
    // <sip:a@h;sigcomp-id=X;comp=sigcomp>. A Contact without brackets, or one that already names
    // an identifier, is left alone.
    if (close != std::string::npos && contact.find("sigcomp-id", 0) == std::string::npos) {
      const std::string params = ";sigcomp-id=" + toStd(identifier) + ";comp=sigcomp";
      contact.insert(close, params);
      value = aString(contact.c_str(), int(contact.size()));
    }
  }
  copy.toString(text);
  return compressBytes(reinterpret_cast<const uint8_t*>(text.c_str()), size_t(text.getLength()), identifier, out,
                       stream);
}

// Only produces the result; states and feedback take effect when it is passed to applyResult or
// processDecoded. Badly quoted stream input is reported as UDVM_MESSAGE_TOO_SHORT too.
int SigCompManagerImpl::decompress(const uint8_t* bytes, size_t count, bool stream, UdvmResult& result) {
  std::vector<uint8_t> unquoted;
  if (stream) {
    if (!unquote(bytes, count, unquoted)) {
      result.clear();
      return UDVM_MESSAGE_TOO_SHORT;
    }
    // From here on bytes points into unquoted, which therefore has to live until the function
    // ends.
    bytes = unquoted.data();
    count = unquoted.size();
  }
  const int64_t start = monotonicNanos();
  std::unique_ptr<Udvm> udvm;
  {
    SAL::MutexLock guard(m_idleLock);
    // The lock covers only taking a machine and putting it back, so several threads can decompress
    // at once, each on its own machine.
    if (!m_idleMachines.empty()) {
      udvm = std::move(m_idleMachines.back());
      m_idleMachines.pop_back();
    }
  }
  if (!udvm) udvm = std::make_unique<Udvm>(m_stateHandler.get());
  const int rc = udvm->decompressMessage(bytes, count, result);
  {
    SAL::MutexLock guard(m_idleLock);
    // Machines return here after failed runs too; one above the limit is destroyed on leaving the
    // function.
    if (m_idleMachines.size() < IDLE_MACHINES_KEPT) m_idleMachines.push_back(std::move(udvm));
  }
  // Failed messages do not enter the statistics. For streams, count below is the size without
  // quoting.
  if (rc != UDVM_OK) return rc;
  const int64_t elapsed = monotonicNanos() - start;
  SAL::MutexLock guard(m_lock);
  m_udvmTime += uint64_t(elapsed > 0 ? elapsed : 0);
  ++m_decompressCount;
  m_sigcompBytesIn += double(count);
  m_decompressedBytesIn += double(result.output.size());
  return rc;
}

// For a caller that already knows the identifier. False means there is no such compartment and
// nothing was applied.
bool SigCompManagerImpl::applyResult(const aString& identifier, const UdvmResult& result) {
  SigCompCompartmentPtr compartment = findCompartment(identifier);
  if (!compartment) return false;
  compartment->applyResult(*m_stateHandler, result);
  return true;
}

int SigCompManagerImpl::decompressBytes(const uint8_t* bytes, size_t count, bool stream, SigCompDecoded& decoded) {
  UdvmResult result;
  const int rc = decompress(bytes, count, stream, result);
  if (rc != UDVM_OK) return rc;
  // -1 stands for a message that decompressed but was turned down by processDecoded; UDVM errors
  // were passed on above.
  return processDecoded(std::move(result), decoded) ? 0 : -1;
}

int SigCompManagerImpl::decompressMessage(const uint8_t* bytes, size_t count, MessagePtr& message, bool stream) {
  SigCompDecoded decoded;
  const int rc = decompressBytes(bytes, count, stream, decoded);
  if (rc == 0) {
    message = decoded.message;
    // Responses to it go back in the same compartment (RFC 5049 9.1).
    if (message) message->setCompartmentId(decoded.compartmentId);
  }
  return rc;
}

bool SigCompManagerImpl::processDecoded(UdvmResult&& result, SigCompDecoded& decoded) {
  // The text leaves the result first, while its state operations and feedback stay for applyResult
  // below. decoded.text remains filled even when false is returned.
  decoded.text = std::move(result.output);
  result.output.clear();
  // A keep-alive ping sent inside SigComp (RFC 5626 4.4.1): the double CRLF
  // as one message, with no SIP text to find a compartment in.
  static const uint8_t kPing[] = {'\r', '\n', '\r', '\n'};
  if (decoded.text.size() == sizeof kPing && std::memcmp(decoded.text.data(), kPing, sizeof kPing) == 0) {
    decoded.message = MessagePtr::createKeepAlive();
    // Returns before any compartment is sought, so state operations or feedback in a ping are not
    // applied.
    return true;
  }
  MessagePtr message(reinterpret_cast<const char*>(decoded.text.data()), int(decoded.text.size()));
  if (decoded.text.empty() || message.isNull()) return false;
  // Three places are tried in turn: the top Via if it says comp=sigcomp, the Request-URI of a
  // request, then the Contact. A response carries back the Via its request was sent with, and so
  // the identifier put there by compressMessage.
  std::string identifier;
  Via via;
  if (message->getTopVia(via) && equalsNoCase(unquoteValue(toStd(via.getParameter("comp"))), "sigcomp"))
    identifier = unquoteValue(toStd(via.getParameter("sigcomp-id")));
  if (identifier.empty() && message->isRequest())
    identifier = unquoteValue(toStd(message->getRequestUri().getParameter("sigcomp-id")));
  if (identifier.empty() && message->hasHeader("Contact")) {
    const std::string contact = toStd(message->getHeader("Contact", 0));
    const size_t close = contact.find('>');
    // Only parameters after the bracket are searched: <sip:a@h>;sigcomp-id="x" gives x.
    if (close != std::string::npos) identifier = findParameter(contact.substr(close + 1), "sigcomp-id");
  }
  if (identifier.empty()) {
    SAL_LOG_WARN(logMgr, "Message decoded but could not find a SigComp compartment id");
    return false;
  }
  const aString id(identifier.c_str(), int(identifier.size()));
  SigCompCompartmentPtr compartment;
  {
    // Lookup and insertion share one lock, so two REGISTERs with the same new identifier cannot
    // each create a compartment.
    SAL::MutexLock guard(m_lock);
    auto it = m_compartments.find(identifier);
    if (it != m_compartments.end()) {
      compartment = it->second;
    } else if (message->isRequest() && equalsNoCase(toStd(message->getMethod().getName()), "REGISTER") &&
               m_isProxy) {
      // Only compartments made by peers count towards the limit; those from createCompartment do
      // not use it up.
      size_t peerMade = 0;
      for (const auto& entry : m_compartments)
        if (entry.second->isPeerCreated()) ++peerMade;
      if (peerMade < MAX_PEER_COMPARTMENTS) {
        compartment = std::make_shared<SigCompCompartment>(id, true, m_stateMemorySize);
        m_compartments[identifier] = compartment;
      }
    }
  }
  if (!compartment) {
    aString what;
    if (message->isRequest())
      what = message->getMethod().getName();
    else
      what.appendFormat("%d", message->getStatusCode());
    SAL_LOG_WARN(logMgr, "SIP %s received with sigcomp-id=%s but cannot create compartment", what.c_str(),
                 identifier.c_str());
    return false;
  }
  // Applied only now that the compartment is known, so a message that belongs to none creates no
  // state.
  compartment->applyResult(*m_stateHandler, std::move(result));
  decoded.compartmentId = id;
  decoded.message = message;
  return true;
}

}  // namespace SIP
