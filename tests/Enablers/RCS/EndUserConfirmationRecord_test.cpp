// The stored confirmation records of the end-user confirmation manager in a
// growing array: the array moves them as raw bytes, so each record's document
// must stay whole (its nodes' parent pointers included) through growth,
// copies and destruction.
#include <gtest/gtest.h>

#include <string>

#include <tinyxml.h>

#include "Enablers/RCS/impl/EndUserConfirmationManagerImpl.h"
#include "SAL/Containers/Array.h"

using RCS::EndUserConfirmationRecord;
using SAL::aString;

namespace {

aString documentText(int i) {
  return aString::formatted(
      "<?xml version=\"1.0\"?><EndUserConfirmationRequest id=\"r%d\" type=\"persistent\">"
      "<Subject xml:lang=\"en\">S%d</Subject><Text>T%d</Text></EndUserConfirmationRequest>",
      i, i, i);
}

EndUserConfirmationRecord makeRecord(int i) {
  EndUserConfirmationRecord record(aString::formatted("r%d", i), documentText(i));
  record.document().Parse(record.text.c_str());
  return record;
}

// Every node below the document points at its own parent, up to this document.
void expectWhole(const EndUserConfirmationRecord& record, int i) {
  const TiXmlDocument& document = record.document();
  ASSERT_FALSE(document.Error()) << i;
  int children = 0;
  for (const TiXmlNode* child = document.FirstChild(); child; child = child->NextSibling()) {
    EXPECT_EQ(&document, child->Parent()) << i;
    EXPECT_EQ(&document, child->GetDocument()) << i;
    ++children;
    for (const TiXmlNode* inner = child->FirstChild(); inner; inner = inner->NextSibling())
      EXPECT_EQ(child, inner->Parent()) << i;
  }
  EXPECT_EQ(2, children) << i;  // the declaration and the root
  const TiXmlElement* root = document.RootElement();
  ASSERT_NE(nullptr, root) << i;
  EXPECT_EQ(std::string(aString::formatted("r%d", i).c_str()), root->Attribute("id"));
  const TiXmlElement* subject = root->FirstChildElement("Subject");
  ASSERT_NE(nullptr, subject) << i;
  EXPECT_EQ(std::string(aString::formatted("S%d", i).c_str()), subject->GetText());
  EXPECT_STREQ(aString::formatted("r%d", i).c_str(), record.id.c_str());
}

TEST(EndUserConfirmationRecordTest, ArrayOfRecordsGrownCopiedAndDestroyed) {
  SAL::Array<EndUserConfirmationRecord> records;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(i, records.add(makeRecord(i)));
    // Each growth may have moved every record: all are still whole.
    for (int j = 0; j <= i; j += 7) expectWhole(records[j], j);
  }
  for (int i = 0; i < 100; ++i) expectWhole(records[i], i);

  // A copy of the array is deep: its documents are its own.
  SAL::Array<EndUserConfirmationRecord> copy;
  copy = records;
  ASSERT_EQ(100, copy.size());
  for (int i = 0; i < 100; ++i) {
    expectWhole(copy[i], i);
    EXPECT_NE(&records[i].document(), &copy[i].document());
    EXPECT_NE(records[i].document().RootElement(), copy[i].document().RootElement());
  }
  // Changing a copy leaves the source alone; destroying the copy too.
  copy[3].document().RootElement()->SetAttribute("id", "changed");
  copy.removeAt(0, 50);
  copy.setSize(0);
  for (int i = 0; i < 100; ++i) expectWhole(records[i], i);

  // Removing from the middle moves the rest down as bytes.
  records.removeAt(10, 5);
  ASSERT_EQ(95, records.size());
  expectWhole(records[10], 15);
  expectWhole(records[94], 99);
  // Growing builds new records with an empty document of their own.
  ASSERT_TRUE(records.setSize(97));
  EXPECT_EQ(nullptr, records[96].document().FirstChild());
  EXPECT_TRUE(records[96].id.isEmpty());
}

TEST(EndUserConfirmationRecordTest, CopyAndAssignment) {
  EndUserConfirmationRecord source = makeRecord(1);
  EndUserConfirmationRecord copy(source);
  expectWhole(copy, 1);
  EXPECT_STREQ(source.text.c_str(), copy.text.c_str());

  EndUserConfirmationRecord other = makeRecord(2);
  other = source;
  expectWhole(other, 1);
  // Assigning a record to itself keeps its document.
  EndUserConfirmationRecord& alias = other;
  other = alias;
  expectWhole(other, 1);
  {
    EndUserConfirmationRecord temporary(source);
  }
  expectWhole(source, 1);
}

}  // namespace
