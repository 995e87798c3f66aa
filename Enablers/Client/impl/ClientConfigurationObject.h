#pragma once
// SIP::ClientConfigurationObject: the client's view of the last applied
// provisioning document. Values are read by path ("APPLICATION/IM/ftThumb");
// the configuration key "OverrideOma[<path>]" always wins over the document.
//
// The document is replaced on the client's threads while the phone side
// reads it on its own (the applications' configuration file, the Blackbird
// check): it is read and replaced under the object's lock, and handed out
// only as a copy.
#include <cstdint>

#include <tinyxml.h>

#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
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

// Told when a later provisioning document has been applied (the client calls
// notifyListeners; the capabilities enabler listens while it is started).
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
  // A copy of the held document, taken under the lock.
  virtual TiXmlDocument getDocument() const;

  // Adjusts the operator settings for a service-scheme name.
  static void loadOperatorSpecific(OperatorSettings& settings, const char* schemeName);

  void addListener(ClientConfigurationListener* listener) { m_listeners.add(listener); }
  void removeListener(ClientConfigurationListener* listener) { m_listeners.remove(listener); }
  void notifyListeners();

 private:
  // The path's text: the override key's value, else the document's.
  bool lookup(const char* path, SAL::aString& value) const;

  SAL::Handlers<ClientConfigurationListener> m_listeners;
  mutable SAL::Mutex m_documentLock;
  TiXmlDocument m_document SAL_GUARDED_BY(m_documentLock);
};

}  // namespace SIP
