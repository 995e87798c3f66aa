#pragma once
// REGISTER bindings of the user's identities with the registrar: the first
// registration, re-registration before expiry, the answers to digest and AKA
// challenges, 423, retryable server errors, time-outs and de-registration of
// one contact, all contacts or whole identities. One record per identity
// keeps its Call-ID, CSeq, requested expiry, confirmed contacts, instance
// identifier, latest branch and listener.
#include <atomic>
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Stack/MD5Authenticator.h"
#include "SIP/Stack/SIPStack.h"

namespace SIP {

// One Contact of a 200 OK to REGISTER.
class RegistrationBinding {
  SAL_RELOCATABLE(RegistrationBinding)

 public:
  aString m_contact;  // the Contact text as received
  SipUri m_uri;
  int m_nExpires = 0;  // its "expires", else the response's Expires, else 0
  bool m_bOurs = false;
  uint16_t m_nPort = 0;
  aString m_instance;  // its "+sip.instance" value, empty when absent
};

// Outcomes of registration, called on the socket-queue thread (responses,
// time-outs), the stack's timer thread or an AKA provider's thread, with no
// registration lock held.
class RegistrationListener : public virtual RefCounter {
 public:
  ~RegistrationListener() override = default;
  // A first registration succeeded (expires > 0), or a de-registration ended (0).
  virtual void onRegistrationSuccessful(MessagePtr& response, int expires) = 0;
  // The bindings of a 200 OK that granted expires > 0.
  virtual void onRegistrationBindings(SAL::Array<RegistrationBinding>& bindings) = 0;
  // The registration failed; true: the listener keeps the record and retries
  // on its own plan; false: the record is dropped. On a time-out the response
  // is a placeholder without status line carrying the REGISTER's Call-ID.
  virtual bool onRegistrationFailed(MessagePtr& response) = 0;
  // The set of our registered contacts changed.
  virtual void onRegistrationUpdated() = 0;
  // A timer-driven re-registration succeeded.
  virtual void onRegistrationRefreshed(MessagePtr& response, int expires) = 0;
};

// The record's fields are used by the caller, the timer thread and the
// socket-queue thread: every access holds m_lock (the accessors take it).
class RegistrationInfo : public virtual RefCounter {
 public:
  aString getCallId() const {
    SAL::MutexLock lock(m_lock);
    return m_callId;
  }
  int getCSeq() const {
    SAL::MutexLock lock(m_lock);
    return m_nCSeq;
  }
  void resetCSeq() {
    SAL::MutexLock lock(m_lock);
    m_nCSeq = 0;
  }
  int getExpires() const {
    SAL::MutexLock lock(m_lock);
    return m_nExpires;
  }
  int getAttemptsLeft() const {
    SAL::MutexLock lock(m_lock);
    return m_nAttemptsLeft;
  }
  int getChallengesLeft() const {
    SAL::MutexLock lock(m_lock);
    return m_nChallengesLeft;
  }
  void clearContacts() {
    SAL::MutexLock lock(m_lock);
    m_contacts.setSize(0);
  }
  void addContact(const Uri& contact) {
    SAL::MutexLock lock(m_lock);
    if (m_contacts.find(contact) < 0) m_contacts.add(contact);
  }
  bool removeContact(const Uri& contact) {
    SAL::MutexLock lock(m_lock);
    const int index = m_contacts.find(contact);
    if (index < 0) return false;
    m_contacts.removeAt(index);
    return true;
  }
  SAL::Array<Uri> getContacts() const {
    SAL::MutexLock lock(m_lock);
    return m_contacts;
  }
  aString getInstanceId() const {
    SAL::MutexLock lock(m_lock);
    return m_instanceId;
  }
  void setLastBranch(const aString& branch) {
    SAL::MutexLock lock(m_lock);
    m_lastBranch = branch;
  }
  aString getLastBranch() const {
    SAL::MutexLock lock(m_lock);
    return m_lastBranch;
  }
  bool isLastBranch(const aString& branch) const {
    SAL::MutexLock lock(m_lock);
    return m_lastBranch == branch;
  }
  SAL::SmartPtr<RegistrationListener> getListener() const {
    SAL::MutexLock lock(m_lock);
    return m_pListener;
  }
  SAL::SmartPtr<SIPStackIdentity> getIdentity() const {
    SAL::MutexLock lock(m_lock);
    return m_pIdentity;
  }

  // All guarded by m_lock.
  SAL::SmartPtr<RegistrationListener> m_pListener;
  int m_nAttemptsLeft = 3;
  int m_nChallengesLeft = 3;
  aString m_callId;
  int m_nCSeq = 0;
  int m_nExpires = 0;
  SAL::Array<Uri> m_contacts;
  aString m_instanceId;
  aString m_lastBranch;
  SAL::SmartPtr<SIPStackIdentity> m_pIdentity;
  // Recursive; also held while the previous REGISTER is cancelled and the
  // new one sent, and while a response or time-out checks the branch.
  mutable SAL::Mutex m_lock;
};

class Registration : public TransactionListener, public SAL::TimerHandler {
 public:
  typedef SAL::SmartPtr<SIPStackIdentity> IdentityPtr;
  typedef SAL::SmartPtr<RegistrationInfo> InfoPtr;

  explicit Registration(SIPStack* stack);
  ~Registration() override;
  static SAL::SmartPtr<Registration> create(SIPStack* stack);

  // The operations below run on the client's threads.
  void Register(IdentityPtr identity, RegistrationListener* listener, bool isRetry, int expires);
  // A REGISTER of the current contact with expires 0.
  void Unregister(IdentityPtr identity);
  // De-registers one contact of the identity, never the current one.
  void UnregisterContact(IdentityPtr identity, const Uri& contact);
  // De-registers all contacts of the identity (Contact "*").
  void UnregisterAll(IdentityPtr identity, RegistrationListener* listener);
  // De-registers every other identity (all when identity is null).
  void UnregisterOthers(IdentityPtr identity);
  void reRegister();
  void onConnectionEvent();
  void resetCallId(IdentityPtr identity);
  void updateExpiryTime(IdentityPtr identity, int expires);
  InfoPtr getInfo(IdentityPtr identity);
  void cancelTimers(IdentityPtr identity);
  // Ends the identity's REGISTER still waiting for its answer, telling
  // nobody: its outcome was already taken (lost with its connection).
  void abandonPendingRegister(IdentityPtr identity);
  void removeRegistration(IdentityPtr identity);
  void reset();
  void setFeatureTags(const char* tags);
  aString getFeatureTags();

  // TransactionListener: on the socket-queue thread.
  bool onTransactionResponse(MessagePtr& response, MessagePtr& request,
                             SAL::SmartPtr<Transaction>& transaction) override;
  void onTransactionTimeout(MessagePtr& request, int state) override;
  // TimerHandler: on the stack's timer thread.
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;

  // Failure handling of a final non-2xx response; re-entered by a challenge
  // context once the authenticator has answered. True: handled.
  bool handleRegistrationFailureResponse(MessagePtr& response, MessagePtr& request,
                                         SAL::SmartPtr<RegistrationListener> listener, bool isLocalContact,
                                         int expires, const Uri& contact, class RegistrationChallenge* challenge);

 private:
  InfoPtr findInfo(const Uri& keyUri);
  InfoPtr findInfoForRequest(const MessagePtr& request);
  void removeInfo(const InfoPtr& info, const char* logFormat);
  // The stack's SigComp manager; null while "Sip.SigComp" was off at its start.
  SAL::SmartPtr<SigCompManager> sigCompManager();
  aString timerName(const char* base, SIPStackIdentity* identity);
  Uri registerRequestUri(IdentityPtr& identity);
  aString computeInstanceId();
  bool isCurrentContact(IdentityPtr& identity, const Uri& contact);
  bool handleSuccess(MessagePtr& response, MessagePtr& request, InfoPtr& info, bool isLocalContact,
                     const Uri& contact);
  void armTimer(const char* base, SIPStackIdentity* identity, void* arg, uint32_t delayMs);
  void cancelTimer(const char* base, SIPStackIdentity* identity, void* arg);

  std::atomic<bool> m_bRefreshing{false};  // set on the timer thread, read on the socket-queue thread
  SAL::SmartPtr<SIPStack> m_pStack;
  SAL::SmartPtr<TransactionManager> m_pTransactionManager;
  SAL::SmartPtr<SAL::TimerManager> m_pTimerManager;
  SAL::Mutex m_lock;  // guards m_featureTags, m_Info and m_unbindAttempts
  aString m_featureTags;
  // Records by the identity's key URI (its address, lower-cased).
  SAL::Map<aString, InfoPtr> m_Info{17};
  SAL::Map<aString, int> m_unbindAttempts{17};
};

}  // namespace SIP
