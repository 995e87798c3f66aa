/*
 * Reads, edits and writes vCard 2.1 and 3.0 text. A card is a map from the whole property key,
 * parameters included ("TEL;TYPE=HOME"), to a list of values. parse fills that map line by line
 * through LineReader, and write turns it back into text. Parameters have no store of their own, so
 * the e-mail, phone and photo accessors walk the map and pick them out of the keys. The identity
 * URI is held twice, as a property and in m_impu, and both parse and setImpu set the pair.
 */
#include "SIP/Types/VCard.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/Parameters.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Types/Multipart.h"
#include "SIP/Types/SimpleMessage.h"

SAL_LOG_CHANNEL(getLog, "sip.types.vcard")

namespace SIP {

namespace {

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Cursor over the card text. A line ends at "\r\n", "\n" or a lone "\r".
struct LineReader {
  // The unread text is the half-open range from p to end. No zero byte is relied on, so a reader
  // can work on one part of a longer body.
  const char* p;
  const char* end;

  bool atEnd() const { return p >= end; }

  void skipLineEnd() {
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
  }
  // Skips empty lines and lines of blanks only.
  void skipEmptyLines() {
    for (;;) {
      const char* q = p;
      while (q < end && isBlank(*q)) ++q;
      if (q < end && isLineEnd(*q)) {
        p = q;
        skipLineEnd();
        continue;
      }
      // Trailing blanks at the end of the text count as read, so that atEnd becomes true. On a
      // line with content p stays at the line start, before the blanks.
      if (q >= end) p = q;
      return;
    }
  }
  // Whether the next line continues the previous one (a folded line: it
  // begins with white space and holds more than white space).
  bool atContinuation() const {
    // A line of blanks only is not a continuation. It ends the folded value and is later passed
    // over by skipEmptyLines.
    if (p >= end || !isBlank(*p)) return false;
    const char* q = p;
    while (q < end && isBlank(*q)) ++q;
    return q < end && !isLineEnd(*q);
  }

  // One property line: the key is the text before the first ":" of the
  // line, the value the rest of the line, folded lines appended (their
  // leading white space skipped). A line without ":" fails, as does an empty
  // value at the very end of the text. When unfold is false no folded line
  // is taken (the BEGIN, VERSION and END lines).
  bool readProperty(aString& key, aString& value, bool unfold) {
    skipEmptyLines();
    if (atEnd()) return false;
    const char* lineStart = p;
    const char* colon = nullptr;
    while (p < end && !isLineEnd(*p)) {
      if (!colon && *p == ':') colon = p;
      ++p;
    }
    if (!colon) return false;
    const bool hadLineEnd = p < end;
    if (colon + 1 == p && !hadLineEnd) return false;  // "KEY:" at the end of the text
    // Blanks around a key have no meaning; a key left with a leading blank
    // would be written as a folded line.
    const char* keyStart = lineStart;
    const char* keyEnd = colon;
    while (keyStart < keyEnd && isBlank(*keyStart)) ++keyStart;
    while (keyEnd > keyStart && isBlank(keyEnd[-1])) --keyEnd;
    key.assign(keyStart, int(keyEnd - keyStart));
    value.assign(colon + 1, int(p - colon - 1));
    skipLineEnd();
    // "NOTE:ab", a line end and "  cd" give "abcd". atContinuation has already found a non-blank
    // character before the end, which is why the blank skip below needs no bounds check.
    while (unfold && atContinuation()) {
      while (isBlank(*p)) ++p;
      const char* start = p;
      while (p < end && !isLineEnd(*p)) ++p;
      value.append(start, int(p - start));
      skipLineEnd();
    }
    return true;
  }
};

bool isPhotoType(const char* type) {
  return type && (!strcasecmp(type, "gif") || !strcasecmp(type, "jpeg") || !strcasecmp(type, "jpg") ||
                  !strcasecmp(type, "png"));
}

// "\r\n" becomes "\n", as values are stored.
aString storedValue(const aString& value) {
  aString out(value);
  // Only the pair is converted; a lone "\r" stays in the stored value.
  if (out.find('\r') >= 0) out.replace("\r\n", "\n");
  return out;
}

// A key or value as written on one card line: a line break inside a value
// is written as the escape "\n" (RFC 2426), and in a key as a blank, so that
// text handed in by callers can never end the line or add lines of its own.
void appendOnOneLine(aString& out, const aString& text, bool isValue) {
  const char* s = text.c_str();
  const int n = text.getLength();
  int from = 0;
  for (int i = 0; i < n; ++i) {
    if (!isLineEnd(s[i])) continue;
    out.append(s + from, i - from);
    // "\r\n" is one break, so it yields one escape or one blank, not two.
    if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;
    out.append(isValue ? "\\n" : " ");
    from = i + 1;
  }
  out.append(s + from, n - from);
}

// Start value for the lowest-pref search in getEmail: the largest signed 32-bit number, so a
// smaller pref beats it.
const int kBestPrefStart = 2147483647;

}  // namespace

// ---- creation ------------------------------------------------------------------

VCard::VCard() : m_properties(17) {}

VCard::~VCard() = default;

SAL::SmartPtr<VCard> VCard::create() {
  SAL::SmartPtr<VCard> card;
  card.attach(new VCard());
  return card;
}

SAL::SmartPtr<VCard> VCard::create(const Uri& impu) {
  SAL::SmartPtr<VCard> card = create();
  card->setImpu(impu);
  return card;
}

// ---- reading -------------------------------------------------------------------

bool VCard::parse(const char* text, int length, int* consumed) {
  m_modified = false;
  m_impu = SipUri();

  // A null text or a length of zero or less gives an empty range, and the header check then fails
  // without reading anything.
  LineReader reader{text ? text : "", (text ? text : "") + (text && length > 0 ? length : 0)};
  aString key, value;
  bool headerOk = reader.readProperty(key, value, false) && key.compareNoCase("BEGIN") == 0;
  if (headerOk) {
    // Values are not trimmed, so the version must follow the colon directly: "VERSION: 3.0" is
    // refused.
    headerOk = reader.readProperty(key, value, false) && key.compareNoCase("VERSION") == 0 &&
               (value.compareNoCase("2.1") == 0 || value.compareNoCase("3.0") == 0);
  }
  if (!headerOk) {
    SAL_LOG_ERROR(getLog, "VCard parse error");
    return false;
  }

  // The old properties are dropped only once the header has been accepted.
  m_properties.removeAll();
  int stored = 0;
  for (;;) {
    // The END line's own folded lines are not looked at: the consumed count
    // stops right after its line end.
    const char* lineStart = reader.p;
    // A line without a colon stops the card just as the end of the text does: the loop ends and
    // parse returns false, because success needs an END line.
    if (!reader.readProperty(key, value, true)) break;
    if (key.compareNoCase("END") == 0) {
      // Re-read END without unfolding so that the count is exact.
      reader.p = lineStart;
      reader.readProperty(key, value, false);
      // The count runs from the start of the text, including skipped empty lines and the line end
      // after END. parseMultiple advances by it to reach the next card.
      if (consumed) *consumed = int(reader.p - text);
      PropertyMap::Node* impu = m_properties.findNode(aString(kImpu));
      if (impu && impu->value.getSize() > 0) m_impu = SipUri(impu->value[0]);
      return stored > 0;
    }
    // The whole key is upper-cased, parameters too: "tel;type=home" is stored as "TEL;TYPE=HOME".
    // Accessors that hand out a type therefore have to choose its case themselves.
    key.makeUpper();
    if (key == "BEGIN" || key == "VERSION" || key == "VCARD") {
      SAL_LOG_WARN(getLog, "Invalid key %s", key.c_str());
      continue;
    }
    // A repeated key appends to its list, so two "TEL" lines become one entry with two values. The
    // counter below counts values, and a card with none is reported as failed.
    m_properties[key].add(value);
    ++stored;
  }
  SAL_LOG_ERROR(getLog, "VCard parse error");
  return false;
}

bool VCard::parseMultiple(const SimpleMessage& message, SAL::Array<SAL::SmartPtr<VCard>>& cards) {
  cards.removeAll();
  // The local copy owns the bytes that begin and end point into, so it has to live for the whole
  // loop.
  const aString body(message.getWireBody());
  // The unread part is [begin, end); trailing line ends are dropped from its
  // end after each card, as the loop's end condition.
  const char* begin = body.c_str();
  const char* end = begin + body.getLength();
  while (begin < end) {
    SAL::SmartPtr<VCard> card = create();
    int used = 0;
    // One bad card fails the whole list, but the cards parsed before it stay in the array. An
    // empty body never gets here and succeeds with no cards.
    if (!card->parse(begin, int(end - begin), &used) || used <= 0) {
      SAL_LOG_WARN(getLog, "Failed to parse vcard list");
      return false;
    }
    cards.add(card);
    begin += used;
    while (end > begin && isLineEnd(end[-1])) --end;
  }
  SAL_LOG_DEBUG(getLog, "Parsed %d vcards", cards.getSize());
  return true;
}

// ---- writing -------------------------------------------------------------------

void VCard::write(aString& out, bool withImpu) const {
  // The assignment replaces whatever the caller had in out. No line end follows the final
  // END:VCARD.
  out = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  for (PropertyMap::Node* pos = m_properties.getStartPosition(); pos; pos = m_properties.getNext(pos)) {
    if (!withImpu && pos->key == kImpu) continue;
    const SAL::Array<aString>& values = pos->value;
    for (int i = 0; i < values.getSize(); ++i) {
      if (values[i].isEmpty()) continue;
      aString key(pos->key);
      // A leading blank would make the line read back as a continuation of the previous property.
      key.trimLeft(" \t");
      appendOnOneLine(out, key, false);
      out.append(':');
      appendOnOneLine(out, values[i], true);
      out.append("\r\n");
    }
  }
  out.append("END:VCARD");
}

// ---- properties ----------------------------------------------------------------

aString VCard::getProp(const char* key) const {
  // An absent key and an empty first value both come back as an empty text; hasProp tells them
  // apart.
  const PropertyMap::Node* node = m_properties.findNode(key ? key : "");
  if (!node) {
    SAL_LOG_DEBUG(getLog, "'%s' not found", key ? key : "");
    return aString();
  }
  if (node->value.getSize() < 1) {
    SAL_LOG_DEBUG(getLog, "%d out of bounds (%d)", 0, node->value.getSize());
    return aString();
  }
  aString value(node->value[0]);
  value.trimLeft("\r\n");
  return value;
}

bool VCard::hasProp(const char* key) const { return m_properties.findNode(key ? key : "") != nullptr; }

void VCard::setProp(const char* key, const aString& value, bool replace) {
  if (!key) return;
  PropertyMap::Node* node = m_properties.findNode(key);
  // This test also applies when adding: adding the value that is already the only one does
  // nothing. With two or more values stored, an equal one is added again.
  if (node && node->value.getSize() == 1 && node->value[0] == value) {
    SAL_LOG_DEBUG(getLog, "%s - No change", key);
    return;
  }
  SAL::Array<aString>& values = m_properties[aString(key)];
  if (replace) {
    values.removeAll();
    values.add(storedValue(value));
    SAL_LOG_INFO(getLog, "%s - replaced", key);
  } else {
    values.add(storedValue(value));
    SAL_LOG_DEBUG(getLog, "%s - Added, %d total", key, values.getSize());
  }
  m_modified = true;
}

void VCard::addProp(const char* key, const aString& value) { setProp(key, value, false); }

void VCard::replaceProp(const char* key, const aString& value) { setProp(key, value, true); }

void VCard::clearProp(const char* key) {
  if (!key) return;
  // The semicolon limits the prefix match to parameters of this property: "TEL" removes "TEL" and
  // "TEL;TYPE=HOME" but not "TELEX".
  const aString prefix = aString(key) + ";";
  SAL::Array<aString> doomed;
  for (PropertyMap::Node* pos = m_properties.getStartPosition(); pos; pos = m_properties.getNext(pos)) {
    if (pos->key.compareNoCase(key) == 0 || pos->key.startsWithNoCase(prefix.c_str())) doomed.add(pos->key);
  }
  // Keys are gathered first and removed afterwards, so the map is not changed while it is being
  // walked.
  for (int i = 0; i < doomed.getSize(); ++i) {
    m_properties.removeKey(doomed[i]);
    SAL_LOG_INFO(getLog, "%s - removed", key);
  }
}

void VCard::setImpu(const Uri& impu) {
  m_impu = impu;
  SAL::Array<aString>& values = m_properties[aString(kImpu)];
  values.removeAll();
  values.add(impu.getAddress(true));
}

// ---- typed accessors -----------------------------------------------------------

aString VCard::getEmail() const {
  // A key without parameters wins over any pref. Otherwise the lowest pref is taken, and failing
  // that the first address met without one.
  if (hasProp(kEmail)) return getProp(kEmail);
  aString candidate;
  bool chosen = false;
  long best = kBestPrefStart;
  for (PropertyMap::Node* pos = m_properties.getStartPosition(); pos; pos = m_properties.getNext(pos)) {
    if (!pos->key.startsWithNoCase("email;")) continue;
    aString rest(pos->key);
    rest.makeLower();
    // Six is the length of "email;", which leaves "type=home;pref=1" of "email;type=home;pref=1".
    rest = rest.mid(6);
    SAL::ParameterMap params;
    SAL::parseParameters(rest, params, "=", ";", '"', true);
    const SAL::ParameterMap::Node* pref = params.findNode("pref");
    if (pref) {
      const long number = std::strtol(pref->value.c_str(), nullptr, 10);
      // This branch ignores chosen, so a pref replaces an address taken without one. The strict
      // comparison keeps the first of two equal prefs. Text that is not a number counts as 0 and
      // so ranks ahead of 1.
      if (number < best && pos->value.getSize() > 0) {
        candidate = pos->value[0];
        best = number;
        chosen = true;
      }
    } else if (!chosen && pos->value.getSize() > 0) {
      candidate = pos->value[0];
      chosen = true;
    }
  }
  return candidate;
}

bool VCard::getNameParts(aString& given, aString& family) const {
  given.empty();
  family.empty();
  const PropertyMap::Node* node = m_properties.findNode(kName);
  if (!node) return false;
  // The property exists but holds no value: the result is true with both parts empty.
  if (node->value.getSize() < 1) return true;
  SAL::Array<aString> fields;
  SAL::split(node->value[0], ";", fields, '\\');
  SAL::Array<aString> tokens;
  // Field 0 is the family name and field 1 the given name, and only the first comma-separated
  // entry of each is used: "Smith,Jones;Anna" gives "Smith" and "Anna".
  if (fields.getSize() > 0 && SAL::split(fields[0], ",", tokens) > 0) family = tokens[0];
  if (fields.getSize() > 1 && SAL::split(fields[1], ",", tokens) > 0) given = tokens[0];
  return true;
}

// True means that the name property exists; the text can still be empty when both parts are.
// "Anna" and "Smith" give "Anna Smith", and a single part stands alone without a blank.
bool VCard::getDisplayName(aString& out) const {
  out.empty();
  aString given, family;
  if (!getNameParts(given, family)) return false;
  if (!given.isEmpty() && !family.isEmpty())
    out = given + " " + family;
  else
    out = given.isEmpty() ? family : given;
  return true;
}

int VCard::getPropsWithTypes(const char* key, SAL::Array<TypedValue>& out) const {
  out.removeAll();
  if (!key) return 0;
  aString prefix(key);
  prefix.makeLower();
  prefix.append(';');
  int added = 0;
  auto addAll = [&](const SAL::Array<aString>& values, const aString& type) {
    for (int i = 0; i < values.getSize(); ++i) {
      TypedValue entry;
      entry.type = type;
      entry.value = values[i];
      if (out.add(entry) >= 0) ++added;
    }
  };
  for (PropertyMap::Node* pos = m_properties.getStartPosition(); pos; pos = m_properties.getNext(pos)) {
    aString lower(pos->key);
    lower.makeLower();
    if (lower.compareNoCase(key) == 0) {
      addAll(pos->value, aString());
    } else if (lower.startsWith(prefix.c_str())) {
      const aString rest = lower.mid(prefix.getLength());
      // With "=" present the type parameter is looked up, and a key lacking one, such as
      // "TEL;PREF=1", is left out. Without "=" the whole rest is the type: "TEL;HOME" gives
      // "home".
      if (rest.find('=') > 0) {
        SAL::ParameterMap params;
        SAL::parseParameters(rest, params, "=", ";", '"', true);
        const SAL::ParameterMap::Node* type = params.findNode("type");
        if (type) addAll(pos->value, type->value);
      } else {
        addAll(pos->value, rest);
      }
    }
  }
  return added;
}

// The type is appended bare, without "TYPE=", which getPropsWithTypes reads back in lower case as
// the entry's type.
void VCard::addPhoneNumber(const char* type, const aString& number) {
  if (type && *type)
    addProp((aString(kTel) + ";" + type).c_str(), number);
  else
    addProp(kTel, number);
}

aString VCard::getPhoneNumber(int index) const {
  if (index >= 0) {
    for (PropertyMap::Node* pos = m_properties.getStartPosition(); pos; pos = m_properties.getNext(pos)) {
      // The index counts within one key's values, not across keys. With one value under "TEL;HOME"
      // and two under "TEL;WORK", index 1 gives the second work number.
      if (pos->key.startsWithNoCase(kTel) && pos->value.getSize() > index) {
        SAL_LOG_DEBUG(getLog, "%s=%s", pos->key.c_str(), pos->value[index].c_str());
        return pos->value[index];
      }
    }
  }
  SAL_LOG_DEBUG(getLog, "No phone numbers");
  return aString();
}

void VCard::clearPhoneNumber() {
  SAL::Array<aString> doomed;
  for (PropertyMap::Node* pos = m_properties.getStartPosition(); pos; pos = m_properties.getNext(pos))
    if (pos->key.startsWithNoCase(kTel)) doomed.add(pos->key);
  for (int i = 0; i < doomed.getSize(); ++i) m_properties.removeKey(doomed[i]);
  SAL_LOG_DEBUG(getLog, "No phone numbers");
}

// ---- photo ---------------------------------------------------------------------

aString VCard::getPhoto(aString& type) const {
  for (PropertyMap::Node* pos = m_properties.getStartPosition(); pos; pos = m_properties.getNext(pos)) {
    const aString& key = pos->key;
    if (!key.startsWithNoCase(kPhoto)) continue;

    const int enc = key.findNoCase("encoding=");
    if (enc < 0) return aString();
    const int encStart = enc + 9;
    // The encoding has to be followed by another parameter, the order in which setPhoto writes the
    // key.
    const int semi = key.find(';', encStart);
    if (semi < 0 || key.mid(encStart, semi - encStart).compareNoCase("base64") != 0) return aString();

    const int typeAt = key.findNoCase("type=");
    // The type runs to the end of the key. Without "type=" the caller's own type stays, and only
    // an empty one is filled from a bare "JPEG" or "PNG" in the key.
    if (typeAt >= 0) type = key.mid(typeAt + 5);
    if (type.isEmpty()) {
      if (key.findNoCase("JPEG") >= 0)
        type = "jpeg";
      else if (key.findNoCase("PNG") >= 0)
        type = "png";
    }
    if (!isPhotoType(type.c_str())) return aString();
    if (pos->value.getSize() < 1) continue;
    return SAL::Base64::decode(pos->value[0]);
  }
  return aString();
}

void VCard::setPhoto(const void* bytes, int length, const char* type) {
  // The type is part of the key, so a PNG would otherwise be stored beside an earlier JPEG.
  // Because this comes before the type check, an unsupported type just removes the photo.
  clearProp(kPhoto);
  if (!isPhotoType(type)) return;
  aString upper(type);
  upper.makeUpper();
  aString encoded;
  if (bytes && length > 0) SAL::Base64::encode(bytes, length, encoded);
  replaceProp(aString::formatted("PHOTO;ENCODING=BASE64;TYPE=%s", upper.c_str()).c_str(), encoded);
}

void VCard::setPhotoFromFile(const char* path, const char* type) {
  if (!path) return;
  aString photoType(type ? type : "");
  if (photoType.isEmpty()) {
    const char* contentType = Mime::getContentTypeForFile(path);
    const char* slash = contentType ? std::strchr(contentType, '/') : nullptr;
    if (!slash) return;
    // The subtype serves as the photo type: "image/png" gives "png".
    photoType = slash + 1;
  }
  SAL::File file;
  if (!file.open(path, SAL::File::MODE_READ_EXISTING)) return;
  int64_t size = 0;
  if (!file.getSize(size) || size < 0) return;  // size unknown: the photo stays as it is
  // Buffer lengths and read counts are int, so a larger file is cut at the largest int.
  if (size > 2147483647) size = 2147483647;
  aString bytes;
  int total = 0;
  if (size > 0) {
    char* buffer = bytes.getBufferSetLength(int(size));
    if (!buffer) return;
    // A read may return fewer bytes than asked for, so it is repeated. If the file ends early or a
    // read fails, total holds what arrived, and only that much is kept and encoded.
    while (total < int(size)) {
      const int n = file.read(buffer + total, int(size) - total);
      if (n <= 0) break;
      total += n;
    }
    bytes.releaseBuffer(total);
  }
  setPhoto(bytes.c_str(), total, photoType.c_str());
}

}  // namespace SIP
