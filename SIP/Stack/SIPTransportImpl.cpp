// The transport base: handler dispatch, the platform hook before sends, and
// the Via, Contact and media-security header rewriting of outgoing messages.
#include "SIP/Stack/SIPTransport.h"

#include <atomic>
#include <cstring>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SipKeepAlive.h"

// Holds the steps of sending and receiving that do not depend on the kind of transport. send
// checks the message, runs the hooks and passes on to the sendMessage of the concrete transport;
// updateMessage, prepareRegister and encodeMessage are the building blocks for the way out. A
// received message is offered to the handlers in turn and then to the listener. Handlers, listener
// and hooks are shared under m_lock, but they are copied and called after it is left, so they may
// call back into the transport.
SAL_LOG_CHANNEL(getTransportLog, "sip.transport")

namespace SIP {

namespace {
// One counter for all transports of the process, so a single call of routesChanged makes the kept
// routes of all of them stale.
std::atomic<uint32_t> g_routeGeneration{0};
}  // namespace

void SIPTransportImpl::routesChanged() { g_routeGeneration.fetch_add(1, std::memory_order_acq_rel); }

// Compare generations for equality, not by size: the counter wraps from 4294967295 to 0.
uint32_t SIPTransportImpl::routeGeneration() { return g_routeGeneration.load(std::memory_order_acquire); }

using SAL::ConfigurationStore;

const char* transportKindName(int kind) {
  switch (kind) {
    case -1: return "default";
    case 0: return "UDP";
    case 1: return "TCP";
    case 2: return "TLS";
    default: return "unknown";
  }
}

SIPTransportImpl::SIPTransportImpl(SipKeepAlive* keepAlive, SigCompManager* sigComp)
    : m_sigComp(sigComp), m_keepAlive(keepAlive) {
  ConfigurationStore::registerDefault("sip.transport.loglevel", "SIP Transport Loglevel", "0");
}

SIPTransportImpl::~SIPTransportImpl() = default;

uint16_t SIPTransportImpl::getLocalPort() const { return m_local.getPort(); }

// Lets go of the handlers, the listener and the hooks, which also breaks reference cycles with
// objects that hold this transport. A second call finds nothing left to release.
void SIPTransportImpl::shutdown() {
  SAL::List<SAL::SmartPtr<SIPTransportHandler>> handlers;
  SAL::SmartPtr<TransportListener> listener;
  SAL::SmartPtr<TransportPlatformHandler> platform;
  std::vector<SAL::SmartPtr<TransportPlatformHandler>> beforeSend;
  {
    SAL::MutexLock lock(m_lock);
    m_handlers.swap(handlers);
    listener.swap(m_listener);
    platform.swap(m_platformHandler);
    beforeSend.swap(m_beforeSend);
  }
  // Released outside the lock: a handler's destructor may reach back here.
}

// Runs on the caller's thread in a fixed order: platform handler, added hooks, then sendMessage,
// whose result is the answer. A message that fails the checks reaches no hook.
bool SIPTransportImpl::send(const MessagePtr& message) {
  if (!message) {
    SAL_LOG_WARN(getTransportLog, "Null message");
    return false;
  }
  if (!isReady()) {
    SAL_LOG_WARN(getTransportLog, "Transport is not ready");
    return false;
  }
  SAL::SmartPtr<TransportPlatformHandler> platform;
  std::vector<SAL::SmartPtr<TransportPlatformHandler>> beforeSend;
  {
    SAL::MutexLock lock(m_lock);
    platform = m_platformHandler;
    // The copies hold references, so a hook removed by another thread during the send stays alive
    // and is still called for this message.
    beforeSend = m_beforeSend;
  }
  if (platform) {
    SAL_LOG_DEBUG(getTransportLog, "calling onBeforeSendMessage %s", message->getSummary().c_str());
    platform->onBeforeSendMessage(message);
  }
  // Called after the lock is left: a hook may reach back into the transport.
  for (const SAL::SmartPtr<TransportPlatformHandler>& listener : beforeSend) listener->onBeforeSendMessage(message);
  return sendMessage(message);
}

// Handlers are offered messages in the order they were added. Unlike the before-send hooks they
// are not checked for duplicates: one added twice is asked twice and has to be removed twice.
void SIPTransportImpl::addHandler(SIPTransportHandler* handler) {
  if (!handler) return;
  SAL::MutexLock lock(m_lock);
  m_handlers.addTail(SAL::SmartPtr<SIPTransportHandler>(handler));
}

void SIPTransportImpl::removeHandler(SIPTransportHandler* handler) {
  // Declared before the lock, so it is destroyed after the lock is left, and a handler whose last
  // reference this was is not destroyed under m_lock.
  SAL::SmartPtr<SIPTransportHandler> dropped;
  SAL::MutexLock lock(m_lock);
  for (auto pos = m_handlers.getHeadPosition(); pos;) {
    const auto current = pos;
    // getNext moves pos on, so current is what still names this element for the removal.
    SAL::SmartPtr<SIPTransportHandler>& element = m_handlers.getNext(pos);
    if (element.get() == handler) {
      dropped.swap(element);
      m_handlers.removeAt(current);
      break;
    }
  }
}

void SIPTransportImpl::setListener(TransportListener* listener) {
  SAL::MutexLock lock(m_lock);
  m_listener = listener;
}

SAL::SmartPtr<TransportListener> SIPTransportImpl::getListener() {
  SAL::MutexLock lock(m_lock);
  return m_listener;
}

int SIPTransportImpl::getHandlerCount() {
  SAL::MutexLock lock(m_lock);
  return m_handlers.size();
}

void SIPTransportImpl::setTransportPlatformHandler(TransportPlatformHandler* handler) {
  SAL_LOG_INFO(getTransportLog, "%p handler %p", static_cast<void*>(this), static_cast<void*>(handler));
  SAL::MutexLock lock(m_lock);
  m_platformHandler = handler;
}

void SIPTransportImpl::addBeforeSendListener(TransportPlatformHandler* listener) {
  if (!listener) return;
  SAL::MutexLock lock(m_lock);
  for (const SAL::SmartPtr<TransportPlatformHandler>& present : m_beforeSend)
    if (present.get() == listener) return;
  m_beforeSend.emplace_back(listener);
}

void SIPTransportImpl::removeBeforeSendListener(TransportPlatformHandler* listener) {
  // Outlives the lock, as in removeHandler, so the hook's destructor does not run under m_lock.
  SAL::SmartPtr<TransportPlatformHandler> dropped;
  SAL::MutexLock lock(m_lock);
  for (auto it = m_beforeSend.begin(); it != m_beforeSend.end(); ++it) {
    if (it->get() == listener) {
      dropped.swap(*it);
      m_beforeSend.erase(it);
      // Leaving the loop here is necessary, since erase has made the iterator invalid.
      break;
    }
  }
}

// An invalid address leaves the old one in place. getLocalPort answers with the port stored here.
bool SIPTransportImpl::setLocal(const SAL::Host& address) {
  if (!address.isValid()) {
    SAL_LOG_WARN(getTransportLog, "Host %s is not valid", address.toString().c_str());
    return false;
  }
  SAL_LOG_INFO(getTransportLog, "%s", address.toString().c_str());
  m_local = address;
  return true;
}

namespace {
// An Authorization value that answers a challenge (not the empty initial one).
bool isAnsweredChallenge(const aString& value) { return value.find("response=\"\"") < 0; }
}  // namespace

// Responses can only have their Contact rewritten, and only when they answer an INVITE. Requests
// pass the media-security, Contact and Via steps in that order. False is returned for a null
// message only, not when there was nothing to change.
bool SIPTransportImpl::updateMessage(MessagePtr& message, int flags, const char* transportName) {
  if (!message) return false;
  // At 0 this turns off all the rewriting here, the Contact and media-security headers included,
  // and not just the Via.
  if (ConfigurationStore::getInt("Transport.UpdateVia", 1) == 0) return true;
  Message& msg = *message;
  const SAL::Host remote = msg.getDestinationAddress().getResolvedAddress();
  const SAL::Host local = getLocal(remote);
  const bool haveTransportName = transportName && *transportName;

  if (msg.isResponse()) {
    const aString& cseq = msg.getCSeq();
    // A CSeq is a number followed by the method, as in "1 INVITE", so the search can start after
    // the first digit.
    if (cseq.getLength() > 1 && std::strstr(cseq.c_str() + 1, "INVITE")) {
      if (msg.hasContact()) {
        // Read only when it is to be written back (the Contact step).
        if (flags & 0xF0) {
          SipUri contact;
          contact.parseAddress(msg.getContact());
          if (haveTransportName) contact.setUriParameter("transport", transportName);
          msg.setTopContact(contact.getNameAddrText());
        }
      } else {
        SAL_LOG_ERROR(getTransportLog,
                      "Expected Contact header in message with CSeq containing INVITE (Error 113106012011)");
      }
    }
    return true;
  }

  // Media-security headers (3GPP media security, "mediasec", SDES-SRTP).
  std::call_once(m_srtpSettingsRead, [this] {
    m_addSrtpHeaders = ConfigurationStore::getInt("Stack.AddSrtpHeaders", 0) != 0;
    m_srtpSecAgree = ConfigurationStore::getInt("Stack.AddSrtpHeaders.SecAgree", 0) != 0;
    m_srtpAll = ConfigurationStore::getInt("Stack.AddSrtpHeaders.All", 0) != 0;
    m_srtpInvite = ConfigurationStore::getInt("Stack.AddSrtpHeaders.Invite", 0) != 0;
    m_srtpRegister = ConfigurationStore::getInt("Stack.AddSrtpHeaders.Register", 0) != 0;
  });
  const int method = msg.getMethod().getCode();
  // Stack.AddSrtpHeaders is the main switch, and one of the others must be on as well. SecAgree
  // and All cover all requests, Invite and Register just their own method: with the main switch
  // and Invite on, an INVITE gets the headers and a BYE does not.
  if (m_addSrtpHeaders && (m_srtpSecAgree || m_srtpAll || (m_srtpInvite && method == Method::INVITE) ||
                           (m_srtpRegister && method == Method::REGISTER))) {
    SAL_LOG_INFO(getTransportLog, "Adding SDP headers to %s", msg.getMethod().getName().c_str());
    const char* mechanism = m_srtpSecAgree ? "sec-agree" : "mediasec";
    msg.setHeader("Require", mechanism);
    msg.setHeader("Proxy-Require", mechanism);
    if (method == Method::REGISTER) {
      msg.setHeader("Security-Client", "sdes-srtp;mediasec");
      // In a REGISTER, Security-Verify waits until there is a challenge being answered; the first
      // REGISTER carries only Security-Client.
      if (msg.hasHeader("Authorization") && isAnsweredChallenge(msg.getHeader("Authorization")))
        msg.setHeader("Security-Verify", "sdes-srtp;mediasec");
    } else {
      msg.setHeader("Security-Verify", "sdes-srtp;mediasec");
    }
  }

  // Contact: only for requests made by this stack (one Via value), and only
  // when it is to be written back (the Contact step, and not kept).
  if ((flags & 0xF0) && !msg.getKeepContact() && msg.hasContact() && msg.getContact() != "*" &&
      msg.getHeaderCount("Via") == 1) {
    // A Contact without angle brackets: the parameters after its URI are
    // header parameters and stay outside the brackets written back.
    SipUri contact;
    contact.parseAddress(msg.getContact());
    if (haveTransportName) contact.setUriParameter("transport", transportName);
    // A URI with a gr parameter is a GRUU, which is bound to the host that issued it, so host and
    // port stay. The transport parameter has already been set above.
    if (!contact.hasParameter("gr")) {
      contact.setHost(local.toUriHost(false));
      // A REGISTER keeps a port of its own choice unless Security-Client is present, which the
      // step above may have just added, so the order matters. With Contact port 5062 and local
      // port 5060 a plain REGISTER keeps 5062, while an INVITE gets 5060.
      const bool keepRegisterPort =
          method == Method::REGISTER && contact.getPort() != 0 && !msg.hasHeader("Security-Client");
      if (!keepRegisterPort && contact.getPort() != local.getPort()) contact.setPort(local.getPort());
    }
    msg.setTopContact(contact.getNameAddrText());
  }

  // Via.
  if (msg.hasHeader("Via") && (flags & 0x0F)) {
    SAL_LOG_DEBUG(getTransportLog, "Updating top via to %s", local.toString().c_str());
    // TLS is recognised in any letter case. Any other name that is not null counts as TCP, and
    // null asks for TRANSPORT_NONE.
    const int transport =
        !transportName ? Via::TRANSPORT_NONE : strcasecmp(transportName, "TLS") == 0 ? Via::TRANSPORT_TLS : Via::TRANSPORT_TCP;
    // Only the first value is replaced; the ones below it are from earlier hops and are needed to
    // route the response back.
    msg.replaceFirstHeaderValue("Via", Via::withSentBy(msg.getHeader("Via"), local, transport));
  }
  return true;
}

void SIPTransportImpl::setKeepAlive(SipKeepAlive* keepAlive) { m_keepAlive = keepAlive; }

// Does nothing for other messages or without a keep-alive. If the destination has no complete
// address, the keep-alive gets an empty URI.
void SIPTransportImpl::prepareRegister(MessagePtr& message) {
  if (!m_keepAlive || !message || !message->isRequest() || message->getMethod().getCode() != Method::REGISTER) return;
  SipUri destination;
  const SAL::Host to = message->getDestinationAddress().getResolvedAddress();
  if (to.isComplete()) destination = SipUri(aString::formatted("sip:%s", to.toString().c_str()));
  m_keepAlive->prepareRegister(message, destination);
}

// The setting is read on each call, so compression can be switched while the transport runs. Only
// the value 1 turns it on.
bool SIPTransportImpl::sigCompEnabled() const {
  return m_sigComp && ConfigurationStore::getInt("Sip.SigComp", 0) == 1;
}

// The returned pointer leads into compressed or text, so it is good only while the caller keeps
// that buffer alive and unchanged. Both are cleared first, so they can be used again from message
// to message.
const char* SIPTransportImpl::encodeMessage(const Message& message, bool stream, std::vector<uint8_t>& compressed,
                                            aString& text, int& size) {
  compressed.clear();
  text.empty();
  const aString& compartment = message.getCompartmentId();
  if (!compartment.isEmpty() && sigCompEnabled()) {
    m_sigComp->compressMessage(message, compartment, compressed, stream);
    size = int(compressed.size());
    return reinterpret_cast<const char*>(compressed.data());
  }
  message.toString(text);
  size = text.getLength();
  return text.c_str();
}

// A caller must expect null: without a manager it comes back with no log entry, and an error code
// or a missing message is logged and dropped.
MessagePtr SIPTransportImpl::decompressMessage(const uint8_t* bytes, size_t count) {
  if (!m_sigComp) return MessagePtr(nullptr);
  MessagePtr message(nullptr);
  const int rc = m_sigComp->decompressMessage(bytes, count, message, false);
  if (rc != 0 || !message) {
    SAL_LOG_WARN(getTransportLog, "SigComp message of %d bytes not decompressed (%d) - dropped", int(count), rc);
    return MessagePtr(nullptr);
  }
  return message;
}

// The answer is true whether or not a handler claimed the message, so it does not tell if the
// message was handled.
bool SIPTransportImpl::dispatchReceivedMessage(MessagePtr& message) {
  SAL::Array<SAL::SmartPtr<SIPTransportHandler>> handlers;
  SAL::SmartPtr<TransportListener> listener;
  {
    SAL::MutexLock lock(m_lock);
    // Handlers may add or remove handlers while they run, because the loop below works on this
    // copy. One removed meanwhile may still be offered this message.
    for (auto pos = m_handlers.getHeadPosition(); pos;) handlers.add(m_handlers.getNext(pos));
    listener = m_listener;
  }
  for (int i = 0; i < handlers.size(); ++i) {
    if (handlers[i]->onMessage(message, nullptr)) return true;
  }
  // Handlers get the handle by reference and may have emptied it even without claiming the
  // message, so it is checked before the summary is read.
  if (message) {
    SAL_LOG_WARN(getTransportLog, "Last message not handled.  %s", message->getSummary().c_str());
  }
  if (listener) listener->onUnhandledMessage(message);
  return true;
}

}  // namespace SIP
