#pragma once
// Keeps the NAT binding and the connection to the edge proxy alive between
// registrations, by one of three mechanisms: 1 the Via "keep" parameter with
// client-sent keep-alives, 2 "rkeep" (the edge proxy pings, the stream
// transport answers), 3 RFC 5626 outbound (Require: outbound, Flow-Timer).
// It marks every REGISTER a transport sends, learns the interval and the
// registration's end from each successful REGISTER response, and sends the
// double-CRLF ping over TCP or TLS from its own timer until then.
//
// prepareRegister runs on the thread sending the REGISTER, handleRegister-
// Response on the socket-queue thread, onTimer on the stack's timer thread.
// m_lock guards the fields; it is never held while sending.
#include <cstdint>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class SIPStack;

class SipKeepAlive : public SAL::TimerHandler {
 public:
  enum Mechanism : int { KEEP = 1, RKEEP = 2, OUTBOUND = 3 };

  explicit SipKeepAlive(SIPStack* stack);
  ~SipKeepAlive() override;
  static SAL::SmartPtr<SipKeepAlive> create(SIPStack* stack);

  // Arms the timer for the current interval (mechanisms 1 and 3).
  void start();
  // Marks a REGISTER about to be sent to the destination (before the
  // transport rewrites its Via and Contact).
  void prepareRegister(MessagePtr& request, const Uri& destination);
  // A successful REGISTER response with the granted expiry in seconds.
  void handleRegisterResponse(MessagePtr& response, int expires);
  // Forgets the registration's end and cancels the timer.
  void stop();
  int getMechanism() const { return m_nMechanism; }
  // Cancels the timer and drops the stack and the timer manager.
  void quit();

  // Seconds between keep-alives, and the registration's end on the timer
  // manager's clock (-1: stopped); for tests.
  unsigned getTimeout();
  int64_t getExpiryTime();

  // TimerHandler: on the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

 private:
  SAL::SmartPtr<SIPStack> getStack();
  SAL::SmartPtr<SAL::TimerManager> getTimerManager();

  SAL::Mutex m_lock;
  SAL::Host m_registerDestination SAL_GUARDED_BY(m_lock);
  const int m_nMechanism;
  SAL::SmartPtr<SIPStack> m_pStack SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SAL::TimerManager> m_pTimerManager SAL_GUARDED_BY(m_lock);
  SAL::TimerToken m_timer{"SipCoreKeep"};
  unsigned m_nTimeout SAL_GUARDED_BY(m_lock) = 0;
  int64_t m_expiryTimeMs SAL_GUARDED_BY(m_lock) = -1;
  int64_t m_registerSentMs SAL_GUARDED_BY(m_lock) = -1;
  int m_nTransportKind SAL_GUARDED_BY(m_lock) = -1;
};

}  // namespace SIP
