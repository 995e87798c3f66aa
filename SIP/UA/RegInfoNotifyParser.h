#pragma once
// The reg-event reader: takes the "application/reginfo+xml" NOTIFY bodies of
// a subscription to the "reg" event package and keeps the contacts the
// registrar reports for the user, calling hooks that a subclass overrides
// when the list is first known, when a contact appears, disappears or
// changes its state or event.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/SipMessage.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/Subscription.h"

class TiXmlElement;

namespace SIP {

enum RegInfoContactEvent : int {
  RegInfoEventRegistered = 0,
  RegInfoEventCreated = 1,
  RegInfoEventRefreshed = 2,
  RegInfoEventShortened = 3,
  RegInfoEventExpired = 4,
  RegInfoEventDeactivated = 5,
  RegInfoEventProbation = 6,
  RegInfoEventUnregistered = 7,
  RegInfoEventRejected = 8,
  RegInfoEventUnknown = 9
};

enum RegInfoContactState : int { RegInfoStateActive = 0, RegInfoStateTerminated = 1, RegInfoStateUnknown = 2 };

struct RegInfoContact {
  SAL_RELOCATABLE(RegInfoContact)

 public:
  RegInfoContact() {}

  SipUri m_uri;                  // the "uri" element; empty when missing
  int m_nEvent = RegInfoEventUnknown;
  int m_nState = RegInfoStateUnknown;
  SAL::NoCaseMap<aString> m_params;  // "unknown-param": name to text, names compared without case
  int m_nExpires = -1;           // -1 when absent
  unsigned int m_nId = 0;        // the "id" attribute read as a decimal number
  aString m_id;                  // the "id" attribute as written: what tells contacts apart

  // Name tables (without regard to case); unknown or missing names give 9 and 2.
  static int eventFromName(const char* name);
  static int stateFromName(const char* name);
};

class RegInfoNotifyParser : public SubscriptionListener {
 public:
  RegInfoNotifyParser();
  ~RegInfoNotifyParser() override;
  static SAL::SmartPtr<RegInfoNotifyParser> create();

  // Subscription listener operations, called by the subscription manager on
  // the socket-queue thread. The subscription's Call-ID is the one its
  // messages carry, so it is read from them.
  void onSubscribeSuccessful(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
  void onSubscribeFailed(Subscription* subscription, MessagePtr& response, MessagePtr& request) override;
  void onSubscriptionTerminated(Subscription* subscription, MessagePtr& message) override;
  void onNotify(Subscription* subscription, MessagePtr& notify) override;
  void onRLSNotify(Subscription* subscription, const Uri& entity, const SimpleMessage& part) override;
  void onRLMINotify(Subscription* subscription, const SimpleMessage& part) override {
    (void)subscription;
    (void)part;
  }

  // Hooks for a subclass (empty here), called from onNotify.
  virtual void onFullState(SAL::Array<RegInfoContact>& contacts);
  virtual void onContactAdded(RegInfoContact& contact);
  virtual void onContactRemoved(RegInfoContact& contact);
  virtual void onBindingEvent(RegInfoContact& contact, int oldState);

  const SAL::Array<RegInfoContact>& getContacts() const { return m_contacts; }
  int getVersion() const { return m_nVersion; }
  const aString& getCallId() const { return m_callId; }

 protected:
  // No lock: the subscription manager calls in on one thread.
  int m_nVersion = -1;
  aString m_callId;
  SAL::Array<RegInfoContact> m_contacts;

 private:
  void parseContact(const TiXmlElement* element, const char* id, std::unordered_map<std::string, int>& index);
};

}  // namespace SIP
