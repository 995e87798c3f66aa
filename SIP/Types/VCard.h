#pragma once
// SIP::VCard: one contact card in the vCard text format (2.1 and 3.0 read,
// 3.0 written). A card is a bag of properties, each a key (the whole text
// before the colon, parameters included, e.g. "TEL;TYPE=CELL") with one or
// more text values, plus the contact's IMS public identity ("X-IMPU") as a
// SIP URI. Logs on the channel "sip.types.vcard".
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class SimpleMessage;

class VCard : public virtual RefCounter {
 public:
  // Key -> values in order; keys compared without regard to case.
  typedef SAL::NoCaseMap<SAL::Array<aString>> PropertyMap;

  // One result of getPropsWithTypes.
  struct TypedValue {
    SAL_RELOCATABLE(TypedValue)
   public:
    aString type;
    aString value;
  };

  // Property keys used by the accessors.
  static constexpr const char* kName = "N";
  static constexpr const char* kEmail = "EMAIL";
  static constexpr const char* kTel = "TEL";
  static constexpr const char* kPhoto = "PHOTO";
  static constexpr const char* kImpu = "X-IMPU";

  // A new empty card, or one whose IMPU is set (setImpu).
  static SAL::SmartPtr<VCard> create();
  static SAL::SmartPtr<VCard> create(const Uri& impu);

  VCard();
  ~VCard() override;

  // ---- reading and writing -------------------------------------------------
  // Reads one card from the start of the text. When the END line is reached,
  // *consumed (when given) is the number of bytes up to and including the
  // line end after it. A failed BEGIN/VERSION check leaves the properties as
  // they were; otherwise the card starts again from an empty property set.
  bool parse(const char* text, int length, int* consumed);
  bool parse(const aString& text, int* consumed = nullptr) {
    return parse(text.c_str(), text.getLength(), consumed);
  }
  // Reads every card of the message's wire body into the emptied array. The
  // first card that fails ends the parse (false); the cards before it stay.
  // An empty body gives true and no card.
  static bool parseMultiple(const SimpleMessage& message, SAL::Array<SAL::SmartPtr<VCard>>& cards);
  // "BEGIN:VCARD", "VERSION:3.0", one "key:value" line per non-empty value,
  // "END:VCARD" without a line end. "X-IMPU" is written only withImpu.
  void write(aString& out, bool withImpu) const;

  // ---- properties ----------------------------------------------------------
  // The first value of the key without leading CR/LF; empty when absent.
  aString getProp(const char* key) const;
  bool hasProp(const char* key) const;
  // Appends a value ("\r\n" stored as "\n"); nothing changes when the key
  // holds exactly this one value already.
  void addProp(const char* key, const aString& value);
  // The key's values become exactly this one value.
  void replaceProp(const char* key, const aString& value);
  // Removes the key and every key that begins with the key and ";".
  void clearProp(const char* key);
  bool isModified() const { return m_modified; }
  void clearModified() { m_modified = false; }
  const PropertyMap& getProperties() const { return m_properties; }

  // The IMPU becomes the URI and "X-IMPU" its address (scheme, user, host).
  // The modified flag is not touched.
  void setImpu(const Uri& impu);
  const SipUri& getImpu() const { return m_impu; }

  // ---- typed accessors -----------------------------------------------------
  aString getName() const { return getProp(kName); }
  bool hasName() const { return hasProp(kName); }
  aString getEmailProp() const { return getProp(kEmail); }
  bool hasEmail() const { return hasProp(kEmail); }
  // "EMAIL" when present; else the "EMAIL;..." address with the lowest
  // "pref"; else the first "EMAIL;..." address without one.
  aString getEmail() const;
  // Family and given name from the first two fields of "N"; false without it.
  bool getNameParts(aString& given, aString& family) const;
  // "given family", or whichever of the two is set; false without "N".
  bool getDisplayName(aString& out) const;
  // Every value of the key and of its "key;..." variants with its type
  // (lower-cased); the number of entries.
  int getPropsWithTypes(const char* key, SAL::Array<TypedValue>& out) const;

  // "TEL;<type>" (or "TEL" without a type) gets the number appended.
  void addPhoneNumber(const char* type, const aString& number);
  // The value at that index of the first "TEL..." property that has more
  // than index values; empty when none has.
  aString getPhoneNumber(int index) const;
  // Removes every "TEL..." property.
  void clearPhoneNumber();

  // The decoded Base64 photo of the first "PHOTO..." property (type: gif,
  // jpeg, jpg or png; out receives the type). Empty when there is none or
  // its encoding or type is not supported.
  aString getPhoto(aString& type) const;
  // Replaces any photo; a null or unsupported type leaves the card without.
  void setPhoto(const void* bytes, int length, const char* type);
  // The same from a file (UTF-8 path); without a type it comes from the
  // file's extension. Nothing happens when the file cannot be read.
  void setPhotoFromFile(const char* path, const char* type);

 private:
  VCard(const VCard&) = delete;
  VCard& operator=(const VCard&) = delete;

  void setProp(const char* key, const aString& value, bool replace);

  PropertyMap m_properties;
  bool m_modified = false;
  SipUri m_impu;
};

}  // namespace SIP
