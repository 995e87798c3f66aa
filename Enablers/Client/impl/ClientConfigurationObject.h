#pragma once
// SIP::ClientConfigurationObject: the client's view of the last applied
// provisioning document. Values are read by path ("APPLICATION/IM/ftThumb");
// the configuration key "OverrideOma[<path>]" always wins over the document.
//
// No lock of its own: lookups and setDocument run on the client's threads
// and must not overlap (the client's single-command rule).
#include <cstdint>

#include <tinyxml.h>

#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// The client's operator settings, adjusted by service scheme.
struct OperatorSettings {
  int32_t regEventExpiry = 600000;     // s, reg-event SUBSCRIBE expiry
  int32_t deregRetryDelay = 120;       // s, re-registration after a network de-registration
  int32_t authFailureDelay = 1800;     // s, retry delay after repeated 401/403
  int32_t httpRequestTimeout = 18000;  // ms, auto-configuration HTTP transactions
  int32_t tlsErrorRetryDelay = 180;    // s, re-registration after a TLS error
  int32_t operatorFlagA = 0;
  int32_t discoveryMode = 0;
};

// Renames every element "parm" below the node to "param" (the OMA spelling
// to the one the readers use); "param" elements are not descended into.
void renameParmElements(TiXmlNode& node);

class ClientConfigurationObject;

// Told when the configuration changes (nothing calls it in this system).
class ClientConfigurationListener : public virtual RefCounter {
 public:
  // Called on the thread that changed the configuration.
  virtual void onConfigurationChanged(ClientConfigurationObject* configuration) = 0;
};

class ClientConfigurationObject : public virtual RefCounter {
 public:
  ClientConfigurationObject();
  ~ClientConfigurationObject() override;
  static SAL::SmartPtr<ClientConfigurationObject> create();

  // Replaces the held document by a deep copy of the given one, with "parm"
  // elements renamed to "param". The caller's document is not changed.
  void setDocument(const TiXmlDocument& document);

  virtual SAL::aString getString(const char* path, const char* defaultText);
  virtual bool findString(const char* path, SAL::aString& value);
  virtual int32_t getInt(const char* path, int32_t defaultValue);
  virtual bool getBool(const char* path, bool defaultValue);
  virtual Uri getUri(const char* path, const Uri& defaultUri);
  virtual const TiXmlDocument& getDocument() const { return m_document; }

  // Adjusts the operator settings for a service-scheme name.
  static void loadOperatorSpecific(OperatorSettings& settings, const char* schemeName);

  void addListener(ClientConfigurationListener* listener) { m_listeners.add(listener); }
  void removeListener(ClientConfigurationListener* listener) { m_listeners.remove(listener); }
  void notifyListeners();

 private:
  // The path's text: the override key's value, else the document's.
  bool lookup(const char* path, SAL::aString& value) const;

  SAL::Handlers<ClientConfigurationListener> m_listeners;
  TiXmlDocument m_document;
};

}  // namespace SIP
