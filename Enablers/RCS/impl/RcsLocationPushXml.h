#pragma once
// The pushed location: RCS::RcsLocation, the value that location share and
// the phone side pass around, and RcsLocationPushXml, the writer and reader
// of its document ("application/vnd.gsma.rcspushlocation+xml": an
// rcsenvelope holding an rcspushlocation with a PIDF-LO point or circle in
// WGS 84, a label or place type, a time offset and a retention expiry).
//
// Not synchronised: a location value belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <utility>

#include <tinyxml.h>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Time.h"
#include "SIP/Types/Uri.h"

class RcsLocationPushXml;

namespace RCS {

class RcsLocation : public virtual SAL::RefCounter {
 public:
  RcsLocation() = default;
  ~RcsLocation() override = default;

  // The label copied out (and answered).
  virtual const SAL::aString& getLabel(SAL::aString& out) const {
    out = getLabel();
    return out;
  }
  virtual const SAL::aString& getLabel() const { return m_label; }
  virtual const SAL::Timeval& getValidUntil() const { return m_validUntil; }
  virtual int32_t getTimeOffset() const { return m_timeOffset; }
  // Latitude and longitude, degrees.
  virtual std::pair<double, double> getPosition() const { return {m_latitude, m_longitude}; }
  virtual double getRadius() const { return m_radius; }
  virtual const SAL::Timeval& getRetentionExpiry() const { return m_retentionExpiry; }
  // Latitude folded into -90..90, longitude into -180..180; radius 0.
  virtual void setPosition(double latitude, double longitude);
  virtual void setPosition(double latitude, double longitude, double radius);
  // Null leaves the label unchanged.
  virtual void setLabel(const char* label);
  virtual void setLabelText(const SAL::aString& label) { setLabel(label.c_str()); }
  // Now plus the seconds.
  virtual void setRetentionExpiry(int64_t seconds);

  void setValidUntil(const SAL::Timeval& validUntil) { m_validUntil = validUntil; }
  void setTimeOffset(int32_t offset) { m_timeOffset = offset; }

 private:
  friend class ::RcsLocationPushXml;
  // Every field back to its default.
  void reset();

  SAL::aString m_label;
  SAL::Timeval m_validUntil;
  int32_t m_timeOffset = 0;
  double m_latitude = 0.0;
  double m_longitude = 0.0;
  double m_radius = 0.0;
  SAL::Timeval m_retentionExpiry;
};

}  // namespace RCS

class RcsLocationPushXml {
 public:
  static constexpr const char* kContentType = "application/vnd.gsma.rcspushlocation+xml";
  // The largest received document read.
  static constexpr size_t kMaxDocumentBytes = 10240;
  // The longest label written when provisioning gives no other.
  static constexpr int32_t kDefaultLabelLength = 200;

  // Clears the document and writes the location into it; entity: the
  // sending identity; configuration (may be null): the label's length limit.
  static bool generate(TiXmlDocument& document, const RCS::RcsLocation& location, const SIP::Uri& entity,
                       SIP::ClientConfigurationObject* configuration);
  // Resets the location and fills it from the text; false when the text is
  // longer than kMaxDocumentBytes, does not parse, misses a required element
  // or holds no valid position (the location may then hold what was read).
  static bool parse(const SAL::aString& text, RCS::RcsLocation& location);
};
