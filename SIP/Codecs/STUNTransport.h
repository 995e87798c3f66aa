#pragma once
// STUN on a media socket: the transport side answers Binding Requests and
// hands responses to one STUN handler; the STUN client binds a handler to
// one media socket and can keep remote credentials alive.
#include <cstdint>
#include <list>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Codecs/STUNMessage.h"

namespace SIP {

class RtpRtcpTransport;

// Receives STUN events of one media socket; called on the thread that reads
// that socket (socket-queue thread or listener thread).
class STUNHandler : public virtual SAL::RefCounter {
 public:
  // A Binding Request arrived (after it was answered).
  virtual void onBindingRequest(const SAL::Host& source, const STUNMessage& message) = 0;
  // A Binding Error Response, or a Binding Response with ERROR-CODE.
  virtual void onBindingFailed(const SAL::Host& source, const aString& transactionId) = 0;
  // A Binding Response without ERROR-CODE; mapped is empty (type Unknown)
  // when it carries no address. message is the whole response.
  virtual void onBindingSucceeded(const SAL::Host& source, const aString& transactionId, const SAL::Host& mapped,
                                  const STUNMessage& message) = 0;
};

// Implemented by the STUN-demultiplexing UDP media transport.
class STUNTransport {
 public:
  STUNTransport() = default;
  virtual ~STUNTransport() = default;
  STUNTransport(const STUNTransport&) = delete;
  STUNTransport& operator=(const STUNTransport&) = delete;

  SAL::SmartPtr<STUNHandler> getHandler();
  void setHandler(STUNHandler* handler);
  void setClassic(bool classic) { m_classic = classic; }
  bool isClassic() const { return m_classic; }
  // ICE: requests that carry MESSAGE-INTEGRITY are checked with this
  // password and answered under it (with XOR-MAPPED-ADDRESS and
  // FINGERPRINT); an empty password answers them as plain requests.
  void setLocalPassword(const aString& password);

  virtual bool isStunOpen() = 0;
  virtual int sendStunRaw(const SAL::Host& to, const uint8_t* data, int length) = 0;

  // A message received on the socket (source and arrival time set).
  void onStunMessage(const STUNMessage& message);
  // Serialises and sends; the raw send's result, or 0 when closed.
  int sendMessage(const STUNMessage& message, const SAL::Host& to);

 private:
  SAL::Mutex m_lock;  // guards m_handler and m_localPassword
  SAL::SmartPtr<STUNHandler> m_handler;
  aString m_localPassword;
  bool m_classic = true;
};

// One STUN client per media component (RTP or RTCP socket).
class STUNClient : public SAL::TimerHandler, public STUNHandler {
 public:
  static void create(SAL::SmartPtr<STUNClient>& out, SAL::TimerManager* timerManager, RtpRtcpTransport* transport,
                     bool rtcpComponent);
  STUNClient(SAL::TimerManager* timerManager, RtpRtcpTransport* transport, bool rtcpComponent);
  ~STUNClient() override;

  // The RTP or RTCP UDP transport seen as its STUN transport, or null.
  STUNTransport* getTransport();
  aString getUsername() const { return m_username; }
  aString getPassword() const { return m_password; }
  void setUsername(const aString& u) { m_username = u; }
  void setKeepAlive(bool on) { m_keepAlive = on; }
  void start();
  void stop();
  void addCredentials(const SAL::Host& host, const aString& username, const aString& password);
  int credentialCount();
  // Test seam: the millisecond clock (default: the process clock).
  typedef int64_t (*ClockFn)();
  void setClock(ClockFn clock) { m_clock = clock; }

  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  void onBindingRequest(const SAL::Host& source, const STUNMessage& message) override;
  void onBindingFailed(const SAL::Host& source, const aString& transactionId) override;
  void onBindingSucceeded(const SAL::Host& source, const aString& transactionId, const SAL::Host& mapped,
                          const STUNMessage& message) override;

 private:
  struct Credential {
    SAL::Host host;
    aString username;
    aString password;
    aString transactionId;  // empty = no request outstanding
    uint64_t lastSendMs = 0;
  };

  SAL::SmartPtr<SAL::TimerManager> m_timerManager;
  aString m_username;
  aString m_password;
  SAL::SmartPtr<RtpRtcpTransport> m_transport;
  SAL::TimerToken m_timer{"STUN"};
  bool m_stopped = false;
  bool m_component;
  bool m_keepAlive = false;
  SAL::Mutex m_credentialsLock;  // guards m_credentials
  std::list<Credential> m_credentials;
  ClockFn m_clock;
};

}  // namespace SIP
