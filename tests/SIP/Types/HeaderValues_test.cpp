// SIP::HeaderValues (the value list with its first value inline) against the
// array operations it stands in for, and the header table's precomputed
// facts (name hashes, ids found from a name's address).
#include "SIP/Types/HeaderValues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SAL/Containers/Map.h"
#include "SIP/Types/HeaderTable.h"
#include "SIP/Types/SipMessage.h"
#include "support/LogCapture.h"

namespace {

using SAL::aString;
using SIP::HeaderValues;
using testsupport::AssertCapture;

std::vector<std::string> texts(const HeaderValues& values) {
  std::vector<std::string> out;
  for (const aString& v : values) out.emplace_back(v.c_str(), size_t(v.getLength()));
  return out;
}

using Texts = std::vector<std::string>;

TEST(HeaderValuesTest, OneValueInlineThenGrowsAndShrinksBack) {
  HeaderValues v;
  EXPECT_TRUE(v.isEmpty());
  EXPECT_EQ(v.add(aString("a")), 0);
  EXPECT_EQ(texts(v), Texts{"a"});
  for (int i = 1; i < 20; ++i) EXPECT_EQ(v.add(aString::formatted("v%d", i)), i);  // inline to heap, then regrown
  ASSERT_EQ(v.size(), 20);
  EXPECT_EQ(v[0], "a");
  EXPECT_EQ(v[19], "v19");
  v.removeAll();
  EXPECT_EQ(v.size(), 0);
  v.add(aString("b"));
  EXPECT_EQ(texts(v), Texts{"b"});
}

TEST(HeaderValuesTest, OwnValueSurvivesGrowth) {
  HeaderValues v;
  v.add(aString("first"));
  v.add(v[0]);  // the source lives in the inline slot that moves to the heap
  EXPECT_EQ(texts(v), (Texts{"first", "first"}));
  while (v.size() < 30) v.add(v[1]);
  EXPECT_EQ(v[29], "first");
  v.insertAt(0, v[29]);
  EXPECT_EQ(v.size(), 31);
  EXPECT_EQ(v[0], "first");
}

TEST(HeaderValuesTest, InsertRemoveAppendSwapCopy) {
  HeaderValues v;
  EXPECT_EQ(v.insertAt(0, aString("b")), 0);
  EXPECT_EQ(v.insertAt(0, aString("a")), 0);
  EXPECT_EQ(v.insertAt(4, aString("e")), 4);  // beyond the size: empty values fill the gap
  EXPECT_EQ(texts(v), (Texts{"a", "b", "", "", "e"}));
  EXPECT_TRUE(v.removeAt(2, 2));
  EXPECT_EQ(texts(v), (Texts{"a", "b", "e"}));
  EXPECT_TRUE(v.removeAt(0));
  EXPECT_EQ(texts(v), (Texts{"b", "e"}));

  HeaderValues w;
  w.add(aString("x"));
  w.append(v);
  EXPECT_EQ(texts(w), (Texts{"x", "b", "e"}));
  w.swap(v);
  EXPECT_EQ(texts(v), (Texts{"x", "b", "e"}));
  EXPECT_EQ(texts(w), (Texts{"b", "e"}));

  HeaderValues one;
  one.add(aString("only"));
  one.swap(w);  // an inline list and a heap list trade places
  EXPECT_EQ(texts(one), (Texts{"b", "e"}));
  EXPECT_EQ(texts(w), Texts{"only"});

  HeaderValues copy(v);
  EXPECT_TRUE(copy == v);
  copy[0] = "changed";
  EXPECT_EQ(v[0], "x");
  HeaderValues moved(std::move(copy));
  EXPECT_EQ(texts(moved), (Texts{"changed", "b", "e"}));
  EXPECT_TRUE(copy.isEmpty());

  SAL::Array<aString> array = v;
  ASSERT_EQ(array.size(), 3);
  EXPECT_EQ(array[2], "e");
  HeaderValues back(array);
  EXPECT_TRUE(back == v);
}

TEST(HeaderValuesTest, BadIndicesAreReportedAndChangeNothing) {
  HeaderValues v;
  v.add(aString("a"));
  AssertCapture asserts;
  EXPECT_TRUE(v[1].isEmpty());
  EXPECT_TRUE(v[-1].isEmpty());
  EXPECT_EQ(asserts.count("nIndex >= 0 && nIndex<m_nSize"), 2);
  EXPECT_FALSE(v.removeAt(1));
  EXPECT_EQ(asserts.count("(nIndex+nSize)<=m_nSize"), 1);
  EXPECT_EQ(v.insertAt(-1, aString("z")), -1);
  EXPECT_EQ(asserts.count("nIndex >= 0"), 1);
  EXPECT_EQ(texts(v), Texts{"a"});
}

TEST(HeaderTableTest, PrecomputedHashesAndStaticNames) {
  for (int id = 1; id < SIP::HDR_COUNT; ++id) {
    const SIP::HeaderInfo& info = SIP::headerInfo(id);
    SCOPED_TRACE(info.name);
    EXPECT_EQ(SIP::headerNameHash(SIP::HeaderId(id)), SAL::hashKeyNoCase(info.name, info.length));
    EXPECT_EQ(SIP::staticHeaderId(info.name), id);
    EXPECT_EQ(SIP::findHeaderId(info.name, info.length, SAL::hashKeyNoCase(info.name, info.length)), id);
    // A copy of the name is known by its text, not by its address.
    const aString copy(info.name, info.length);
    EXPECT_EQ(SIP::staticHeaderId(copy.c_str()), SIP::HDR_UNKNOWN);
    EXPECT_EQ(SIP::findHeaderId(copy.c_str(), copy.getLength()), id);
    EXPECT_EQ(SIP::staticHeaderId(info.name + 1), SIP::HDR_UNKNOWN);
  }
  EXPECT_EQ(SIP::findHeaderId("X-Custom", 8, SAL::hashKeyNoCase("X-Custom", 8)), SIP::HDR_UNKNOWN);
}

// Headers reached through the map under other spellings keep their rules
// (comma joining, fixed order) once their ids are cached in the entries.
TEST(HeaderTableTest, CachedIdsFollowTheEntriesThroughCopiesAndEdits) {
  const char text[] =
      "SIP/2.0 200 OK\r\n"
      "allow: INVITE, BYE\r\n"
      "VIA: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
      "X-A: 1\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  SIP::MessagePtr m(text, int(sizeof text - 1));
  ASSERT_TRUE(m);
  // The fixed-order headers are written under the table's spelling.
  const char expected[] =
      "SIP/2.0 200 OK\r\n"
      "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
      "Allow: INVITE,BYE\r\n"
      "X-A: 1\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  aString out;
  m->toString(out);
  EXPECT_EQ(std::string(out.c_str()), expected);
  SIP::MessagePtr copy = SIP::MessagePtr::clone(m);
  copy->toString(out);
  EXPECT_EQ(std::string(out.c_str()), expected);
  copy->removeHeader("Allow");
  copy->addHeader("ALLOW", "ACK");
  copy->addHeader("allow", "BYE");
  copy->toString(out);
  EXPECT_NE(std::string(out.c_str()).find("Allow: ACK,BYE\r\n"), std::string::npos);
}

}  // namespace
