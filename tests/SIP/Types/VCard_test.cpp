// vCard reading, writing, property operations and typed accessors.
#include "SIP/Types/VCard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"
#include "SIP/Types/SimpleMessage.h"
#include "support/LogCapture.h"

using SIP::VCard;

namespace {

// Uses the length, because notes with a zero byte and decoded photos would otherwise be cut short
// in the comparison.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Collects the lines logged on the card's channel while it is alive.
struct LogCapture : testsupport::LogCapture {
  // Fixes the channel and the debug level, so a test just has to create the object before the
  // calls whose lines it wants to see.
  LogCapture() : testsupport::LogCapture("sip.types.vcard", SAL::LOG_DEBUG) {}
  bool saw(const std::string& text) { return contains(text); }
};

// Returns the values stored under one complete key, in their stored order. Parameters are part of
// the key, so "TEL" does not find "TEL;TYPE=CELL". An unknown key gives an empty list, so check
// for that before taking element 0.
std::vector<std::string> values(const VCard& card, const aString& key) {
  std::vector<std::string> out;
  const VCard::PropertyMap::Node* node = card.getProperties().findNode(key);
  if (node)
    for (int i = 0; i < node->value.getSize(); ++i) out.push_back(str(node->value[i]));
  return out;
}

// Wraps the text in a message because parseMultiple reads the body of one. The list passed in is
// replaced by the result and not extended.
bool parseMany(const std::string& body, SAL::Array<SAL::SmartPtr<VCard>>& cards) {
  SIP::SimpleMessage msg;
  msg.setEncodedBody(aString(body.c_str(), int(body.size())), false, false);
  return VCard::parseMultiple(msg, cards);
}

}  // namespace

TEST(VCardParse, OneCardAndItsConsumedCount) {
  const std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Alice\r\nEND:VCARD\r\n";
  SAL::SmartPtr<VCard> card = VCard::create();
  // Starts at a value that no parse can report, so a count that was not written would be noticed.
  int consumed = -1;
  ASSERT_TRUE(card->parse(aString(text.c_str()), &consumed));
  // The line end after END belongs to the card, so a reader of a list can continue right behind
  // it.
  EXPECT_EQ(consumed, int(text.size()));
  // BEGIN, VERSION and END frame the card and are not stored as properties.
  EXPECT_EQ(card->getProperties().getCount(), 1u);
  EXPECT_EQ(str(card->getProp("FN")), "Alice");
  EXPECT_EQ(str(card->getProp("fn")), "Alice");  // keys without case
  // Filling the card from a text is not a change; the flag is for later edits.
  EXPECT_FALSE(card->isModified());

  // Without a line end after END the count is the whole text; lower-case
  // header lines and 2.1 are accepted; keys are stored upper-cased.
  const std::string lower = "begin:vcard\nversion:2.1\ntel;type=cell:+358401234567\nend:vcard";
  ASSERT_TRUE(card->parse(aString(lower.c_str()), &consumed));
  EXPECT_EQ(consumed, int(lower.size()));
  // The whole key is upper-cased, parameters included, while the value keeps its spelling.
  EXPECT_EQ(values(*card, "TEL;TYPE=CELL"), std::vector<std::string>{"+358401234567"});
  EXPECT_EQ(str(card->getProperties().getStartPosition()->key), "TEL;TYPE=CELL");
}

TEST(VCardParse, RefusedTextsFailCleanly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Some rows differ in small points. "FN:" at the very end of the text is refused, but an empty
  // NOTE with a line end is accepted. One line without a colon spoils the whole card. Blank lines
  // before BEGIN and single CR line ends are tolerated.
  const Case cases[] = {
      {"BEGIN:VCARD\r\nVERSION:4.0\r\nFN:A\r\nEND:VCARD", false},  // unsupported version
      {"VERSION:3.0\r\nBEGIN:VCARD\r\nFN:A\r\nEND:VCARD", false},  // header lines swapped
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\n", false},           // no END
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD", false},          // no property
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nbroken line\r\nEND:VCARD", false},
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:", false},  // empty value at the very end
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:\r\nEND:VCARD", true},
      {"", false},
      {"\r\n\r\n", false},
      {"BEGIN:VCARD", false},
      {"\r\n\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\rEND:VCARD\r", true},  // lone CR line ends
  };
  for (const Case& c : cases) {
    SAL::SmartPtr<VCard> card = VCard::create();
    EXPECT_EQ(card->parse(aString(c.text)), c.ok) << c.text;
  }
  SAL::SmartPtr<VCard> card = VCard::create();
  EXPECT_FALSE(card->parse(nullptr, 0, nullptr));
  // Bytes after the given length are not read.
  const char text[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Alice\r\nEND:VCARD";
  // sizeof counts the terminator, so 46 - 10 = 36 bytes are passed. That ends right before
  // "END:VCARD": the line is there in memory, but reading it would make this parse succeed
  // wrongly.
  EXPECT_FALSE(card->parse(text, int(sizeof text) - 10, nullptr));
  // Embedded zero bytes stay inside their value.
  const std::string nul("BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:a\0b\r\nEND:VCARD", 45);
  ASSERT_TRUE(card->parse(nul.data(), int(nul.size()), nullptr));
  // The expected string needs its length of 3, or it would end at the zero byte.
  EXPECT_EQ(values(*card, "NOTE")[0], std::string("a\0b", 3));
}

TEST(VCardParse, FailedHeaderKeepsOldPropertiesAndErrorsAreLogged) {
  LogCapture log;
  SAL::SmartPtr<VCard> card = VCard::create();
  ASSERT_TRUE(card->parse(aString("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Alice\r\nEND:VCARD")));
  // The version is refused while the header is read, which is before the old properties are given
  // up. A failed update thus leaves the card usable.
  EXPECT_FALSE(card->parse(aString("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Bob\r\nEND:VCARD")));
  EXPECT_TRUE(log.saw("SIP::VCard::parse(): VCard parse error"));
  EXPECT_EQ(str(card->getProp("FN")), "Alice");

  // BEGIN inside the card is refused with a warning and parsing goes on;
  // repeated keys keep their values in order.
  ASSERT_TRUE(card->parse(aString(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nBEGIN:VCARD\r\nTEL:1\r\nversion:9\r\nTEL:2\r\nEND:VCARD")));
  EXPECT_TRUE(log.saw("SIP::VCard::parse(): Invalid key BEGIN"));
  EXPECT_TRUE(log.saw("Invalid key VERSION"));
  // The lower-case "version:9" between the two numbers was skipped as well, without breaking their
  // order.
  EXPECT_EQ(values(*card, "TEL"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(card->hasProp("BEGIN"));
}

TEST(VCardParse, FoldedLinesAndEmptyLines) {
  // Folded lines (RFC 2425) join their property with the leading white space
  // skipped; empty and blank lines inside the card are skipped.
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:2.1\r\n"
      "PHOTO;ENCODING=BASE64;TYPE=PNG:iVBO\r\n"
      "    Rw0K\r\n"
      "\tGgo=\r\n"
      "\r\n"
      "   \r\n"
      "NOTE:one\r\n"
      " two\r\n"
      "END:VCARD\r\n"
      " not part of the card\r\n";
  SAL::SmartPtr<VCard> card = VCard::create();
  int consumed = 0;
  ASSERT_TRUE(card->parse(aString(text.c_str()), &consumed));
  // The three pieces join without any white space, which base64 data needs to be decoded.
  EXPECT_EQ(values(*card, "PHOTO;ENCODING=BASE64;TYPE=PNG")[0], "iVBORw0KGgo=");
  // The leading blank is part of the fold and not of the text, so no space appears between the
  // words.
  EXPECT_EQ(values(*card, "NOTE")[0], "onetwo");
  // The line after END starts with a blank but is not taken as a continuation; the count stops
  // behind the line end of END.
  EXPECT_EQ(text.substr(size_t(consumed)), " not part of the card\r\n");
  aString type;
  // The decoded bytes are the eight-byte PNG signature, which contains line ends itself.
  EXPECT_EQ(str(card->getPhoto(type)), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(str(type), "PNG");
}

TEST(VCardParse, ImpuFromTheCard) {
  SAL::SmartPtr<VCard> card = VCard::create();
  ASSERT_TRUE(card->parse(aString("BEGIN:VCARD\r\nVERSION:3.0\r\nX-IMPU:sip:alice@example.com\r\nEND:VCARD")));
  EXPECT_EQ(str(card->getImpu().getUser()), "alice");
  EXPECT_EQ(str(card->getImpu().getHost()), "example.com");
  // The next parse starts without the old IMPU.
  ASSERT_TRUE(card->parse(aString("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\nEND:VCARD")));
  // An IMPU left over from the previous card would attach the wrong identity to this one.
  EXPECT_TRUE(card->getImpu().getUser().isEmpty());
  EXPECT_EQ(str(card->getImpu().getScheme()), "sip");
}

TEST(VCardParseMultiple, ListsOfCards) {
  SAL::Array<SAL::SmartPtr<VCard>> cards;
  ASSERT_TRUE(parseMany(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n\r\n"
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:B\r\nEND:VCARD\r\n",
      cards));
  // The empty line between the cards does not end the list.
  ASSERT_EQ(cards.getSize(), 2);
  EXPECT_EQ(str(cards[0]->getProp("FN")), "A");
  EXPECT_EQ(str(cards[1]->getProp("FN")), "B");

  // An empty body is a valid list without cards, and the two cards of the previous call are gone.
  EXPECT_TRUE(parseMany("", cards));
  EXPECT_EQ(cards.getSize(), 0);

  // The first bad card ends the list; the cards before it stay.
  LogCapture log;
  EXPECT_FALSE(parseMany(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:B\r\nEND:VCARD\r\n",
      cards));
  // The card before the failure is kept although the call returned false, so the result has to be
  // read together with the list.
  EXPECT_EQ(cards.getSize(), 1);
  EXPECT_TRUE(log.saw("Failed to parse vcard list"));

  // Many cards in one body are read in one pass.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL:" + std::to_string(i) + "\r\nEND:VCARD\r\n";
  ASSERT_TRUE(parseMany(big, cards));
  ASSERT_EQ(cards.getSize(), 2000);
  // The last card has its own number, which shows that the position was carried correctly across
  // 2000 cards.
  EXPECT_EQ(str(cards[1999]->getPhoneNumber(0)), "1999");
}

TEST(VCardWrite, HeaderPropertiesAndImpu) {
  SAL::SmartPtr<VCard> card = VCard::create(SIP::SipUri("sip:+358401@ims.example.com;user=phone"));
  // Giving the card its IMPU at creation does not count as a change.
  EXPECT_FALSE(card->isModified());
  // The property shows the address alone; the parameter user=phone is left out.
  EXPECT_EQ(str(card->getProp("X-IMPU")), "sip:+358401@ims.example.com");
  card->addProp("FN", "Alice");
  card->addProp("NOTE", "");  // empty values are not written
  EXPECT_TRUE(card->isModified());

  aString out;
  // With false the IMPU is left out of the text; the call with true further down includes it.
  card->write(out, false);
  const std::string text = str(out);
  // Searching backwards from position 0 can match at the start only, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("BEGIN:VCARD\r\nVERSION:3.0\r\n", 0), 0u);
  EXPECT_NE(text.find("\r\nFN:Alice\r\n"), std::string::npos);
  EXPECT_EQ(text.find("X-IMPU"), std::string::npos);
  EXPECT_EQ(text.find("NOTE"), std::string::npos);
  // The last 11 characters are a line end (2) and "END:VCARD" (9); nothing follows END.
  EXPECT_EQ(text.substr(text.size() - 11), "\r\nEND:VCARD");

  card->write(out, true);
  EXPECT_NE(str(out).find("\r\nX-IMPU:sip:+358401@ims.example.com\r\n"), std::string::npos);

  // What is written reads back to the same properties.
  SAL::SmartPtr<VCard> back = VCard::create();
  ASSERT_TRUE(back->parse(out));
  EXPECT_EQ(str(back->getProp("FN")), "Alice");
  EXPECT_EQ(str(back->getImpu().getUser()), "+358401");
}

TEST(VCardWrite, RoundTripOfAParsedCard) {
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe\\;Jr;John;;;\r\nTEL;TYPE=CELL:+1\r\nTEL;TYPE=CELL:+2\r\n"
      "EMAIL;PREF=1:j@example.com\r\nNOTE:a\\nb\\, c\r\nEND:VCARD";
  SAL::SmartPtr<VCard> card = VCard::create();
  ASSERT_TRUE(card->parse(aString(text.c_str())));
  aString out;
  card->write(out, true);
  SAL::SmartPtr<VCard> again = VCard::create();
  ASSERT_TRUE(again->parse(out));
  // Equal counts come first, since the loop below starts from the original card and would not
  // notice an extra property in the other one.
  ASSERT_EQ(again->getProperties().getCount(), card->getProperties().getCount());
  for (auto* pos = card->getProperties().getStartPosition(); pos; pos = card->getProperties().getNext(pos))
    EXPECT_EQ(values(*again, pos->key), values(*card, pos->key)) << str(pos->key);
  // Backslash sequences are kept as they are.
  EXPECT_EQ(str(again->getProp("NOTE")), "a\\nb\\, c");
}

TEST(VCardWrite, LineBreaksFromCallersCannotAddLines) {
  SAL::SmartPtr<VCard> card = VCard::create();
  // Written as it is, this note would end the card at its third line.
  card->addProp("NOTE", "line one\r\nline two\nEND:VCARD");
  // The line break sits in the type this time, so keys need the same care as values.
  card->addPhoneNumber("WORK\r\nX-IMPU:sip:evil@example.com", "+1");
  aString out;
  card->write(out, false);
  const std::string text = str(out);
  // Each line break, CR LF as well as LF, becomes the two characters "\n", which keeps the note on
  // one line.
  EXPECT_NE(text.find("NOTE:line one\\nline two\\nEND:VCARD\r\n"), std::string::npos);
  EXPECT_EQ(text.find("\r\nX-IMPU"), std::string::npos);
  SAL::SmartPtr<VCard> back = VCard::create();
  int consumed = 0;
  ASSERT_TRUE(back->parse(out, &consumed));
  // The parse ran to the end of the output, so the END inside the note was not taken for the end
  // of the card.
  EXPECT_EQ(consumed, out.getLength());
  EXPECT_EQ(back->getProperties().getCount(), 2u);
  EXPECT_TRUE(back->getImpu().getUser().isEmpty());
}

TEST(VCardProps, AddReplaceClear) {
  LogCapture log;
  SAL::SmartPtr<VCard> card = VCard::create();
  card->addProp("TEL", "1");
  card->addProp("TEL", "1");
  // The same value under the same key is not stored twice, and the log says so.
  EXPECT_EQ(values(*card, "TEL").size(), 1u);
  EXPECT_TRUE(log.saw("SIP::VCard::addProp(): TEL - No change") || log.saw("TEL - No change"));
  card->addProp("TEL", "2");
  EXPECT_EQ(values(*card, "TEL"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(log.saw("TEL - Added, 2 total"));

  // Clears the flag so that the next check sees the effect of replaceProp alone.
  card->clearModified();
  card->replaceProp("TEL", "3");
  EXPECT_EQ(values(*card, "TEL"), std::vector<std::string>{"3"});
  EXPECT_TRUE(card->isModified());
  card->clearModified();
  card->replaceProp("TEL", "3");
  // Replacing a value with itself changes nothing, so the card does not ask to be saved again.
  EXPECT_FALSE(card->isModified());

  card->addProp("NOTE", "a\r\nb");
  // CR LF is stored as a single LF.
  EXPECT_EQ(values(*card, "NOTE")[0], "a\nb");
  card->replaceProp("LABEL", "\r\n\nStreet");
  // Line breaks at the start of the value are dropped altogether.
  EXPECT_EQ(str(card->getProp("LABEL")), "Street");

  card->addProp("PHOTO", "x");
  card->addProp("PHOTO;TYPE=PNG", "y");
  card->addProp("PHOTOGRAPHER", "z");
  // Matches the property name without case and with any parameters behind it, but not as a mere
  // prefix: PHOTOGRAPHER has to survive.
  card->clearProp("photo");
  EXPECT_FALSE(card->hasProp("PHOTO"));
  EXPECT_FALSE(card->hasProp("PHOTO;TYPE=PNG"));
  EXPECT_TRUE(card->hasProp("PHOTOGRAPHER"));
  EXPECT_TRUE(log.saw("photo - removed"));

  EXPECT_TRUE(card->getProp("MISSING").isEmpty());
  EXPECT_TRUE(log.saw("'MISSING' not found"));
}

TEST(VCardAccessors, EmailPreference) {
  SAL::SmartPtr<VCard> card = VCard::create();
  EXPECT_TRUE(card->getEmail().isEmpty());
  card->addProp("EMAIL;TYPE=HOME", "nopref@example.com");
  // An address without a preference serves as long as there is nothing better.
  EXPECT_EQ(str(card->getEmail()), "nopref@example.com");
  card->addProp("EMAIL;PREF=2", "a");
  card->addProp("EMAIL;PREF=1", "b");
  // PREF=1 ranks before PREF=2, although it was added later.
  EXPECT_EQ(str(card->getEmail()), "b");
  card->addProp("EMAIL", "c");
  // A plain EMAIL key beats even PREF=1.
  EXPECT_EQ(str(card->getEmail()), "c");
  EXPECT_EQ(str(card->getEmailProp()), "c");
  EXPECT_TRUE(card->hasEmail());
}

TEST(VCardAccessors, NamesAndDisplayName) {
  struct Case {
    const char* n;
    const char* given;
    const char* family;
    const char* display;
  };
  // The N value lists the family name first and the given name second. An escaped semicolon
  // belongs to the name, and of several given names the first is used: "Doe\;Smith;John,Johnny"
  // gives John and "Doe;Smith". If one part is empty, the display name has no stray blank.
  const Case cases[] = {
      {"Doe;John;;;", "John", "Doe", "John Doe"},
      {"Doe", "", "Doe", "Doe"},
      {";John", "John", "", "John"},
      {"Doe\\;Smith;John,Johnny", "John", "Doe;Smith", "John Doe;Smith"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SAL::SmartPtr<VCard> card = VCard::create();
    card->addProp("N", c.n);
    aString given, family, display;
    // True means that an N property exists, even if both names come out empty, as in the last row.
    EXPECT_TRUE(card->getNameParts(given, family)) << c.n;
    EXPECT_EQ(str(given), c.given) << c.n;
    EXPECT_EQ(str(family), c.family) << c.n;
    EXPECT_TRUE(card->getDisplayName(display));
    EXPECT_EQ(str(display), c.display) << c.n;
  }
  SAL::SmartPtr<VCard> none = VCard::create();
  aString a, b;
  // Without an N property the answer is false, which tells this apart from an empty name.
  EXPECT_FALSE(none->getNameParts(a, b));
  EXPECT_FALSE(none->getDisplayName(a));
  EXPECT_FALSE(none->hasName());
}

TEST(VCardAccessors, TypedValuesAndPhoneNumbers) {
  SAL::SmartPtr<VCard> card = VCard::create();
  // A null type gives a TEL property without parameters, listed below with an empty type.
  card->addPhoneNumber(nullptr, "100");
  card->addPhoneNumber("WORK", "200");
  card->addPhoneNumber("WORK", "201");
  // An argument that already contains "TYPE=" is not prefixed again.
  card->addPhoneNumber("TYPE=CELL", "300");
  card->addPhoneNumber("X-FOO=1", "400");  // parameters without a type
  SAL::Array<VCard::TypedValue> typed;
  // Five numbers were added but four are returned: the one with parameters and no type is left
  // out.
  EXPECT_EQ(card->getPropsWithTypes("tel", typed), 4);
  std::vector<std::string> seen;
  for (int i = 0; i < typed.getSize(); ++i) seen.push_back(str(typed[i].type) + "=" + str(typed[i].value));
  // The map decides the order of the properties, so the list is sorted before it is compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"=100", "cell=300", "work=200", "work=201"}));

  // Index 1: the first property in map order with two or more values.
  EXPECT_EQ(str(card->getPhoneNumber(1)), "201");
  EXPECT_TRUE(card->getPhoneNumber(5).isEmpty());
  EXPECT_TRUE(card->getPhoneNumber(-1).isEmpty());
  card->clearPhoneNumber();
  EXPECT_TRUE(card->getPhoneNumber(0).isEmpty());
  // Clearing removes the numbers under each TEL key, including the one without a type.
  EXPECT_EQ(card->getProperties().getCount(), 0u);
}

TEST(VCardPhoto, SetGetAndRefusedTypes) {
  // Contains a zero byte in the middle, which would expose any code that treats the photo as a C
  // string.
  const unsigned char bytes[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F'};
  SAL::SmartPtr<VCard> card = VCard::create();
  card->setPhoto(bytes, int(sizeof bytes), "jpeg");
  EXPECT_TRUE(card->hasProp("PHOTO;ENCODING=BASE64;TYPE=JPEG"));
  aString type;
  const aString photo = card->getPhoto(type);
  EXPECT_EQ(str(photo), std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  EXPECT_EQ(str(type), "JPEG");

  card->setPhoto(bytes, int(sizeof bytes), "bmp");
  // A refused type also takes away the photo stored before, so the card does not keep an outdated
  // picture.
  EXPECT_EQ(card->getProperties().getCount(), 0u);
  card->setPhoto(bytes, int(sizeof bytes), nullptr);
  EXPECT_EQ(card->getProperties().getCount(), 0u);

  struct Case {
    const char* key;
    const char* value;
    bool found;
    const char* type;
  };
  // Finding a photo depends on the exact form of the key: the encoding has to come first and be
  // followed by a semicolon and a supported type.
  const Case cases[] = {
      {"PHOTO;ENCODING=BASE64;JPEG", "AAEC", true, "jpeg"},   // 2.1 style: type from the key
      {"PHOTO;ENCODING=b;TYPE=PNG", "AAEC", false, ""},       // unsupported encoding
      {"PHOTO;TYPE=PNG;ENCODING=BASE64", "AAEC", false, ""},  // no ";" after the encoding
      {"PHOTO;ENCODING=BASE64;TYPE=TIFF", "AAEC", false, ""},
      {"PHOTO;VALUE=URI", "http://x", false, ""},
  };
  for (const Case& c : cases) {
    SAL::SmartPtr<VCard> other = VCard::create();
    other->addProp(c.key, c.value);
    aString t;
    const aString got = other->getPhoto(t);
    EXPECT_EQ(!got.isEmpty(), c.found) << c.key;
    if (c.found) {
      // "AAEC" decodes to the bytes 0, 1 and 2. The explicit length is needed because the first of
      // them is zero.
      EXPECT_EQ(str(got), std::string("\0\1\2", 3));
      EXPECT_EQ(str(t), c.type);
    }
  }
}

TEST(VCardPhoto, FromFile) {
  // A writable array, because mkstemps replaces the X characters in place; the 4 below is the
  // length of ".png".
  char path[] = "/tmp/vcard_photo_XXXXXX.png";
  const int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  const char png[] = "\x89PNG\r\n\x1a\n-data";
  ASSERT_EQ(::write(fd, png, sizeof png - 1), ssize_t(sizeof png - 1));
  ::close(fd);

  SAL::SmartPtr<VCard> card = VCard::create();
  card->setPhotoFromFile(path, nullptr);  // type from the extension
  aString type;
  // The comparison leaves out the terminator, as the write above does.
  EXPECT_EQ(str(card->getPhoto(type)), std::string(png, sizeof png - 1));
  EXPECT_EQ(str(type), "PNG");

  card->setPhotoFromFile("/nonexistent/dir/none.png", nullptr);  // unreadable: unchanged
  // A file that cannot be read leaves the old photo in place, unlike a refused type.
  EXPECT_FALSE(card->getPhoto(type).isEmpty());
  card->setPhotoFromFile(path, "gif");
  // A type given by the caller wins over the extension of the file.
  EXPECT_TRUE(card->hasProp("PHOTO;ENCODING=BASE64;TYPE=GIF"));
  std::remove(path);
}

// Mutated cards (deterministic): whatever parses writes a card that parses
// back to the same non-empty values; nothing crashes or leaks.
TEST(VCardHostile, MutatedCardsRoundTripOrFailCleanly) {
  // Holds a folded line, an IMPU and a photo, so that the edits reach each of these readers.
  const std::string seed =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;John\r\nTEL;TYPE=CELL:+1\r\n folded\r\n"
      "EMAIL;PREF=1:j@x\r\nX-IMPU:sip:a@b\r\nPHOTO;ENCODING=BASE64;TYPE=PNG:AAEC\r\nEND:VCARD\r\n";
  // A plain array and not a string, so sizeof counts exactly the listed characters, the zero byte
  // among them.
  const char alphabet[] = {':', ';', '\r', '\n', ' ', '\t', '=', '\\', '"', 'A', '\0', '\xff', ','};
  uint32_t state = 12345;
  auto next = [&state]() {
    // The low bits of such a generator repeat after few steps, so the lambda hands out the upper
    // ones.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    const int edits = 1 + int(next() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, which is allowed for an insertion at the end; erasing
      // and overwriting check for it.
      const size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0: text.insert(at, 1, alphabet[next() % sizeof alphabet]); break;
        case 1: if (at < text.size()) text.erase(at, 1 + next() % 8); break;
        default: if (at < text.size()) text[at] = alphabet[next() % sizeof alphabet]; break;
      }
    }
    SAL::SmartPtr<VCard> card = VCard::create();
    if (!card->parse(text.data(), int(text.size()), nullptr)) continue;
    ++parsed;
    aString out;
    card->write(out, true);
    SAL::SmartPtr<VCard> back = VCard::create();
    // Empty values are not written, so a card that has nothing else is written without a property,
    // and such a text is refused. The second parse must therefore succeed exactly when one value
    // is not empty.
    const bool anyValue = [&]() {
      for (auto* pos = card->getProperties().getStartPosition(); pos; pos = card->getProperties().getNext(pos))
        for (int i = 0; i < pos->value.getSize(); ++i)
          if (!pos->value[i].isEmpty()) return true;
      return false;
    }();
    ASSERT_EQ(back->parse(out), anyValue) << text;
    for (auto* pos = card->getProperties().getStartPosition(); pos; pos = card->getProperties().getNext(pos)) {
      // The empty values are filtered out here for the same reason, and a key with nothing left is
      // not looked up.
      std::vector<std::string> expected;
      for (int i = 0; i < pos->value.getSize(); ++i)
        if (!pos->value[i].isEmpty()) expected.push_back(str(pos->value[i]));
      if (!expected.empty()) {
        EXPECT_EQ(values(*back, pos->key), expected) << text;
      }
    }
  }
  // Makes sure that enough mutated cards were accepted for the round trip to be tested at all.
  EXPECT_GT(parsed, 100);
}
