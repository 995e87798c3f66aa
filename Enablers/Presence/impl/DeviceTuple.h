#pragma once
// Two tuples beside the PIDF tuple: the device element of the PIDF data model
// (RFC 4479) with the OMA network availability, and a tuple carrying a
// position as a PIDF-LO geopriv element (RFC 4119). The presence document
// keeps a list of devices and one geopriv tuple of its own; the person is
// itself a geopriv tuple and writes its position with the geopriv writer.
// Plain values used on their owner's thread.
#include <cstdint>

#include "Enablers/Presence/impl/PresenceTuple.h"
#include "SIP/Types/Geolocation.h"

namespace SIP {

// What the document hands out of a device.
class DeviceTuple {
 public:
  virtual ~DeviceTuple() = default;
  virtual int64_t getTimestamp() const = 0;
  virtual const aString& getDeviceId() const = 0;
  virtual const aString& getNetworkId() const = 0;
  virtual void reset() = 0;
};

// A device: its OMA device id and the network it is available on.
class DeviceTupleImpl : public BasicTuple, public DeviceTuple {
  SAL_RELOCATABLE(DeviceTupleImpl)

 public:
  // The device id made by generateDeviceId.
  DeviceTupleImpl();
  // The given device id when it is not empty.
  explicit DeviceTupleImpl(const char* deviceId);
  DeviceTupleImpl(const DeviceTupleImpl& other) = default;
  DeviceTupleImpl& operator=(const DeviceTupleImpl& other) = default;
  ~DeviceTupleImpl() override;

  // "urn:omai:t" and 12 random lower-case hex digits.
  void generateDeviceId();

  // The data-model device element ("pdm:device") with the tuple id as its
  // one id; inside it the OMA network availability and the data-model
  // deviceID. No status, contact or timestamp.
  void generate(TiXmlElement& parent) override;
  void generateTupleContent(TiXmlElement& element) override;
  // Devices are not read: reports the check "false" and answers false.
  bool parseTupleContent(const TiXmlElement& element) override;

  int64_t getTimestamp() const override { return BasicTuple::getTimestamp(); }
  const aString& getDeviceId() const override { return m_omaDeviceId; }
  const aString& getNetworkId() const override { return m_networkId; }
  void reset() override { BasicTuple::reset(); }

 private:
  aString m_omaDeviceId;
  aString m_networkId;
};

// What the document hands out of its position.
class GeoPrivTuple {
 public:
  virtual ~GeoPrivTuple() = default;
  // The point is valid (Geo::isValidPoint).
  virtual bool isGeoValid() const = 0;
  virtual int64_t getTimestamp() const = 0;
  virtual void setTimestamp(int64_t ms) = 0;
  virtual double getLongitude() const = 0;
  virtual double getLatitude() const = 0;
  virtual const Geo::Point& getPoint() const = 0;
  virtual int64_t getLocationTimestamp() const = 0;
  virtual void setLatitude(double latitude) = 0;
  virtual void setLongitude(double longitude) = 0;
  virtual void setLocationTimestamp(int64_t ms) = 0;
  virtual void setLocation(const Geo::Point& point, int64_t ms) = 0;
  virtual void setLocationLabel1(const aString& label) = 0;
  virtual void setLocationLabel2(const aString& label) = 0;
  virtual void setLocationLabel3(const aString& label) = 0;
  virtual const aString& getLocationLabel1() const = 0;
  virtual const aString& getLocationLabel2() const = 0;
  virtual const aString& getLocationLabel3() const = 0;
  // The non-empty labels joined by ", ", or "Unknown".
  virtual aString getLocationText() const = 0;
  virtual void resetLocation() = 0;
};

class GeoPrivTupleImpl : public BasicTuple, public virtual GeoPrivTuple {
 public:
  // The document's own geopriv tuple: tag "tuple", own-tuple flag set.
  GeoPrivTupleImpl();
  // For the person: its contact and tag; the person clears the own-tuple flag.
  GeoPrivTupleImpl(const char* contact, const char* tag);
  // A tuple "tuple" with that id; the caller sets the own-tuple flag.
  explicit GeoPrivTupleImpl(const aString& id);
  GeoPrivTupleImpl(const GeoPrivTupleImpl& other) = default;
  // Full assignment: every field.
  GeoPrivTupleImpl& operator=(const GeoPrivTupleImpl& other) = default;
  ~GeoPrivTupleImpl() override;

  // The position only: latitude, longitude, location timestamp, labels.
  void assignLocation(const GeoPrivTupleImpl& other);
  // The basic-tuple fields and the position (the own-tuple flag stays).
  void swap(GeoPrivTupleImpl& other) noexcept;

  // Writes nothing while the point is not valid; otherwise the tuple with
  // status open, the geopriv element and the location time.
  void generate(TiXmlElement& parent) override;
  // The basic content, then the position; true only when both read.
  bool parseTupleContent(const TiXmlElement& element) override;
  // The geopriv element (and with full the status before it and the
  // location timestamp after it).
  virtual void generateGeoPriv(TiXmlElement& element, bool full);
  // Reads geopriv/location-info/location/Point/coordinates; false, with the
  // point (0, 0), when something is missing or malformed.
  bool parseGeoPriv(const TiXmlElement& element);

  bool isOwnTuple() const { return m_bOwnTuple; }
  void setOwnTuple(bool own) { m_bOwnTuple = own; }

  // GeoPrivTuple
  bool isGeoValid() const override;
  int64_t getTimestamp() const override { return BasicTuple::getTimestamp(); }
  void setTimestamp(int64_t ms) override { BasicTuple::setTimestamp(ms); }
  double getLongitude() const override { return m_point.lng; }
  double getLatitude() const override { return m_point.lat; }
  const Geo::Point& getPoint() const override { return m_point; }
  int64_t getLocationTimestamp() const override { return m_locationTimestamp; }
  void setLatitude(double latitude) override { m_point.lat = latitude; }
  void setLongitude(double longitude) override { m_point.lng = longitude; }
  void setLocationTimestamp(int64_t ms) override { m_locationTimestamp = ms; }
  void setLocation(const Geo::Point& point, int64_t ms) override {
    m_point = point;
    m_locationTimestamp = ms;
  }
  void setLocationLabel1(const aString& label) override { m_label1 = label; }
  void setLocationLabel2(const aString& label) override { m_label2 = label; }
  void setLocationLabel3(const aString& label) override { m_label3 = label; }
  const aString& getLocationLabel1() const override { return m_label1; }
  const aString& getLocationLabel2() const override { return m_label2; }
  const aString& getLocationLabel3() const override { return m_label3; }
  aString getLocationText() const override;
  void resetLocation() override;

 private:
  bool m_bOwnTuple = true;
  Geo::Point m_point;
  int64_t m_locationTimestamp = 0;
  aString m_label1;
  aString m_label2;
  aString m_label3;
};

namespace geoprivtext {
// "%f %f" of latitude and longitude, six decimals, in the "C" locale.
aString formatCoordinates(double latitude, double longitude);
// Reads "lat lng", "latN lngW" and the like; false (point (0, 0)) when the
// blank before the longitude is missing.
bool parseCoordinates(const aString& text, Geo::Point& point);
}  // namespace geoprivtext

}  // namespace SIP
