// Reading an auto-configuration document against the held configuration: a
// new version to apply and store, the same version again (new validity or
// token), or a disabling version; the end-user message, the token and the
// MSISDN taken from the document.
#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Enablers/Client/impl/RcseAutoconfig.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Types/Uri.h"

// Turns a parsed provisioning document into the client's new state. onResponse drives the work: it
// reads version and validity, picks the working document (the answer itself, or the stored one
// when the version has not changed), then either disables the client or applies, stores and
// reports the configuration. The small readers and setters walk TinyXML "characteristic" elements
// and their "param" children, and treat an absent element or attribute as empty text. m_version,
// m_flags and m_token carry over from one answer to the next and decide how the next one is read,
// so they must stay in step with the row written by storePersistent.
SAL_LOG_CHANNEL(getAcLog, "rcse.autoconfig")

using SAL::aString;
using SAL::ConfigurationStore;

namespace RCS {

namespace {

// TinyXML answers null for an absent attribute; the empty text lets strcmp, strcasecmp and strtol
// take the result directly.
const char* attr(const TiXmlElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value ? value : "";
}

bool typeIs(const TiXmlElement* element, const char* type) { return std::strcmp(attr(element, "type"), type) == 0; }
bool typeIsNoCase(const TiXmlElement* element, const char* type) {
  return strcasecmp(attr(element, "type"), type) == 0;
}
bool nameIsNoCase(const TiXmlElement* param, const char* name) { return strcasecmp(attr(param, "name"), name) == 0; }

// Looks only at direct children of the root and compares the type with its exact case, so "vers"
// is not found when "VERS" is asked for. Null when there is none.
const TiXmlElement* firstOfType(const TiXmlElement* root, const char* type) {
  for (const TiXmlElement* c = root->FirstChildElement("characteristic"); c; c = c->NextSiblingElement("characteristic"))
    if (typeIs(c, type)) return c;
  return nullptr;
}

int32_t configInt(const char* key, int32_t defaultValue) { return ConfigurationStore::getInt(key, defaultValue); }

// Empty text fails, so a document without a version or validity param is refused. The minus sign
// is let through for versions such as "-1" to "-3".
bool numericText(const aString& text) {
  if (text.isEmpty()) return false;
  for (int i = 0; i < text.getLength(); ++i)
    if (text[i] != '-' && (text[i] < '0' || text[i] > '9')) return false;
  return true;
}

bool isDisablingVersion(const aString& version) {
  return version == "0" || version == "-1" || version == "-2" || version == "-3";
}

// A value that masks a secret in logs.
aString secretForLog(const aString& value) {
  return value.isEmpty() ? aString("(empty)") : aString::formatted("(set, %d bytes)", value.getLength());
}

}  // namespace

// Both values must be present and numeric; on false the caller's validity and version are left
// untouched. If a param is repeated, the last one wins.
bool RcseAutoconfig::getValidityAndVersion(const TiXmlDocument& document, int64_t& validity, aString& version) {
  const TiXmlElement* root = document.RootElement();
  if (!root) return false;
  aString versionText, validityText;
  if (const TiXmlElement* vers = firstOfType(root, "VERS")) {
    for (const TiXmlElement* p = vers->FirstChildElement("param"); p; p = p->NextSiblingElement("param")) {
      if (nameIsNoCase(p, "version")) versionText = attr(p, "value");
      if (nameIsNoCase(p, "validity")) validityText = attr(p, "value");
    }
  }
  if (!numericText(versionText) || !numericText(validityText)) {
    SAL_LOG_ERROR(getAcLog, "version '%s' or validity '%s' has non-numeric", versionText.c_str(), validityText.c_str());
    return false;
  }
  // strtoll clamps a number beyond 64 bits to the nearest limit; onResponse deals with such
  // extremes when it computes the expiry.
  validity = std::strtoll(validityText.c_str(), nullptr, 10);
  version = versionText;
  return true;
}

// Rewrites params that are already there and adds none; false means only that the document has no
// root or no VERS characteristic.
bool RcseAutoconfig::setValidity(TiXmlDocument& document, int64_t validity) {
  TiXmlElement* root = document.RootElement();
  if (!root) return false;
  TiXmlElement* vers = const_cast<TiXmlElement*>(firstOfType(root, "VERS"));
  if (!vers) return false;
  const aString text = aString::formatted("%" PRId64, validity);
  for (TiXmlElement* p = vers->FirstChildElement("param"); p; p = p->NextSiblingElement("param"))
    if (nameIsNoCase(p, "validity")) p->SetAttribute("value", text.c_str());
  return true;
}

// Replaces the value only where a token param already has one. Without a TOKEN characteristic it
// answers false, which onResponse reports as an internal error.
bool RcseAutoconfig::setToken(TiXmlDocument& document, const aString& token) {
  TiXmlElement* root = document.RootElement();
  if (!root) return false;
  TiXmlElement* characteristic = const_cast<TiXmlElement*>(firstOfType(root, "TOKEN"));
  if (!characteristic) return false;
  for (TiXmlElement* p = characteristic->FirstChildElement("param"); p; p = p->NextSiblingElement("param"))
    if (nameIsNoCase(p, "token") && p->Attribute("value")) p->SetAttribute("value", token.c_str());
  return true;
}

// Fills the message and adds to its flags: 1 for a non-empty text, 4 for a reject button, 8 for an
// upgrade button. A text with Upgrade_btn "1" and Reject_btn "0" gives 1 + 8 = 9. A document
// without MSG is still a success and leaves the message as it was.
bool RcseAutoconfig::readMessage(const TiXmlDocument& document, SIP::ProvisioningMessage& message) {
  const TiXmlElement* root = document.RootElement();
  if (!root) return false;
  if (const TiXmlElement* msg = firstOfType(root, "MSG")) {
    for (const TiXmlElement* p = msg->FirstChildElement("param"); p; p = p->NextSiblingElement("param")) {
      if (nameIsNoCase(p, "title"))
        message.title = attr(p, "value");
      else if (nameIsNoCase(p, "message"))
        message.text = attr(p, "value");
      else if (nameIsNoCase(p, "Reject_btn") && std::strtol(attr(p, "value"), nullptr, 10) != 0)
        message.flags |= 4;
      else if (nameIsNoCase(p, "Upgrade_btn") && std::strtol(attr(p, "value"), nullptr, 10) != 0)
        message.flags |= 8;
    }
  }
  if (!message.text.isEmpty()) {
    message.flags |= 1;
    // The default title is given only along with a text, so a document without a message does not
    // gain a title.
    if (message.title.isEmpty()) message.title = "Service Conditions";
  }
  return true;
}

// Tells a full configuration from an answer that merely renews validity, token or message. One
// characteristic of another type is enough.
bool RcseAutoconfig::documentHasSettings(const TiXmlDocument& document) {
  const TiXmlElement* root = document.RootElement();
  if (!root) return false;
  for (const TiXmlElement* c = root->FirstChildElement("characteristic"); c; c = c->NextSiblingElement("characteristic"))
    if (!typeIsNoCase(c, "token") && !typeIsNoCase(c, "vers") && !typeIsNoCase(c, "msg")) return true;
  return false;
}

bool RcseAutoconfig::parseAnswer(const aString& body, TiXmlDocument& document, aString* error) {
  // The limit holds for the body as received; the spelling fix lengthens it.
  if (size_t(body.getLength()) > kMaxAnswerBytes)
    return SAL::parseXmlDocument(document, body, error, kMaxAnswerBytes, SAL::kXmlMaxDepth, TIXML_ENCODING_UNKNOWN);
  // The end tag of an element written "<parm ...></parm>" is renamed with
  // its start tag.
  std::string text(body.c_str(), size_t(body.getLength()));
  // The search resumes 6 characters on, just past the "<param" it has written; for the end tag
  // below the step is 7.
  for (size_t pos = 0; (pos = text.find("<parm", pos)) != std::string::npos; pos += 6) text.replace(pos, 5, "<param");
  for (size_t pos = 0; (pos = text.find("</parm", pos)) != std::string::npos; pos += 7) text.replace(pos, 6, "</param");
  // Each renamed tag adds one byte, so the limit grows by exactly that amount: 100 elements with
  // start and end tags add 200 bytes, and a body accepted at the size limit is not refused because
  // of the renaming.
  return SAL::parseXmlDocument(document, text.data(), text.size(), error,
                               kMaxAnswerBytes + (text.size() - size_t(body.getLength())), SAL::kXmlMaxDepth,
                               TIXML_ENCODING_UNKNOWN);
}

// Takes the first token param of the first token characteristic. The result is empty both when the
// body does not parse and when it holds no token, so callers cannot tell the two apart.
aString RcseAutoconfig::readBrassomaToken(const aString& body) {
  TiXmlDocument document;
  const TiXmlElement* root = parseAnswer(body, document) ? document.RootElement() : nullptr;
  if (!root) return aString();
  for (const TiXmlElement* c = root->FirstChildElement("characteristic"); c; c = c->NextSiblingElement("characteristic")) {
    if (!typeIsNoCase(c, "token")) continue;
    for (const TiXmlElement* p = c->FirstChildElement("param"); p; p = p->NextSiblingElement("param"))
      if (nameIsNoCase(p, "token")) return aString(attr(p, "value"));
    break;
  }
  SAL_LOG_INFO(getAcLog, "Could not find token in the XML");
  return aString();
}

// A document without a token leaves m_token as it is. The MSISDN is taken only while m_msisdn is
// empty, so a number already known is not replaced.
void RcseAutoconfig::readAcsToken(const TiXmlDocument& document) {
  const TiXmlElement* root = document.RootElement();
  if (!root) return;
  for (const TiXmlElement* c = root->FirstChildElement("characteristic"); c; c = c->NextSiblingElement("characteristic")) {
    if (typeIsNoCase(c, "token")) {
      for (const TiXmlElement* p = c->FirstChildElement("param"); p; p = p->NextSiblingElement("param"))
        if (nameIsNoCase(p, "token")) m_token = attr(p, "value");
    } else if (typeIs(c, "APPLICATION") && m_msisdn.isEmpty()) {
      for (const TiXmlElement* child = c->FirstChildElement("characteristic"); child && m_msisdn.isEmpty();
           child = child->NextSiblingElement("characteristic")) {
        for (const TiXmlElement* p = child->FirstChildElement("param"); p; p = p->NextSiblingElement("param")) {
          if (!nameIsNoCase(p, "Public_user_identity")) continue;
          SIP::Uri uri;
          if (!uri.parse(attr(p, "value"))) continue;
          const aString& user = uri.getUser();
          // Drops whatever precedes the first digit: the user part "+15550100" becomes "15550100".
          int skip = 0;
          while (skip < user.getLength() && (user[skip] < '0' || user[skip] > '9')) ++skip;
          m_msisdn = user.mid(skip);
          break;
        }
      }
    }
  }
  SAL_LOG_INFO(getAcLog, "Found token=%s and MSISDN=%s", secretForLog(m_token).c_str(), m_msisdn.c_str());
}

void RcseAutoconfig::onResponse(const TiXmlDocument& document) {
  int64_t newValidity = 0;
  aString newVersion;
  if (!getValidityAndVersion(document, newValidity, newVersion)) {
    setState(AC_DISABLED_TEMPORARILY, 120);
    fireError(PROV_PROTOCOL_ERROR);
    return;
  }
  SAL_LOG_DEBUG(getAcLog, "validity:%" PRId64 " version:%s", newValidity, newVersion.c_str());

  // The document that will be applied and stored, which is not necessarily the one received.
  TiXmlDocument working;
  SIP::ProvisioningMessage message;
  int32_t storeFlags = 0;
  // Once dormant, m_version holds the version of the kept document and flag 1 marks the dormancy.
  // With "5" kept, a further "-3" differs from "5" as text, yet must count as the same version.
  const bool sameVersion = newVersion == m_version || (newVersion == "-3" && (m_flags & 1));
  if (sameVersion) {
    int64_t storedValidity = 0;
    aString storedVersion;
    int32_t storedFlags = 0;
    // An answer with an unchanged version may carry no settings, so they come from the stored row.
    if (!loadPersistent(m_imsi.c_str(), working, storedValidity, storedVersion, storedFlags)) {
      SAL_LOG_WARN(getAcLog, "Consistency error - failed to load document from db3 but version != 0");
      fireError(PROV_INTERNAL_ERROR);
      return;
    }
    // A validity of -2, in the row or in memory, marks credentials that did not work.
    const bool credentialsFailed = storedValidity == -2 || m_validity == -2;
    if (credentialsFailed) {
      if (!configInt("RCSe.Autoconfig.RetrySameVersion", 1)) {
        SAL_LOG_WARN(getAcLog, "Previous credentials didn't work and new document is the same version - can't proceed");
        fireError(PROV_NO_CREDENTIALS);
        return;
      }
      // The answer replaces the stored document only if it brings settings; otherwise the stored
      // settings are tried again.
      if (documentHasSettings(document)) {
        SAL_LOG_INFO(getAcLog, "Using the document from ACS even though it is the same version");
        working = document;
      }
    }
    if (!setValidity(working, newValidity)) {
      SAL_LOG_ERROR(getAcLog, "Failed to set doc validity");
      fireError(PROV_INTERNAL_ERROR);
      return;
    }
    if (newVersion == m_version && document.RootElement()) {
      // Stays empty when the answer has no token, which then counts as a change from a held one.
      // The working document has to be updated too, because readAcsToken reads m_token from it
      // again after it is applied.
      aString newToken;
      const TiXmlElement* root = document.RootElement();
      for (const TiXmlElement* c = root->FirstChildElement("characteristic"); c;
           c = c->NextSiblingElement("characteristic")) {
        if (!typeIsNoCase(c, "token")) continue;
        for (const TiXmlElement* p = c->FirstChildElement("param"); p; p = p->NextSiblingElement("param"))
          if (nameIsNoCase(p, "token")) newToken = attr(p, "value");
      }
      if (newToken != m_token) {
        SAL_LOG_INFO(getAcLog, "Token changed %s => %s", secretForLog(m_token).c_str(), secretForLog(newToken).c_str());
        if (!setToken(working, newToken)) {
          SAL_LOG_ERROR(getAcLog, "Failed to set doc token");
          fireError(PROV_INTERNAL_ERROR);
          return;
        }
        m_token = newToken;
      }
    }
    if (std::strtoll(m_version.c_str(), nullptr, 10) == 0)
      readMessage(document, message);
    else if (!credentialsFailed)
      readMessage(working, message);
  } else {
    working = document;
    if (!readMessage(document, message)) {
      fireError(PROV_PROTOCOL_ERROR);
      return;
    }
  }

  if (isDisablingVersion(newVersion)) {
    SAL_LOG_DEBUG(getAcLog, "Version %s, RCS-e disabled", newVersion.c_str());
    int32_t code = 0;
    if (newVersion == "-2") {
      setState(AC_DISABLED_RETRY_ON_USER_ACTION, 121);
      code = PROV_DISABLED_RETRY_ON_USER_ACTION;
    } else if (newVersion == "-3") {
      setState(AC_DISABLED_DORMANT, 122);
      code = PROV_DORMANT;
    } else if (newVersion == "-1") {
      setState(AC_DISABLED_PERMANANTELY, 123);
      code = PROV_DISABLED;
    } else {
      // With the setting on, a version 0 received while validating leads to a retry, and the
      // return comes before the clearing and storing below.
      if (m_state.load() == AC_NEED_VALIDATION && configInt("RCSe.Autoconfig.RetryIfValidating", 0)) {
        setupValidationRetry(message);
        return;
      }
      setState(AC_NEED_FIRST_TIME, 124);
      setRequest(AC_REQ_HTTP, 125);
      code = PROV_DEPROVISIONED;
    }
    m_identity.clear();
    m_token.clear();
    setRequest(AC_REQ_HTTP, 126);
    m_version.clear();
    m_flags = 0;
    aString storeVersion = newVersion;
    // Dormancy keeps the earlier configuration: if version "5" was stored, the row keeps that
    // document and "5", now with flag 1, and m_version returns to "5". If no row loads, the
    // working document is stored under "-3".
    if (newVersion == "-3") {
      TiXmlDocument previous;
      int64_t storedValidity = 0;
      aString storedVersion;
      int32_t storedFlags = 0;
      if (loadPersistent(m_imsi.c_str(), previous, storedValidity, storedVersion, storedFlags)) {
        working = previous;
        storeVersion = storedVersion;
        m_version = storedVersion;
      }
      m_flags |= 1;
      storeFlags = 1;
      resetToFirstRequest();
    }
    storePersistent(working, storeVersion.c_str(), newValidity, m_imsi.c_str(), storeFlags);
    if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) l->onProvisioningFailed(code, message);
    return;
  }

  // Applied before it is stored, so a document that cannot be applied replaces neither the stored
  // row nor m_version.
  if (!applyDoc(working)) {
    fireError(PROV_PROTOCOL_ERROR);
    return;
  }
  // A validity beyond the clock's range in milliseconds expires at that
  // range's end (or start), not at a time that wrapped around.
  int64_t expiry = 0;
  // A validity of 86400 expires 86,400,000 ms from now; 10^16 seconds overflows the multiplication
  // and becomes INT64_MAX.
  if (__builtin_mul_overflow(newValidity, int64_t(1000), &expiry) ||
      __builtin_add_overflow(SAL::Time::currentTimeMs(), expiry, &expiry))
    expiry = newValidity < 0 ? INT64_MIN : INT64_MAX;
  // The agreement is asked for only on first-time configuration, for a message without an upgrade
  // button. The stored version then reads, say, "NEED_EUA-7" while m_version is "7", so the row
  // itself shows that acceptance is pending.
  const bool needEua = m_state.load() == AC_NEED_FIRST_TIME && (message.flags & 1) && !(message.flags & 8);
  const aString storedVersion = needEua ? aString("NEED_EUA-") + newVersion : newVersion;
  storePersistent(working, storedVersion.c_str(), expiry, m_imsi.c_str(), 0);
  // After quit() the document stays stored, but m_version and m_validity keep their values and the
  // listener is not called.
  if (!timers()) return;
  m_version = newVersion;
  m_flags = 0;
  m_validity = expiry;
  readAcsToken(working);
  if (needEua) {
    SAL_LOG_DEBUG(getAcLog, "Need to show EULA");
    setState(AC_NEED_EUA_CONFIRMATION, 127);
    SAL_LOG_INFO(getAcLog, "Storing document and version with NEED_EUA tag; version %s validity %u (in %u seconds)",
                 storedVersion.c_str(), unsigned(expiry / 1000), unsigned(newValidity));
    storePersistent(working, storedVersion.c_str(), expiry, m_imsi.c_str(), 0);
    if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) l->showProvisioningEua(message);
    return;
  }
  // Not reached while an agreement is pending: that path returns above without reporting success.
  setRevalidationTimer();
  fireSuccess();
  // Informational messages follow the success report. A text without the upgrade flag, received
  // outside first-time configuration, is not shown.
  if ((message.flags & 1) && (message.flags & 8)) {
    if (SAL::SmartPtr<SIP::ProvisioningListener> l = listener()) l->showSystemMessage(message);
  }
}

}  // namespace RCS
