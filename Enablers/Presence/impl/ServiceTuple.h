#pragma once
// The RCS service tuple: a PIDF tuple announcing one service of the
// presentity with the OMA service description and the service capabilities
// of RFC 5196 (media such as audio and video, and the duplex modes). The
// capability service fills such tuples when it publishes and reads them from
// received documents. Plain values used on their owner's thread.
#include <cstdint>

#include "Enablers/Presence/impl/PresenceTuple.h"

namespace SIP {

// One entry of servcaps.
class ServiceCapability {
  SAL_RELOCATABLE(ServiceCapability)

 public:
  ServiceCapability() = default;
  ServiceCapability(const aString& name, bool supported) : m_name(name), m_bSupported(supported) {}
  ServiceCapability(const ServiceCapability& other) = default;
  ServiceCapability& operator=(const ServiceCapability& other) = default;
  virtual ~ServiceCapability() = default;
  // The local name of its element ("audio", "video").
  virtual aString getName() const { return m_name; }
  virtual bool isSupported() const { return m_bSupported; }
  virtual void setSupported(bool supported) { m_bSupported = supported; }

 private:
  aString m_name;
  bool m_bSupported = false;
};

enum DuplexMode : int32_t {
  DUPLEX_FULL = 0,
  DUPLEX_HALF = 1,
  DUPLEX_SEND_ONLY = 2,
  DUPLEX_RECEIVE_ONLY = 3,
};

// What the document hands out of a service tuple.
class ServiceTuple {
 public:
  virtual ~ServiceTuple() = default;
  // Sets the entry of that name (compared without case), or appends one.
  virtual void setServiceCapability(const aString& name, bool supported) = 0;
  // The first entry of that name (compared without case), or null.
  virtual ServiceCapability* findServiceCapability(const aString& name) = 0;
  // Append the mode unless the list holds it.
  virtual void addSupportedDuplex(int32_t mode) = 0;
  virtual void addUnsupportedDuplex(int32_t mode) = 0;
  virtual SAL::Array<ExtraTag>& getExtraTags() = 0;
  virtual void setStatus(int32_t status) = 0;
  virtual int32_t getStatus() const = 0;
  virtual const aString& getServiceId() const = 0;
  virtual void clearExtraTags() = 0;
  virtual void setExtraTag(const aString& name, const aString& value,
                           const SAL::Map<aString, aString>& attributes) = 0;
  virtual void setExtraTag(const aString& name, const aString& value) = 0;
  virtual void setVersion(const aString& version) = 0;
  virtual const aString& getVersion() const = 0;
  // The version up to its first "." as a decimal number (0 when none).
  virtual int getMajorVersion() const = 0;
  // The version after its first "." as a decimal number; 0 without ".".
  virtual int getMinorVersion() const = 0;
  virtual void setDescription(const aString& description) = 0;
  virtual aString getDescription() const = 0;
  virtual void setContact(const Uri& contact) = 0;
};

class ServiceTupleImpl : public ServiceTuple, public BasicTuple {
 public:
  // For reading: no id, no contact, the PIDF tuple tag.
  ServiceTupleImpl();
  // For a document: the service id with version "1.0", no contact, and the
  // id made from the service id.
  ServiceTupleImpl(const Uri& entity, const aString& serviceId);
  ServiceTupleImpl(const ServiceTupleImpl& other) = default;
  ServiceTupleImpl& operator=(const ServiceTupleImpl& other) = default;
  ~ServiceTupleImpl() override;
  void swap(ServiceTupleImpl& other) noexcept;

  // The basic content without display name and timestamp, and servcaps
  // after the extension elements, before the contact.
  void generateTupleContent(TiXmlElement& element) override;
  // The basic content and the servcaps entries whose text is exactly
  // "true" or "false".
  bool parseTupleContent(const TiXmlElement& element) override;

  const SAL::Array<ServiceCapability>& getServiceCapabilities() const { return m_capabilities; }
  const SAL::Array<int32_t>& getSupportedDuplex() const { return m_supportedDuplex; }
  const SAL::Array<int32_t>& getUnsupportedDuplex() const { return m_unsupportedDuplex; }

  // ServiceTuple
  void setServiceCapability(const aString& name, bool supported) override;
  ServiceCapability* findServiceCapability(const aString& name) override;
  void addSupportedDuplex(int32_t mode) override;
  void addUnsupportedDuplex(int32_t mode) override;
  SAL::Array<ExtraTag>& getExtraTags() override { return BasicTuple::getExtraTags(); }
  void setStatus(int32_t status) override { BasicTuple::setStatus(status); }
  int32_t getStatus() const override { return BasicTuple::getStatus(); }
  const aString& getServiceId() const override { return BasicTuple::getServiceId(); }
  void clearExtraTags() override { BasicTuple::clearExtraTags(); }
  void setExtraTag(const aString& name, const aString& value,
                   const SAL::Map<aString, aString>& attributes) override {
    BasicTuple::setExtraTag(name, value, attributes);
  }
  void setExtraTag(const aString& name, const aString& value) override { BasicTuple::setExtraTag(name, value); }
  void setVersion(const aString& version) override { BasicTuple::setVersion(version); }
  const aString& getVersion() const override { return BasicTuple::getVersion(); }
  int getMajorVersion() const override;
  int getMinorVersion() const override;
  void setDescription(const aString& description) override { BasicTuple::setDescription(description); }
  aString getDescription() const override { return BasicTuple::getDescription(); }
  void setContact(const Uri& contact) override { BasicTuple::setContact(contact); }

 private:
  SAL::Array<ServiceCapability> m_capabilities;
  SAL::Array<int32_t> m_supportedDuplex;
  SAL::Array<int32_t> m_unsupportedDuplex;
};

}  // namespace SIP
