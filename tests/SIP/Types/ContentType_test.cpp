/*
 * Checks the parsing of content type and disposition values, the splitting and joining of
 * blank-separated type lists, and the gzip coding of message bodies. The value tests build an
 * object from header text and compare its getters; the message tests set headers on a
 * SimpleMessage and read the answers it derives from them. The compression tests pass bodies
 * through the gzip program by way of files, or through zlib directly, so the class is measured
 * against a separate implementation. They need a gzip that can be run. Every test builds its own
 * objects, so their order does not matter.
 */
#include "SIP/Types/ContentType.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "SIP/Types/ContentDisposition.h"
#include "SIP/Types/ContentTypeList.h"
#include "SIP/Types/SimpleMessage.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using SIP::ContentDisposition;
using SIP::ContentType;
using SIP::SimpleMessage;

namespace {

// The explicit length keeps bytes after an embedded NUL, which compressed bodies are likely to
// contain.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Runs gzip (no shell) with its standard input and output redirected to files.
int runGzip(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
  // The program name goes first and the caller's options follow it. Callers take a result of 0 as
  // success.
  std::vector<std::string> argv = {"gzip"};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Redirect redirect;
  redirect.input = in;
  redirect.outputFile = out;
  return testsupport::runProgram(argv, nullptr, redirect);
}

using testsupport::readFile;
using testsupport::writeFile;

std::string sampleText() {
  std::string text;
  // Each record is 35 bytes plus the digits of its counter, 15090 bytes in all. The repetition
  // makes the text shrink well under gzip.
  for (int i = 0; i < 400; ++i) text += "v=0\r\no=- " + std::to_string(i) + " 1 IN IP4 192.0.2.1\r\ns=-\r\n";
  return text;
}

}  // namespace

TEST(ContentType, ParsesTypeCharsetAndKnownIndex) {
  ContentType plain("text/plain;charset=UTF-8");
  EXPECT_EQ(str(plain.getType()), "text/plain");
  EXPECT_EQ(str(plain.getCharset()), "UTF-8");
  // knownType is an index into the table of known types, where 0 is text/plain; -1 means that the
  // type is not in it.
  EXPECT_EQ(plain.knownType, 0);
  EXPECT_EQ(str(plain.getMainType()), "text");
  EXPECT_EQ(str(plain.getSubType()), "plain");
  EXPECT_TRUE(plain.isType("TEXT/PLAIN"));
  EXPECT_TRUE(plain.isNotType("text/html"));

  EXPECT_EQ(ContentType("TEXT/PLAIN").knownType, 0);
  // A blank before ";" stays in the type.
  ContentType spaced("text/plain ;charset=x");
  EXPECT_EQ(str(spaced.getType()), "text/plain ");
  // With the blank kept, the type no longer equals the table's entry, so the lookup fails although
  // the charset is still found.
  EXPECT_EQ(spaced.knownType, -1);
  EXPECT_EQ(str(spaced.getCharset()), "x");

  // An integer selects the table entry: 11 fills in both text and type. 13 still works, while 14
  // gives an empty object and no name.
  ContentType multi(11);
  EXPECT_EQ(str(multi.getText()), "multipart/mixed");
  EXPECT_EQ(str(multi.getType()), "multipart/mixed");
  EXPECT_EQ(multi.knownType, 11);
  EXPECT_EQ(ContentType(13).knownType, 13);
  EXPECT_TRUE(ContentType(14).isEmpty());
  EXPECT_EQ(ContentType::getKnownTypeName(14), nullptr);
  EXPECT_EQ(ContentType::getKnownTypeName(-1), nullptr);
  EXPECT_STREQ(ContentType::getKnownTypeName(9), "message/imdn+xml");

  ContentType related("multipart/related;type=\"application/smil\"; boundary=\"abc\";flag");
  EXPECT_EQ(related.knownType, 12);
  // Parameter names match without regard to case, and the quotes around a value are removed.
  EXPECT_EQ(str(related.getParameter("TYPE")), "application/smil");
  EXPECT_EQ(str(related.getParameter("boundary")), "abc");
  // A parameter without a value and a missing one both give empty text, so this getter cannot tell
  // them apart.
  EXPECT_EQ(str(related.getParameter("flag")), "");
  EXPECT_EQ(str(related.getParameter("absent")), "");

  // Parsing again forgets the earlier type.
  related.setText("application/x-unknown");
  EXPECT_EQ(related.knownType, -1);
  EXPECT_EQ(str(related.getParameter("boundary")), "");
  EXPECT_TRUE(ContentType().isEmpty());
  EXPECT_EQ(ContentType().knownType, -1);
  // Without a slash there is no main type; the word is not taken as one.
  EXPECT_EQ(str(ContentType("image").getMainType()), "");
}

TEST(ContentDisposition, ParsesTypeAndParameters) {
  ContentDisposition d("attachment; filename=\"photo.jpg\"; size=1234; creation-date=\"Wed, 12 Feb 1997\"");
  EXPECT_EQ(d.getNotInline(), 1);
  EXPECT_EQ(str(d.getDispositionType()), "attachment");
  EXPECT_EQ(str(d.getFileName()), "photo.jpg");
  EXPECT_EQ(d.getSize(), 1234);
  EXPECT_EQ(str(d.getCreationDate()), "Wed, 12 Feb 1997");
  // The disposition type is itself kept among the parameters.
  EXPECT_TRUE(d.getParameters().contains("attachment"));

  // Upper case and an empty value both count as inline. Any other word, such as "render" below,
  // counts as not inline.
  EXPECT_EQ(ContentDisposition("INLINE").getNotInline(), 0);
  EXPECT_EQ(ContentDisposition("").getNotInline(), 0);
  EXPECT_EQ(ContentDisposition("render;handling=optional").getNotInline(), 1);

  // Sizes outside the 32-bit range stop at its limits, so 99999999999 becomes 2147483647. Leading
  // blanks are skipped, reading ends at the first character that is no digit ("12x" gives 12), and
  // a missing or unreadable number gives 0.
  struct Size {
    const char* text;
    int64_t size;
  } sizes[] = {{"a;size=99999999999", 2147483647},
               {"a;size=-99999999999", -2147483647 - 1},
               {"a;size= 12x", 12},
               {"a;size=junk", 0},
               {"a", 0}};
  for (const Size& s : sizes) EXPECT_EQ(ContentDisposition(s.text).getSize(), s.size) << s.text;
}

TEST(ContentDisposition, FileNamesAreReducedToPlainNames) {
  // What follows the last slash or backslash is the name, so "dir/" gives nothing, and a bare ".."
  // is dropped as well. The tab is removed from within the name. Four backslashes in these
  // literals are two in the header.
  struct Case {
    const char* header;
    const char* name;
  } cases[] = {
      {"attachment;filename=\"../../etc/passwd\"", "passwd"},
      {"attachment;filename=\"C:\\\\Users\\\\x\\\\evil.exe\"", "evil.exe"},
      {"attachment;filename=\"/abs/path/a.txt\"", "a.txt"},
      {"attachment;filename=\"..\"", ""},
      {"attachment;filename=\"dir/\"", ""},
      {"attachment;filename=\"a\tb.txt\"", "ab.txt"},
      {"attachment;filename=plain.png", "plain.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(ContentDisposition(c.header).getFileName()), c.name) << c.header;
}

TEST(ContentType, MessageContentMembers) {
  SimpleMessage m;
  EXPECT_TRUE(m.getContentType().isEmpty());
  EXPECT_FALSE(m.isSdp());
  m.setHeader("Content-Type", "Application/SDP");
  EXPECT_TRUE(m.isSdp());
  EXPECT_EQ(m.getContentType().knownType, 10);

  m.setHeader("Content-Type", "image/jpeg;name=\"../x/a.jpg\"");
  // The name parameter of Content-Type goes through the same reduction, which drops "../x/".
  EXPECT_EQ(str(m.getFileName()), "a.jpg");
  m.setHeader("Content-Disposition", "attachment;filename=\"b.jpg\"");
  EXPECT_EQ(str(m.getFileName()), "a.jpg");  // they differ: the Content-Type's wins
  m.setHeader("Content-Type", "image/jpeg");
  // With no name in the Content-Type, the Content-Disposition's is used. The getters must follow
  // each header change, since the same message is reused throughout.
  EXPECT_EQ(str(m.getFileName()), "b.jpg");
  m.setHeader("Content-Disposition", "attachment;filename=\"..\\\\..\\\\c.jpg\"");
  EXPECT_EQ(str(m.getFileName()), "c.jpg");
  EXPECT_EQ(m.getContentDisposition().getNotInline(), 1);
}

TEST(ContentTypeList, SplitsAtBlanksAndJoins) {
  SAL::List<ContentType> list;
  // A length of -1 means text that ends at its NUL. The result is the number of entries.
  EXPECT_EQ(SAL::parseContentTypeList("text/plain message/cpim application/im-iscomposing+xml", -1, list), 3);
  std::vector<std::string> types;
  std::vector<int> known;
  // getNext returns the current entry and moves pos on; pos turns null after the last one.
  for (auto pos = list.getHeadPosition(); pos;) {
    const ContentType& t = list.getNext(pos);
    types.push_back(str(t.getType()));
    known.push_back(t.knownType);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"text/plain", "message/cpim", "application/im-iscomposing+xml"}));
  EXPECT_EQ(known, (std::vector<int>{0, 3, 4}));
  aString joined;
  EXPECT_EQ(SAL::joinContentTypeList(list, joined), 3);
  EXPECT_EQ(str(joined), "text/plain message/cpim application/im-iscomposing+xml");

  // Two blanks in a row or a leading blank stand for an empty entry.
  EXPECT_EQ(SAL::parseContentTypeList(aString(" a/b  c/d;x=1 "), list), 4);
  // The leading blank and the second of the two middle blanks each yield an empty entry, while the
  // trailing blank yields none. The four entries replace the three from before.
  types.clear();
  for (auto pos = list.getHeadPosition(); pos;) types.push_back(str(list.getNext(pos).getText()));
  EXPECT_EQ(types, (std::vector<std::string>{"", "a/b", "", "c/d;x=1"}));
  SAL::joinContentTypeList(list, joined);
  // The trailing blank had no entry, so joining does not bring it back.
  EXPECT_EQ(str(joined), " a/b  c/d;x=1");

  EXPECT_EQ(SAL::parseContentTypeList("", -1, list), 0);
  EXPECT_EQ(SAL::parseContentTypeList(nullptr, -1, list), 0);
  // Parsing empty or null text also emptied the list, and joining an empty list clears the text
  // left from before.
  EXPECT_EQ(SAL::joinContentTypeList(list, joined), 0);
  EXPECT_TRUE(joined.isEmpty());
}

TEST(Gzip, CompressedBodiesAreRestoredByGzip) {
  testsupport::TempDir dir("rcse-gzip");
  const std::string text = sampleText();
  SimpleMessage m;
  m.setStartLine("MESSAGE sip:a SIP/2.0");
  m.setBody(text.data(), int(text.size()), true);
  ASSERT_TRUE(m.compressGzip());
  EXPECT_EQ(str(m.getHeader("Content-Encoding")), "gzip");
  EXPECT_LT(m.getWireBody().getLength(), int(text.size()));
  // Content-Length counts the compressed bytes, not the original text.
  EXPECT_EQ(str(m.getHeader("Content-Length")), std::to_string(m.getWireBody().getLength()));

  writeFile(dir.file("in"), str(m.getWireBody()));
  ASSERT_EQ(runGzip({"-dc"}, dir.file("in"), dir.file("out")), 0);
  EXPECT_EQ(readFile(dir.file("out")), text);

  // And back.
  ASSERT_TRUE(m.decompressGzip());
  EXPECT_EQ(str(m.getDecodedBody()), text);
  EXPECT_FALSE(m.hasHeader("Content-Encoding"));
  EXPECT_EQ(str(m.getHeader("Content-Length")), std::to_string(text.size()));
}

TEST(Gzip, InflatesWhatGzipWrote) {
  testsupport::TempDir dir("rcse-gzip");
  std::string text = sampleText();
  while (text.size() < 100000) text += text;  // several inflation chunks
  // Three doublings have taken the 15090 bytes to 120720.
  writeFile(dir.file("in"), text);
  ASSERT_EQ(runGzip({"-c"}, dir.file("in"), dir.file("out")), 0);
  const std::string gz = readFile(dir.file("out"));

  SimpleMessage m;
  m.setHeader("Content-Encoding", "gzip");
  m.addHeader("Content-Encoding", "other");
  m.setEncodedBody(gz.data(), int(gz.size()), true, true);
  ASSERT_TRUE(m.decompressGzip());
  EXPECT_EQ(str(m.getWireBody()), text);
  EXPECT_EQ(m.getHeaderCount("Content-Encoding"), 1);  // only the first value goes
  EXPECT_EQ(str(m.getHeader("Content-Encoding")), "other");
  EXPECT_EQ(str(m.getHeader("Content-Length")), std::to_string(text.size()));

  // Under a base64 transfer encoding the length is that of the base64 form.
  SimpleMessage b;
  b.setHeader("Content-Transfer-Encoding", "base64");
  b.setEncodedBody(gz.data(), int(gz.size()), false, false);
  ASSERT_TRUE(b.decompressGzip());
  EXPECT_EQ(str(b.getDecodedBody()), text);
  // Every started group of 3 bytes becomes 4 characters: (120720 + 2) / 3 * 4 is 160960.
  EXPECT_EQ(str(b.getHeader("Content-Length")), std::to_string((text.size() + 2) / 3 * 4));

  // A stream cut before its trailer keeps what was inflated.
  SimpleMessage cut;
  // The last 8 bytes of a gzip stream hold its checksum and its length.
  cut.setEncodedBody(gz.data(), int(gz.size()) - 8, false, false);
  ASSERT_TRUE(cut.decompressGzip());
  // Comparing with a prefix leaves open how much was recovered. An empty result would pass here,
  // so the next check rules it out.
  EXPECT_EQ(str(cut.getWireBody()), text.substr(0, size_t(cut.getWireBody().getLength())));
  EXPECT_GT(cut.getWireBody().getLength(), 0);
}

TEST(Gzip, FailuresLeaveTheMessageAsItWas) {
  // A body too small to shrink.
  SimpleMessage small;
  small.setBody("abc", 3, true);
  // The gzip header and trailer alone take 18 bytes, more than the 3 of the body.
  EXPECT_FALSE(small.compressGzip());
  EXPECT_EQ(str(small.getWireBody()), "abc");
  EXPECT_FALSE(small.hasHeader("Content-Encoding"));
  EXPECT_EQ(str(small.getHeader("Content-Length")), "3");

  // Not a gzip stream.
  SimpleMessage junk;
  junk.setBody("this is not gzip at all", 23, true);
  junk.setHeader("Content-Encoding", "gzip");
  EXPECT_FALSE(junk.decompressGzip());
  EXPECT_EQ(str(junk.getWireBody()), "this is not gzip at all");
  // The header has to stay, because the body was not decoded.
  EXPECT_EQ(str(junk.getHeader("Content-Encoding")), "gzip");

  // Empty bodies need nothing.
  SimpleMessage empty;
  EXPECT_TRUE(empty.compressGzip());
  EXPECT_TRUE(empty.decompressGzip());
  EXPECT_FALSE(empty.hasHeader("Content-Encoding"));

  // A body that inflates beyond the limit is refused.
  std::string zeros(size_t(SimpleMessage::kMaxInflatedSize) + 1, '\0');
  // compressBound allows for the shorter zlib wrapper; the extra 32 bytes make room for gzip's, so
  // that one deflate call can finish.
  uLongf bound = compressBound(uLong(zeros.size())) + 32;
  std::string gz(bound, '\0');
  z_stream s{};
  // Window bits of 31 are 15 for the largest window plus 16 for the gzip wrapper.
  ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(zeros.data());
  s.avail_in = uInt(zeros.size());
  s.next_out = reinterpret_cast<Bytef*>(gz.data());
  s.avail_out = uInt(gz.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  gz.resize(s.total_out);
  deflateEnd(&s);
  SimpleMessage bomb;
  bomb.setEncodedBody(gz.data(), int(gz.size()), true, true);
  EXPECT_FALSE(bomb.decompressGzip());
  // After the refusal the body is still the compressed one.
  EXPECT_EQ(bomb.getWireBody().getLength(), int(gz.size()));
}
