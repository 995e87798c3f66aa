/*
 * Asks for, records, builds and reads disposition notifications (IMDN) carried in CPIM messages. A
 * sender adds an id, a date and the wanted notifications with addToCPIMMessage; the receiver
 * stores them by message id in m_records through saveImdnNotificationInfo. createImdnNotification
 * needs that record and answers only what was asked for, while the anonymous variant also works
 * without one. Both wrap an XML document in a MIME part, which parseImdnNotification unwraps and
 * maps back to a disposition. Two tables of tokens and status words serve both writing and
 * reading, so the two directions stay in step.
 */
#include "SIP/Types/Imdn.h"

#include <string>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SAL/Utils/TextScanner.h"
#include "SAL/Utils/XmlNormalizer.h"

SAL_LOG_CHANNEL(getLog, "sip.cpim.imdn")

namespace SIP {

namespace {

// The tokens of "Disposition-Notification", in bit order.
struct RequestToken {
  ImdnRequestFlags bit;
  const char* token;
};
// Tokens are written in this order and matched on reading by their beginning, the first hit
// winning. That works because no token here is the start of another; a new one has to keep to
// this.
constexpr RequestToken kRequestTokens[] = {
    {IMDN_REQUEST_NEGATIVE_DELIVERY, "negative-delivery"},
    {IMDN_REQUEST_POSITIVE_DELIVERY, "positive-delivery"},
    {IMDN_REQUEST_PROCESSING, "processing"},
    {IMDN_REQUEST_DISPLAY, "display"},
};

// One disposition: its text, its notification element and status element.
struct DispositionEntry {
  ImdnDisposition value;
  const char* text;
  const char* element;
  // Not unique by itself: "forbidden" stands in three rows and "error" in two. Only together with
  // the notification element does it name one disposition.
  const char* status;
};
constexpr DispositionEntry kDispositions[] = {
    {IMDN_DELIVERED, "delivered", "delivery-notification", "delivered"},
    {IMDN_DELIVERY_FAILED, "delivery failed", "delivery-notification", "failed"},
    {IMDN_DELIVERY_FORBIDDEN, "delivery forbidden", "delivery-notification", "forbidden"},
    {IMDN_PROCESSED, "processed", "processing-notification", "processed"},
    {IMDN_STORED, "stored", "processing-notification", "stored"},
    {IMDN_PROCESSING_FORBIDDEN, "processing forbidden", "processing-notification", "forbidden"},
    {IMDN_PROCESSING_ERROR, "processing error", "processing-notification", "error"},
    {IMDN_DISPLAYED, "displayed", "display-notification", "displayed"},
    {IMDN_DISPLAY_FORBIDDEN, "display forbidden", "display-notification", "forbidden"},
    {IMDN_DISPLAY_ERROR, "display error", "display-notification", "error"},
};

// Matches by equality, so a combination of dispositions, or a value without a row, gives null.
// Callers use that as the test for a valid disposition.
const DispositionEntry* findDisposition(ImdnDisposition value) {
  for (const DispositionEntry& e : kDispositions)
    if (e.value == value) return &e;
  return nullptr;
}

// A name in the notification document's namespace.
aString imdnName(const char* local) { return aString::formatted("%s:%s", IMDN::kXmlNamespace, local); }

// The prefix that an "NS" value binds to urn:ietf:params:imdn, lower-cased
// and stripped of quotes and blanks. False when no value binds it.
bool findImdnPrefix(const SimpleMessage& message, aString& prefix) {
  // Cleared first, so a false result leaves no prefix from an earlier call.
  prefix.clear();
  if (!message.hasHeader("NS")) return false;
  const HeaderValues& values = message.getHeaderValues("NS");
  for (int i = 0; i < values.size(); ++i) {
    SAL::TextScanner scanner(values[i]);
    aString candidate, uri;
    // A value not of the form prefix <uri> is passed over, and a later value may still bind the
    // namespace.
    if (!scanner.readUntil('<', candidate, true) || !scanner.skipChar('<')) continue;
    if (!scanner.readUntil('>', uri, true) || !scanner.skipChar('>')) continue;
    if (uri.compareNoCase(IMDN::kCpimNamespace) != 0) continue;
    candidate.trim("\" ");
    candidate.makeLower();
    // The first value that binds the namespace wins. For "Imdn" <urn:ietf:params:imdn> the prefix
    // is imdn. A value with nothing before the "<" gives an empty prefix with a true result, which
    // is why callers test for emptiness as well.
    prefix = candidate;
    return true;
  }
  return false;
}

aString currentDateTime() {
  aString out;
  SAL::Time::formatISO8601DateMs(out, SAL::Time::currentTimeMs());
  return out;
}

// The XML text of a message: its body, or the body of the MIME part it holds
// when the message itself is not "message/imdn+xml" and the part is. With
// `keepWhole` the whole body stays when the part is not the document either.
aString notificationText(const SimpleMessage& message) {
  const aString& body = message.getDecodedBody();
  if (message.getContentType().isType(IMDN::kContentType)) return body;
  SimpleMessage part;
  // The body is read as a message of its own, with headers and content. If that fails or the part
  // has another type, the unchanged body goes to the XML parser, which then decides whether it is
  // a document.
  if (part.parse("", 0, body.c_str(), body.getLength(), false) && part.getContentType().isType(IMDN::kContentType))
    return part.getDecodedBody();
  return body;
}

// The failures are kept apart so that each caller can log its own text for them.
enum class ReadResult { Ok, ParseError, NoRoot, NoMessageId };

// Parses and normalises a notification document and reads its trimmed
// message-id text (the first child of message-id must be a non-empty text).
ReadResult readNotification(TiXmlDocument& doc, const aString& xml, aString& messageId, const TiXmlElement*& root,
                            aString& error) {
  // Reset so that a failed parse cannot leave a stale pointer. On success it points into doc, so
  // doc has to outlive each use of root.
  root = nullptr;
  if (!SAL::parseXmlDocument(doc, xml, &error, IMDN::kMaxDocumentBytes)) return ReadResult::ParseError;
  SAL::XmlNamespaceNormalizer normalizer;
  // Has to run before any lookup: the elements are searched by names made with imdnName, not by
  // the prefix the sender happened to choose.
  normalizer.normalize(doc);
  root = doc.FirstChildElement();
  if (!root) return ReadResult::NoRoot;
  const TiXmlElement* element = root->FirstChildElement(imdnName("message-id").c_str());
  const TiXmlNode* text = element ? element->FirstChild() : nullptr;
  // Covers a missing element, an element without content and one whose first child is not text,
  // such as a nested element. The caller's messageId is not written in these cases.
  if (!text || !text->ToText() || text->ValueStr().empty()) return ReadResult::NoMessageId;
  messageId = SAL::xmlValue(*text);
  messageId.trim(" \t\r\n");
  return ReadResult::Ok;
}

}  // namespace

// ---- object --------------------------------------------------------------------------

IMDN::IMDN() = default;
IMDN::~IMDN() = default;

void IMDN::createInstance(SAL::SmartPtr<IMDN>& out) {
  out = nullptr;
  out.attach(new IMDN());
}

// ---- ids, dates and names ----------------------------------------------------------------

aString IMDN::generateMessageId() {
  // Adding 4096 (hex 1000) gives each part at least four hex digits unless the 32-bit sum wraps,
  // so three parts normally make twelve or more.
  const uint32_t first = SAL::Math::random32() + 4096u;
  const uint32_t second = SAL::Math::random32() + 4096u;
  const uint32_t third = SAL::Math::random32() + 4096u;
  aString id = aString::formatted("%x%x%x", third, second, first);
  // Keeps the first ten digits: if third has eight, the id is those eight and the first two of
  // second. The length test covers the rare shorter text after a wrap.
  return id.getLength() > 10 ? id.left(10) : id;
}

aString IMDN::generateAnonymousMessageId() {
  char buffer[10];
  SAL::randomString(buffer, int(sizeof buffer), "0123456789abcdef", 16);
  // The buffer is filled to its last byte and has no room for a terminator, so the length is
  // passed along.
  return aString(buffer, int(sizeof buffer));
}

const char* IMDN::dispositionToString(ImdnDisposition disposition) {
  const DispositionEntry* entry = findDisposition(disposition);
  return entry ? entry->text : "unknown";
}

// Binds the prefix "imdn", which the header names written in this code use literally. The prefix
// and those names have to change together.
void IMDN::addNamespaceHeader(CPIMMessage& message) { message.setHeader("NS", "imdn <urn:ietf:params:imdn>"); }

void IMDN::setDateTimeHeader(CPIMMessage& message, const aString& text) { message.setHeader("DateTime", text); }

void IMDN::setDateTime(CPIMMessage& message, int64_t timeMs) {
  aString text;
  SAL::Time::formatISO8601DateMs(text, timeMs);
  setDateTimeHeader(message, text);
}

// ---- sender side ---------------------------------------------------------------------------

bool IMDN::addToCPIMMessage(CPIMMessage& message, aString& messageId, ImdnRequestFlags requested) {
  // An id given by the caller is kept; an empty one is replaced by a generated id, which the
  // caller gets back and needs in order to match later notifications.
  if (messageId.isEmpty()) messageId = generateMessageId();
  addNamespaceHeader(message);
  message.setHeader("imdn.Message-ID", messageId);
  setDateTimeHeader(message, currentDateTime());
  for (const RequestToken& t : kRequestTokens)
    if (requested & t.bit) message.addHeader("imdn.Disposition-Notification", t.token);
  // No bit of requested matched and the message carried no such header before. The namespace, id
  // and date headers are already set at this point, so a false result leaves the message changed.
  if (!message.hasHeader("imdn.Disposition-Notification") ||
      message.getHeaderValues("imdn.Disposition-Notification").size() == 0) {
    SAL_LOG_WARN(getLog, "No delivery notifications requested");
    return false;
  }
  // The tokens were added as separate values; joining makes them one list. Asking for negative
  // delivery and display gives a single value naming negative-delivery, then display.
  // parseCpimHeaders splits at the commas again.
  message.joinHeader("imdn.Disposition-Notification");
  return true;
}

// ---- receiver side -------------------------------------------------------------------------

bool IMDN::parseCpimHeaders(const CPIMMessage& message, aString& messageId, ImdnRequestFlags& requested,
                            SAL::Array<aString>& recordRoutes) {
  requested = 0;
  recordRoutes.removeAll();
  // Only logged: a message without NS can still be accepted through the well-known prefixes tried
  // next.
  if (!message.hasHeader("NS")) SAL_LOG_WARN(getLog, "Missing 'NS' header");
  aString prefix;
  // Without a usable binding the prefix is inferred from which Message-ID header is present,
  // "imdn" before "rcse". If neither is there, the message is refused.
  if (!findImdnPrefix(message, prefix) || prefix.isEmpty()) {
    if (message.hasHeader("imdn.Message-ID")) prefix = "imdn";
    else if (message.hasHeader("rcse.Message-ID")) prefix = "rcse";
    else {
      SAL_LOG_WARN(getLog, "Missing IMDN NS");
      return false;
    }
  }
  if (!message.hasFrom()) {
    SAL_LOG_WARN(getLog, "Missing 'From' header");
    return false;
  }
  // The names follow the prefix the peer declared: with "foo" bound to the namespace, the id is
  // looked for in "foo.Message-ID".
  const aString idHeader = prefix + ".Message-ID";
  const aString dispositionHeader = prefix + ".Disposition-Notification";
  const aString routeHeader = prefix + ".IMDN-Record-Route";
  if (!message.hasHeader(idHeader)) {
    SAL_LOG_WARN(getLog, "Missing 'Message-ID' header");
    return false;
  }
  if (!message.hasHeader(dispositionHeader)) {
    SAL_LOG_WARN(getLog, "Missing 'Disposition-Notification' header");
    return false;
  }
  // Record routes are optional. The prefixed header takes precedence, and the one without a prefix
  // is read only when the first is absent, so the two are never mixed.
  if (message.hasHeader(routeHeader)) {
    const HeaderValues& routes = message.getHeaderValues(routeHeader.c_str());
    for (int i = 0; i < routes.size(); ++i) recordRoutes.add(routes[i]);
    SAL_LOG_INFO(getLog, "Saved imdn-record-route");
  } else if (message.hasHeader("IMDN-Record-Route")) {
    const HeaderValues& routes = message.getHeaderValues("IMDN-Record-Route");
    for (int i = 0; i < routes.size(); ++i) recordRoutes.add(routes[i]);
    SAL_LOG_WARN(getLog, "Saved imdn-record-route from invalid header (no namespace)");
  }
  // Written only after the required headers were found; an earlier false return leaves the
  // caller's messageId untouched.
  messageId = message.getHeader(idHeader);

  const HeaderValues& values = message.getHeaderValues(dispositionHeader.c_str());
  for (int i = 0; i < values.size(); ++i) {
    SAL::Array<aString> tokens;
    // Handles both ways of sending a list: several header values, and several tokens in one value
    // separated by commas.
    SAL::split(tokens, ',', values[i].c_str());
    for (int k = 0; k < tokens.size(); ++k) {
      aString token = tokens[k];
      token.trimLeft(" \t\r\n");
      bool matched = false;
      for (const RequestToken& t : kRequestTokens) {
        // Only the beginning has to match, so trailing blanks or parameters after the token do no
        // harm; leading blanks would, hence the trim. "Display;x=1" counts as display.
        if (token.startsWithNoCase(t.token)) {
          requested |= t.bit;
          matched = true;
          break;
        }
      }
      // An unknown token does not fail the message. If no token is known the method still returns
      // true with requested at 0, and the caller has to check for that.
      if (!matched) SAL_LOG_WARN(getLog, "Unable to parse '%s'", token.c_str());
    }
  }
  return true;
}

bool IMDN::saveImdnNotificationInfo(const CPIMMessage& message, aString& messageId, ImdnRequestFlags& requested) {
  // Filled locally and stored only after all the checks, so a refused message leaves no partial
  // record behind.
  ImdnNotificationInfo info;
  if (!parseCpimHeaders(message, messageId, requested, info.recordRoutes)) return false;
  if (!message.hasHeader("DateTime")) {
    SAL_LOG_WARN(getLog, "Missing 'DateTime' header");
    return false;
  }
  if (requested == 0) {
    SAL_LOG_WARN(getLog, "No notifications requested");
    return false;
  }
  info.dateTime = message.getHeader("DateTime");
  // The sender becomes the To of the notification built later, and the date is repeated inside its
  // document.
  info.sender = message.getFrom();
  info.requested = requested;
  m_records.setAt(messageId, info);
  return true;
}

bool IMDN::getNotificationInfo(const aString& messageId, ImdnNotificationInfo& info) const {
  return m_records.lookup(messageId, info);
}

// ---- notifications ---------------------------------------------------------------------------

bool IMDN::buildNotificationDocument(const aString& messageId, const aString& dateTime, ImdnDisposition disposition,
                                     aString& out) {
  const DispositionEntry* entry = findDisposition(disposition);
  // Checked before any node is created, so an unknown disposition leaves nothing to free and out
  // unchanged.
  if (!entry) return false;
  TiXmlDocument doc;
  // LinkEndChild hands the node to its parent, which deletes it; nodes made with new here are
  // freed together with doc.
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement(imdnName("imdn").c_str());
  SAL::xmlAddTextElement(*root, imdnName("message-id").c_str(), messageId);
  SAL::xmlAddTextElement(*root, imdnName("datetime").c_str(), dateTime);
  TiXmlElement* notification = new TiXmlElement(imdnName(entry->element).c_str());
  TiXmlElement* status = new TiXmlElement(imdnName("status").c_str());
  // The status is an empty child element, not text. For IMDN_DELIVERED the nesting is imdn,
  // delivery-notification, status, delivered.
  status->LinkEndChild(new TiXmlElement(entry->status));
  notification->LinkEndChild(status);
  root->LinkEndChild(notification);
  doc.LinkEndChild(root);  // the root goes in only once it is complete

  SAL::XmlNamespaceNormalizer normalizer;
  // The nodes are named with the full namespace. Giving it the empty prefix makes it the default
  // namespace of the printed text, so the elements appear without a prefix.
  normalizer.setPrefix(kXmlNamespace, "");
  return normalizer.print(out, doc);
}

namespace {
// The CPIM body: a MIME part "message/imdn+xml", disposition "notification",
// holding the document.
void setNotificationBody(CPIMMessage& message, const aString& document) {
  SimpleMessage part;
  part.setHeader("Content-Type", IMDN::kContentType);
  part.setHeader("Content-Disposition", "notification");
  part.setBody(document, true);
  aString text;
  // The part is written out with its own headers and becomes the body of the CPIM message.
  // notificationText undoes exactly this nesting.
  part.toString(text);
  message.setBody(text, false);
}
}  // namespace

bool IMDN::createImdnNotification(CPIMMessage& message, const aString& messageId, const Uri& localUser,
                                  ImdnDisposition disposition) {
  const auto* node = m_records.findNode(messageId);
  if (!node) {
    SAL_LOG_WARN(getLog, "Message '%s' not found", messageId.c_str());
    return false;
  }
  // Refers to the stored record without copying it, so m_records must not be changed while info is
  // in use.
  const ImdnNotificationInfo& info = node->value;
  if (info.requested == 0) {
    SAL_LOG_WARN(getLog, "No notifications requested");
    return false;
  }
  // Comes after the record checks, so those failures leave the caller's message as it was. Later
  // ones leave it cleared and partly filled, and it must not be sent.
  message.clear();
  message.setTo(info.sender);
  message.setFrom(localUser.getNameAddrText());
  addNamespaceHeader(message);
  // The routes recorded from the original message go back as IMDN-Route values, in the order they
  // were received.
  for (int i = 0; i < info.recordRoutes.size(); ++i) message.addHeader("IMDN-Route", info.recordRoutes[i]);
  // The notification gets an id of its own. The id of the message it reports on travels only
  // inside the document.
  message.setHeader("imdn.Message-ID", generateMessageId());
  SAL_LOG_DEBUG(getLog, "Requested notifications 0x%x, disposition 0x%x", unsigned(info.requested),
                unsigned(disposition));

  const DispositionEntry* entry = findDisposition(disposition);
  bool chosen = false;
  if (entry) {
    // Success and failure are requested separately: delivered needs the positive bit, failed and
    // forbidden need the negative one. If only positive delivery was asked for, a failed delivery
    // sets no choice and the method returns false.
    if ((disposition == IMDN_DELIVERED && (info.requested & IMDN_REQUEST_POSITIVE_DELIVERY)) ||
        ((disposition == IMDN_DELIVERY_FAILED || disposition == IMDN_DELIVERY_FORBIDDEN) &&
         (info.requested & IMDN_REQUEST_NEGATIVE_DELIVERY))) {
      SAL_LOG_DEBUG(getLog, "Sending %s delivery notification", entry->status);
      chosen = true;
    } else if ((disposition & (IMDN_PROCESSED | IMDN_STORED | IMDN_PROCESSING_FORBIDDEN | IMDN_PROCESSING_ERROR)) &&
               (info.requested & IMDN_REQUEST_PROCESSING)) {
      SAL_LOG_DEBUG(getLog, "Sending a %s processing notification", entry->status);
      chosen = true;
    } else if ((disposition & (IMDN_DISPLAYED | IMDN_DISPLAY_FORBIDDEN | IMDN_DISPLAY_ERROR)) &&
               (info.requested & IMDN_REQUEST_DISPLAY)) {
      SAL_LOG_DEBUG(getLog, "Sending a %s notification", entry->status);
      chosen = true;
    }
  }
  // A false result here can be quite normal: the sender simply did not ask for this kind. An
  // unknown disposition ends here too, since entry is null.
  if (!chosen) {
    SAL_LOG_DEBUG(getLog, "No notifications matched, IMDN will not be sent");
    return false;
  }
  aString document;
  // The date is the one of the original message, not the present time, so the sender can relate
  // the two.
  if (!buildNotificationDocument(messageId, info.dateTime, disposition, document)) return false;
  setNotificationBody(message, document);
  return true;
}

bool IMDN::createAnonymousImdnNotification(CPIMMessage& message, const aString& messageId,
                                           ImdnDisposition disposition) {
  message.clear();
  Uri anonymous;
  // Both ends are anonymous, so neither the stored sender nor the local user appears in the
  // headers.
  anonymous.setAnonymous();
  message.setTo(anonymous.getNameAddrText());
  message.setFrom(anonymous.getNameAddrText());
  addNamespaceHeader(message);
  // The record is optional and its requested bits are not consulted: whether a notification was
  // wanted is left to the caller. Without a record there are no routes to add.
  const auto* node = m_records.findNode(messageId);
  if (node) {
    for (int i = 0; i < node->value.recordRoutes.size(); ++i)
      message.addHeader("IMDN-Route", node->value.recordRoutes[i]);
  }
  message.setHeader("imdn.Message-ID", generateAnonymousMessageId());
  // Without a record the original date is unknown, and the current time stands in for it.
  const aString dateTime = node ? node->value.dateTime : currentDateTime();
  SAL_LOG_DEBUG(getLog, "anonymous disposition 0x%x", unsigned(disposition));
  const DispositionEntry* entry = findDisposition(disposition);
  // Tested only after the headers were written, so a false result leaves a filled message without
  // a notification body.
  if (!entry) {
    SAL_LOG_DEBUG(getLog, "Invalid disposition, IMDN will not be sent");
    return false;
  }
  SAL_LOG_DEBUG(getLog, "Sending %s=%s", entry->element, entry->status);
  aString document;
  if (!buildNotificationDocument(messageId, dateTime, disposition, document)) return false;
  setNotificationBody(message, document);
  return true;
}

// ---- reading notifications ---------------------------------------------------------------------

ImdnDisposition IMDN::parseImdnNotification(const CPIMMessage& message, aString& messageId) {
  aString prefix;
  // A missing NS header is tolerated if imdn.Message-ID is present; an NS header that does not
  // bind the namespace is not, whatever other headers there are. The prefix serves only for this
  // check, since the result comes from the document.
  if (!message.hasHeader("NS")) {
    SAL_LOG_WARN(getLog, "Missing 'NS' header");
    if (!message.hasHeader("imdn.Message-ID")) return IMDN_NONE;
    SAL_LOG_WARN(getLog, "Guessing prefix is 'imdn' due to presence of 'imdn.Message-ID' header");
  } else if (!findImdnPrefix(message, prefix) || prefix.isEmpty()) {
    SAL_LOG_WARN(getLog, "Missing IMDN NS");
    return IMDN_NONE;
  }
  if (!message.hasFrom()) {
    SAL_LOG_WARN(getLog, "Missing 'From' header");
    return IMDN_NONE;
  }
  // Cleared so that an unreadable document leaves it empty. It then receives the id of the message
  // reported on, taken from the document and not from the notification's own header.
  messageId.clear();
  return parseImdnXml(notificationText(message), messageId);
}

// The id is set as soon as the document has one, even if no known status follows. A caller can
// therefore get IMDN_NONE together with a filled messageId.
ImdnDisposition IMDN::parseImdnXml(const aString& xml, aString& messageId) {
  TiXmlDocument doc;
  const TiXmlElement* root = nullptr;
  aString error;
  switch (readNotification(doc, xml, messageId, root, error)) {
    case ReadResult::Ok: break;
    case ReadResult::ParseError:
      SAL_LOG_WARN(getLog, "Error parsing xml document (%s)", error.c_str());
      return IMDN_NONE;
    case ReadResult::NoRoot:
      SAL_LOG_WARN(getLog, "Missing root element");
      return IMDN_NONE;
    case ReadResult::NoMessageId:
      SAL_LOG_WARN(getLog, "Missing or empty message-id element");
      return IMDN_NONE;
  }

  struct Kind {
    const char* element;
    const char* word;
    // The dispositions of one kind form a closed range of enum values, so their numeric order
    // matters: a value added to the enum has to fall inside the range of its kind.
    ImdnDisposition first, last;
  };
  static constexpr Kind kKinds[] = {
      {"delivery-notification", "delivery", IMDN_DELIVERED, IMDN_DELIVERY_FORBIDDEN},
      {"processing-notification", "processing", IMDN_PROCESSED, IMDN_PROCESSING_ERROR},
      {"display-notification", "display", IMDN_DISPLAYED, IMDN_DISPLAY_ERROR},
  };
  const aString statusName = imdnName("status");
  // The kinds are tried in table order and the first with a recognised status wins. An unknown
  // status is logged and the next kind is still tried.
  for (const Kind& kind : kKinds) {
    const TiXmlElement* notification = root->FirstChildElement(imdnName(kind.element).c_str());
    const TiXmlElement* status = notification ? notification->FirstChildElement(statusName.c_str()) : nullptr;
    // The first child element of status carries the result; text or comments before it are
    // skipped.
    const TiXmlElement* value = status ? status->FirstChildElement() : nullptr;
    if (!value) continue;
    const aString name = SAL::xmlValue(*value);
    for (const DispositionEntry& e : kDispositions) {
      // Needed because status words repeat. For "forbidden" in a display-notification, the
      // delivery and processing rows lie below IMDN_DISPLAYED and are skipped, so the match is
      // IMDN_DISPLAY_FORBIDDEN.
      if (e.value < kind.first || e.value > kind.last) continue;
      // The name carries the namespace too, so an element of the same local name from another
      // namespace does not match.
      if (name.compareNoCase(imdnName(e.status)) == 0) return e.value;
    }
    SAL_LOG_WARN(getLog, "Invalid %s notification '%s'", kind.word, name.c_str());
  }
  return IMDN_NONE;
}

// Reads the id alone: neither the CPIM headers nor the status are looked at, so an id comes back
// even for a notification whose status is unknown. Each failure is logged and gives an empty
// string.
aString IMDN::getMessageIdFromXml(const SimpleMessage& message) {
  TiXmlDocument doc;
  const TiXmlElement* root = nullptr;
  aString error, messageId;
  switch (readNotification(doc, notificationText(message), messageId, root, error)) {
    case ReadResult::Ok: return messageId;
    case ReadResult::ParseError: SAL_LOG_WARN(getLog, "Error parsing xml document (%s)", error.c_str()); break;
    case ReadResult::NoRoot: SAL_LOG_WARN(getLog, "Missing root element"); break;
    case ReadResult::NoMessageId: SAL_LOG_WARN(getLog, "Missing or empty message-id element"); break;
  }
  return aString();
}

}  // namespace SIP
