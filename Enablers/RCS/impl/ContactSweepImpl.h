#pragma once
// RCS::ContactSweepImpl: asks the operator's contact validation server, in
// one HTTP(S) GET with a JSON body carrying every queued contact, which
// contacts are RCS users and which have the operator's voice feature, and
// hands the answer to its listener as URI -> capability mask. Retries a
// bounded number of times ("SWEEP_RETRY").
//
// Threads: the capabilities enabler configures and runs it from its threads;
// HTTP answers arrive on the socket-queue thread and the retry timer on the
// timer thread. m_lock guards every field.
#include <cstdint>

#include "Enablers/RCS/impl/RcseCapabilitiesImpl.h"
#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Protocols/HTTPTransport.h"
#include "SIP/Stack/MD5Authenticator.h"

namespace RCS {

class ContactSweepImpl : public SAL::HandlerHolder<ContactSweepListener>,
                         public SIP::HTTPResponseListener,
                         public SAL::TimerHandler {
 public:
  static constexpr int kMaxAttempts = 4;
  static constexpr uint32_t kRetryMs = 3000;

  ContactSweepImpl();
  ~ContactSweepImpl() override;

  // False (nothing kept) when a value is missing or the URL is not valid.
  bool configure(SIP::HTTPTransport* transport, SAL::TimerManager* timers, ContactListProvider* provider,
                 SIP::UriFormatterImpl* formatter, const char* url, const char* user, const char* password);
  bool isConfigured();
  void queueAllContacts();
  void addContact(const SIP::Uri& uri);
  int32_t queueSize();
  int32_t attempts();
  // True when the answer was accepted (then the listener has the results).
  bool parseFinalResponse(const SAL::aString& body);
  void myFailure(bool retry);
  void runNextRequest();
  void stop();
  void reset();
  void setListener(ContactSweepListener* listener) { setHandler(listener); }

  // HTTPResponseListener (socket-queue thread)
  int onHTTPResponse(SIP::HTTPMessage& request, SIP::HTTPMessage& response) override;
  void onHTTPError(SIP::HTTPMessage& request) override;
  // TimerHandler (timer thread)
  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

 private:
  SAL::Mutex m_lock;
  SAL::SmartPtr<SIP::HTTPTransport> m_transport SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<ContactListProvider> m_provider SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::UriFormatterImpl> m_formatter SAL_GUARDED_BY(m_lock);
  SIP::MD5Authenticator m_authenticator;  // its own lock
  SIP::HttpUri m_url SAL_GUARDED_BY(m_lock);
  SAL::aString m_challenge SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::HTTPTransaction> m_current SAL_GUARDED_BY(m_lock);
  int32_t m_attempts SAL_GUARDED_BY(m_lock) = 0;
  SAL::TimerToken m_retryTimer{"SWEEP_RETRY", true};
  SAL::Array<SAL::aString> m_queue SAL_GUARDED_BY(m_lock);
};

}  // namespace RCS
