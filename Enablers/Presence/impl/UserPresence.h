#pragma once
// The presence document of one presentity: the PIDF presence element with
// its entity, the RCS service tuples (one per service id), device tuples,
// one geopriv tuple and the person. It is filled and printed as PIDF text
// (for PUBLISH and the hard state), and filled from the PIDF body of a
// presence NOTIFY or of one part of a list NOTIFY (parseNotify), keeping only
// the newest version of a tuple by its timestamp.
//
// BasicUserPresence holds the entity and the tuples and writes the document;
// UserPresenceImpl adds the person and is what the other subsystems hold
// through the UserPresence interface. A document has no lock: it is used by
// one thread at a time (its owner's).
#include <cstdint>
#include <deque>

#include "Enablers/Presence/impl/DeviceTuple.h"
#include "Enablers/Presence/impl/PersonTuple.h"
#include "Enablers/Presence/impl/ServiceTuple.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Utils/XmlNormalizer.h"

namespace SIP {

class SimpleMessage;

class BasicUserPresence : public virtual RefCounter {
 public:
  // A document for the entity (an empty "sip" URI without one).
  BasicUserPresence();
  explicit BasicUserPresence(const Uri& entity);
  BasicUserPresence(const BasicUserPresence& other);
  BasicUserPresence& operator=(const BasicUserPresence& other);
  ~BasicUserPresence() override;

  // A document without person; the pointer stays null when no memory is left.
  static void createInstance(SAL::SmartPtr<BasicUserPresence>& out, const Uri& entity);

  virtual void setEntity(const Uri& entity);
  // Empties entity, service and device tuples, the position; registers the
  // preferred prefixes again.
  virtual void reset();
  // The document: declaration, presence element, prefixes declared. The
  // caller owns it.
  virtual TiXmlDocument* generateDocument();
  // The document printed compactly with one "\n" after it.
  virtual void toString(aString& out);
  // Reads the PIDF body of a NOTIFY (or of one part of a list NOTIFY).
  // False when the body is not usable: not XML, no root, no entity, or an
  // entity attribute that names another presentity than the From header.
  virtual bool parseNotify(const SimpleMessage& message);
  // The presence element's content: entity, service tuples, devices,
  // position.
  virtual void generatePresenceContent(TiXmlElement& presence);
  // A root child that is not a tuple; false: none is known here.
  virtual bool parseTuple(const aString& name, const TiXmlElement& element);
  virtual GeoPrivTuple& getGeoPrivTuple();
  virtual const GeoPrivTuple& getGeoPrivTuple() const;
  // The service ids, in the map's order; their number.
  virtual int getServiceIds(SAL::Array<aString>& out) const;

  const Uri& getEntity() const { return m_entity; }
  ServiceTuple* findServiceTuple(const aString& serviceId);
  // The stored tuple of the service id, made for the entity when missing
  // (its display name the service id's part after its last ":").
  ServiceTuple* getOrCreateServiceTuple(const aString& serviceId);
  void removeServiceTuple(const aString& serviceId);
  void removeAllServiceTuples() { m_serviceTuples.removeAll(); }
  int getServiceTupleCount() const { return int(m_serviceTuples.getCount()); }
  DeviceTuple* findDevice(const aString& deviceId);
  DeviceTuple* getOrCreateDevice(const aString& deviceId);
  const ServiceTupleImpl* findServiceTupleImpl(const aString& serviceId) const;
  SAL::XmlNamespaceNormalizer& getNamespaceNormalizer() { return m_normalizer; }

  // The timestamp child of an element (PIDF, else data model) read into
  // milliseconds / a time value; false when there is none.
  static bool readTimestamp(const TiXmlElement& element, int64_t& ms);
  static bool readTimestamp(const TiXmlElement& element, SAL::Timeval& time);
  // Walks the children of the root bearing the name and reads their
  // timestamps: how many times one was later than every one before it.
  static int countNewerTimestamps(const TiXmlElement& root, const char* name);
  // The prefixes of the element names in the subtree (the text before the
  // first ":" when it is not the first character), depth first, each once,
  // appended to the array.
  static void collectPrefixes(const TiXmlElement& element, SAL::Array<aString>& prefixes);

 protected:
  // The steps of parseNotify after the body parsed as XML.
  bool readNotify(const SimpleMessage& message, TiXmlDocument& document);
  // Parses the body; logs and answers false when it is refused.
  static bool parseNotifyBody(const SimpleMessage& message, TiXmlDocument& document);
  void registerPrefixes();

  SipUri m_entity;
  SAL::Map<aString, ServiceTupleImpl> m_serviceTuples{17};
  // Devices are handed out by pointer: adding one never moves the others.
  std::deque<DeviceTupleImpl> m_devices;
  SAL::XmlNamespaceNormalizer m_normalizer;
  GeoPrivTupleImpl m_geoPriv;
};

// What the other subsystems hold of a document.
class UserPresence : public virtual RefCounter {
 public:
  ~UserPresence() override = default;

  // A document with its person; the pointer stays null when no memory is left.
  static void createInstance(SAL::SmartPtr<UserPresence>& out, const Uri& entity);

  // A new document for the same entity with copies of everything.
  virtual void clone(SAL::SmartPtr<UserPresence>& out) const = 0;
  virtual const Uri& getEntity() const = 0;
  virtual void copyPersonIconState(const UserPresence& other) = 0;
  // Empties the document (and the entity when asked).
  virtual void clear(bool clearEntity) = 0;
  virtual void setEntity(const Uri& entity) = 0;
  virtual void toString(aString& out) = 0;
  virtual bool parseNotify(const SimpleMessage& message) = 0;
  virtual PersonTuple& getPersonTuple() = 0;
  virtual const PersonTuple& getPersonTuple() const = 0;
  // Copies the publishable person state (and, when asked, the position)
  // into the hard-state document for the entity. True.
  virtual bool applyHardState(UserPresence& hardState, const Uri& entity, bool withPosition) = 0;
  virtual GeoPrivTuple& getGeoPrivTuple() = 0;
  virtual const GeoPrivTuple& getGeoPrivTuple() const = 0;
  virtual DeviceTuple* findDevice(const aString& deviceId) = 0;
  virtual ServiceTuple* findServiceTuple(const aString& serviceId) = 0;
  virtual void removeAllServiceTuples() = 0;
  virtual int getServiceIds(SAL::Array<aString>& out) const = 0;
  virtual DeviceTuple* getOrCreateDevice(const aString& deviceId) = 0;
  virtual ServiceTuple* getOrCreateServiceTuple(const aString& serviceId) = 0;
  virtual void removeServiceTuple(const aString& serviceId) = 0;
  virtual int getServiceTupleCount() const = 0;
};

class UserPresenceImpl : public BasicUserPresence, public UserPresence {
 public:
  UserPresenceImpl();
  explicit UserPresenceImpl(const Uri& entity);
  UserPresenceImpl(const UserPresenceImpl& other);
  UserPresenceImpl& operator=(const UserPresenceImpl& other);
  ~UserPresenceImpl() override;

  // BasicUserPresence (and UserPresence where both name it)
  void setEntity(const Uri& entity) override;
  void toString(aString& out) override { BasicUserPresence::toString(out); }
  // Clears the person once the body parsed, then reads as the base does.
  bool parseNotify(const SimpleMessage& message) override;
  // The service tuples and the rest, then the person while
  // "Publish.PersonTuple" is set.
  void generatePresenceContent(TiXmlElement& presence) override;
  // The data-model person: read into a new person and merged into this one.
  bool parseTuple(const aString& name, const TiXmlElement& element) override;
  // The person's position while "Publish.GeoPrivInPersonTuple" is set,
  // else the document's own.
  GeoPrivTuple& getGeoPrivTuple() override;
  const GeoPrivTuple& getGeoPrivTuple() const override;
  int getServiceIds(SAL::Array<aString>& out) const override { return BasicUserPresence::getServiceIds(out); }
  // Reads a person element straight into the person.
  bool parsePersonElement(const TiXmlElement& element);

  // UserPresence
  void clone(SAL::SmartPtr<UserPresence>& out) const override;
  const Uri& getEntity() const override { return m_entity; }
  void copyPersonIconState(const UserPresence& other) override;
  void clear(bool clearEntity) override;
  PersonTuple& getPersonTuple() override { return m_person; }
  const PersonTuple& getPersonTuple() const override { return m_person; }
  bool applyHardState(UserPresence& hardState, const Uri& entity, bool withPosition) override;
  DeviceTuple* findDevice(const aString& deviceId) override { return BasicUserPresence::findDevice(deviceId); }
  ServiceTuple* findServiceTuple(const aString& serviceId) override {
    return BasicUserPresence::findServiceTuple(serviceId);
  }
  void removeAllServiceTuples() override { BasicUserPresence::removeAllServiceTuples(); }
  DeviceTuple* getOrCreateDevice(const aString& deviceId) override {
    return BasicUserPresence::getOrCreateDevice(deviceId);
  }
  ServiceTuple* getOrCreateServiceTuple(const aString& serviceId) override {
    return BasicUserPresence::getOrCreateServiceTuple(serviceId);
  }
  void removeServiceTuple(const aString& serviceId) override { BasicUserPresence::removeServiceTuple(serviceId); }
  int getServiceTupleCount() const override { return BasicUserPresence::getServiceTupleCount(); }

  PersonTupleImpl& getPerson() { return m_person; }
  const PersonTupleImpl& getPerson() const { return m_person; }

 private:
  PersonTupleImpl m_person;
};

}  // namespace SIP
