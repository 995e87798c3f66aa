#pragma once
// The client's subscription to its own registration state (event package
// "reg", "application/reginfo+xml"): SIP::RegInfo3gpp reads the binding
// changes the reg-info parser reports, passes them to its listeners, and acts
// on the client when the network de-registers one of the client's own
// contacts or shortens a registration.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/RegInfoNotifyParser.h"
#include "SIP/UA/Subscription.h"

namespace SIP {

class SIPClient;

// Events of onRegInfoEvent.
enum RegInfoEventCode : int32_t {
  REGINFO_OWN_CONTACT_DEACTIVATED = 1,  // the network de-registered one of our contacts
  REGINFO_CONTACT_ACTIVE = 2,           // a contact changed and is active
  REGINFO_CONTACT_NOT_ACTIVE = 3,       // a contact changed and is not active
};

// What the reg-event object tells. Called on the socket-queue thread (NOTIFY
// processing), outside the object's lock: a listener may add or remove
// listeners from inside the call.
class RegInfoListener : public virtual RefCounter {
 public:
  ~RegInfoListener() override = default;
  virtual void onRegInfoEvent(int32_t event, RegInfoContact& contact) = 0;
  // The parser's contact list as the first document of a subscription gave it.
  virtual void onRegInfoState(SAL::Array<RegInfoContact>& contacts) = 0;
};

// The reg-event objects' weak reference to the client that made them: the
// client clears it when it quits, and whoever reads it takes a counted
// reference under the lock, so the client never goes away while in use.
class RegInfoClientLink : public virtual RefCounter {
 public:
  explicit RegInfoClientLink(SIPClient* client) : m_client(client) {}
  // A counted reference to the client, null once it quit.
  SAL::SmartPtr<SIPClient> get();
  void clear();

 private:
  SAL::Mutex m_lock;
  SIPClient* m_client SAL_GUARDED_BY(m_lock);
};

// The client's side of the link: made with the first reg-event object and
// cut when the client quits (or, at the latest, when it is destroyed).
class RegInfoClientSlot {
 public:
  RegInfoClientSlot() = default;
  RegInfoClientSlot(const RegInfoClientSlot&) = delete;
  RegInfoClientSlot& operator=(const RegInfoClientSlot&) = delete;
  ~RegInfoClientSlot() { detach(); }
  // The link to the client; once detached, a link that gives null.
  SAL::SmartPtr<RegInfoClientLink> link(SIPClient* client);
  void detach();

 private:
  SAL::Mutex m_lock;
  SAL::SmartPtr<RegInfoClientLink> m_link SAL_GUARDED_BY(m_lock);
  bool m_detached SAL_GUARDED_BY(m_lock) = false;
};

class RegInfo3gpp : public RegInfoNotifyParser {
 public:
  explicit RegInfo3gpp(const SAL::SmartPtr<RegInfoClientLink>& client);
  ~RegInfo3gpp() override;

  // Subscribes to the reg event of the client's identity (the target is always
  // the identity's public URI; the argument is not used). An active
  // subscription of the identity is refreshed instead. `out` is the
  // subscription, null when there is no client, identity or subscription
  // manager, or the SUBSCRIBE could not be made.
  virtual void subscribeToRegInfo(SubscriptionPtr& out, const Uri& target, int32_t expires);
  virtual void subscribe(SubscriptionPtr& out, int32_t expires);
  virtual void addListener(RegInfoListener* listener);
  virtual void removeListener(RegInfoListener* listener);
  // Tells every listener, from a snapshot taken under the lock.
  virtual void dispatchEvent(int32_t event, RegInfoContact& contact);

  // Parser hooks (socket-queue thread).
  void onFullState(SAL::Array<RegInfoContact>& contacts) override;
  void onBindingEvent(RegInfoContact& contact, int oldState) override;

  // The "+sip.instance" value of a reported contact without its angle
  // brackets and double quotes; empty when the contact has none.
  static aString contactInstance(const RegInfoContact& contact);

 private:
  typedef SAL::List<SAL::SmartPtr<RegInfoListener>> ListenerList;
  void snapshot(ListenerList& copy);

  SAL::SmartPtr<RegInfoClientLink> m_client;
  SAL::Mutex m_lock;
  ListenerList m_listeners SAL_GUARDED_BY(m_lock);  // node blocks of 8
};

}  // namespace SIP
