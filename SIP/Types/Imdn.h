#pragma once
// SIP::IMDN: instant message disposition notifications (RFC 5438) carried
// in CPIM messages (RFC 3862).
//
// - Static helpers write the IMDN headers of an outgoing CPIM message
//   (namespace, message id, date and time, requested notifications) and read
//   them back from a received one.
// - An IMDN object (one per conversation) records what each received message
//   asked for, and builds the "message/imdn+xml" notification that answers
//   it, signed by the local user or anonymous.
// - parseImdnNotification / parseImdnXml read a received notification back
//   into the id of the message it is about and its disposition.
//
// Documents are built and read with element names that carry the full
// namespace URI; SAL::XmlNamespaceNormalizer turns them into prefixed XML and
// back. Received documents are parsed with SAL::parseXmlDocument (size and
// depth limits, no entity expansion).
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// Requested notifications: one bit per token of "Disposition-Notification".
typedef uint32_t ImdnRequestFlags;
enum : uint32_t {
  IMDN_REQUEST_NEGATIVE_DELIVERY = 1,  // "negative-delivery"
  IMDN_REQUEST_POSITIVE_DELIVERY = 2,  // "positive-delivery"
  IMDN_REQUEST_PROCESSING = 4,         // "processing"
  IMDN_REQUEST_DISPLAY = 8,            // "display"
};

// Disposition: exactly one of these values (0 = none).
typedef int32_t ImdnDisposition;
enum : int32_t {
  IMDN_NONE = 0,
  IMDN_DELIVERED = 1,
  IMDN_DELIVERY_FAILED = 2,
  IMDN_DELIVERY_FORBIDDEN = 4,
  IMDN_PROCESSED = 8,
  IMDN_STORED = 16,
  IMDN_PROCESSING_FORBIDDEN = 32,
  IMDN_PROCESSING_ERROR = 64,
  IMDN_DISPLAYED = 128,
  IMDN_DISPLAY_FORBIDDEN = 256,
  IMDN_DISPLAY_ERROR = 512,
};

// What one received message asked for.
struct ImdnNotificationInfo {
  aString dateTime;                   // its "DateTime" value as it stood
  aString sender;                     // its "From" value
  ImdnRequestFlags requested = 0;
  SAL::Array<aString> recordRoutes;   // its IMDN-Record-Route values, in order

  ImdnNotificationInfo() = default;
  ImdnNotificationInfo(const ImdnNotificationInfo& other) = default;
  ImdnNotificationInfo& operator=(const ImdnNotificationInfo& other) = default;
};

class IMDN : public virtual RefCounter {
 public:
  // The namespace of the CPIM headers and of the notification document.
  static constexpr const char* kCpimNamespace = "urn:ietf:params:imdn";
  static constexpr const char* kXmlNamespace = "urn:ietf:params:xml:ns:imdn";
  static constexpr const char* kContentType = "message/imdn+xml";
  // Largest notification document read from a peer (a real one is a few
  // hundred bytes).
  static constexpr size_t kMaxDocumentBytes = 64 * 1024;

  // Sets `out` to null, then to a new object.
  static void createInstance(SAL::SmartPtr<IMDN>& out);

  // ---- sender side ---------------------------------------------------------
  // Writes NS, imdn.Message-ID (a new id when `messageId` is empty, stored
  // back into it), DateTime (now) and one imdn.Disposition-Notification
  // value per requested bit (joined with ", "). True when at least one
  // notification was requested.
  static bool addToCPIMMessage(CPIMMessage& message, aString& messageId, ImdnRequestFlags requested);
  // "NS: imdn <urn:ietf:params:imdn>", replacing every value.
  static void addNamespaceHeader(CPIMMessage& message);
  // "DateTime" := text / the time (ms since 1970) in ISO 8601 UTC with ms.
  static void setDateTimeHeader(CPIMMessage& message, const aString& text);
  static void setDateTime(CPIMMessage& message, int64_t timeMs);

  // ---- receiver side ---------------------------------------------------------
  // Reads the IMDN headers of a received message. True when complete.
  static bool parseCpimHeaders(const CPIMMessage& message, aString& messageId, ImdnRequestFlags& requested,
                               SAL::Array<aString>& recordRoutes);
  // The disposition of the notification the message carries; 0 when none
  // or unreadable. `messageId` gets the id of the message it is about.
  static ImdnDisposition parseImdnNotification(const CPIMMessage& message, aString& messageId);
  // The same for a notification document.
  static ImdnDisposition parseImdnXml(const aString& xml, aString& messageId);
  // The message-id of the IMDN document in the message's body (or in its
  // MIME part); empty when it cannot be found.
  static aString getMessageIdFromXml(const SimpleMessage& message);
  // "delivered", "delivery failed", ... "unknown".
  static const char* dispositionToString(ImdnDisposition disposition);

  // Records what a received message asked for. True when a record was stored.
  bool saveImdnNotificationInfo(const CPIMMessage& message, aString& messageId, ImdnRequestFlags& requested);
  // Fills `message` with the notification answering the recorded message,
  // signed by the local user. True when it is to be sent.
  bool createImdnNotification(CPIMMessage& message, const aString& messageId, const Uri& localUser,
                              ImdnDisposition disposition);
  // The same signed by the anonymous URI; the requested flags play no part.
  bool createAnonymousImdnNotification(CPIMMessage& message, const aString& messageId, ImdnDisposition disposition);

  // The record stored for a message id (false when none).
  bool getNotificationInfo(const aString& messageId, ImdnNotificationInfo& info) const;
  int getNotificationInfoCount() const { return int(m_records.getCount()); }

  // ---- building blocks (also for tests and benchmarks) ------------------------
  // The notification document text: declaration, then imdn with message-id,
  // datetime and the one notification element for the disposition. False
  // for a disposition that has no element.
  static bool buildNotificationDocument(const aString& messageId, const aString& dateTime,
                                        ImdnDisposition disposition, aString& out);
  // A new message id: the signed rule (up to 10 hex digits from three draws)
  // or the anonymous rule (10 random lower-case hex digits).
  static aString generateMessageId();
  static aString generateAnonymousMessageId();

 protected:
  IMDN();
  ~IMDN() override;

 private:
  IMDN(const IMDN&) = delete;
  IMDN& operator=(const IMDN&) = delete;

  SAL::Map<aString, ImdnNotificationInfo> m_records;  // message id -> record
};

}  // namespace SIP
