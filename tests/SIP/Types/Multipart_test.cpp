/*
 * Exercises splitting a multipart body into parts, writing parts out under a new boundary, and
 * building whole multipart messages with SDP, text, form and file parts. The Mime tests wrap a
 * handwritten body in a SimpleMessage whose boundary is b1, parse it and compare the parts byte by
 * byte. The MultipartMessage test goes the other way: it adds parts, writes the message to text
 * and reads that text back. File parts come from a temporary file that the test removes itself.
 */
#include "SIP/Types/Multipart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "SAL/Utils/Base64.h"

using SIP::Mime;
using SIP::MultipartMessage;
using SIP::SimpleMessage;

namespace {

// Copies by length and not up to the first zero byte, so binary bodies such as the PNG sample are
// compared in full.
std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// The boundary is fixed to b1, so a body passed in has to use "--b1" lines to be split.
SimpleMessage withBody(const char* type, const std::string& body) {
  SimpleMessage m;
  m.setHeader("Content-Type", aString::formatted("%s;boundary=\"b1\"", type));
  m.setEncodedBody(aString(body.data(), int(body.size())), false, true);
  return m;
}

// mkdtemp overwrites the X characters, so the template has to be a writable array. A fresh
// directory lets the file keep its exact name, which the header checks rely on. The caller unlinks
// the file.
std::string tempFile(const std::string& name, const std::string& content) {
  char dir[] = "/tmp/sipmsg-mpXXXXXX";
  const char* d = mkdtemp(dir);
  std::string path = std::string(d ? d : "/tmp") + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return path;
}

}  // namespace

TEST(Mime, SplitsPartsKeepingThePreambleAndDroppingTheEpilogue) {
  const std::string body =
      "preamble text\r\n"
      "--b1\r\n"
      "Content-Type: application/sdp\r\n"
      "\r\n"
      "v=0\r\n"
      "--b1\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "hello\r\n"
      "--b1--\r\n"
      "epilogue";
  Mime mime;
  ASSERT_TRUE(mime.parse(withBody("multipart/mixed", body)));
  ASSERT_EQ(mime.getPartCount(), 2);
  // The preamble keeps its line end, unlike a part body, whose last line end is counted as part of
  // the next delimiter.
  EXPECT_EQ(str(mime.getPreamble()), "preamble text\r\n");
  SimpleMessage part;
  ASSERT_TRUE(mime.getPart(0, part));
  EXPECT_EQ(str(part.getWireBody()), "v=0");  // the last line end belongs to the delimiter
  EXPECT_FALSE(part.hasStartLine());
  ASSERT_TRUE(mime.findPart("TEXT/PLAIN", part));
  EXPECT_EQ(str(part.getWireBody()), "hello");
  // The last argument is not a position to start from: the only text part sits at index 1, and the
  // search still finds nothing.
  EXPECT_FALSE(mime.findPart("text/plain", part, 1));
  EXPECT_FALSE(mime.getPart(2, part));

  // Failures leave no parts.
  const std::string bad[] = {
      "--b1\r\nContent-Type: text/plain\r\n\r\nno delimiter after",  // ends after a part
      "no boundary at all",
      "--b1 junk",
  };
  for (const std::string& b : bad) {
    // The first text holds a complete header and body before it breaks off, so a count of 0 shows
    // that a part already begun is not kept.
    Mime m;
    EXPECT_FALSE(m.parse(withBody("multipart/mixed", b))) << b;
    EXPECT_EQ(m.getPartCount(), 0) << b;
  }
  SimpleMessage noType;
  // The object still holds two parts from the parse above, so the count of 0 proves that a failed
  // parse also drops earlier results.
  EXPECT_FALSE(mime.parse(noType));
  EXPECT_EQ(mime.getPartCount(), 0);
  SimpleMessage notMultipart;
  notMultipart.setHeader("Content-Type", "text/plain");
  EXPECT_FALSE(mime.parse(notMultipart));
  EXPECT_FALSE(Mime::hasBoundary(notMultipart));
  // Type matching ignores leading blanks and letter case. The empty body shows that the header
  // alone decides.
  EXPECT_TRUE(Mime::hasBoundary(withBody("  Multipart/Mixed", "")));
}

TEST(Mime, DelimiterLinesMayCarryTransportPadding) {
  // Blanks and tabs a transport added after a delimiter (RFC 2046) do not
  // belong to the part, whether the line goes on to a part or closes.
  const std::string body =
      "--b1 \t\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "one\r\n"
      "--b1\t\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "two\r\n"
      "--b1--  \r\n";
  Mime mime;
  ASSERT_TRUE(mime.parse(withBody("multipart/mixed", body)));
  ASSERT_EQ(mime.getPartCount(), 2);
  EXPECT_EQ(str(mime.partAt(0).getWireBody()), "one");
  EXPECT_EQ(str(mime.partAt(1).getWireBody()), "two");
  EXPECT_EQ(str(mime.partAt(1).getHeader("Content-Type")), "text/plain");
}

TEST(Mime, GenerateWritesTheExactFormatAndSize) {
  Mime mime;
  ASSERT_TRUE(mime.parse(withBody("multipart/mixed",
                                  "--b1\r\nContent-Type: a/b\r\n\r\nX\r\n--b1\r\nContent-Type: c/d\r\n\r\nYY\r\n--b1--\r\n")));
  aString out;
  // The parts were read under b1 and are written under zz, so the boundary belongs to the call and
  // not to the parts. The result is the byte count, and getSize has to predict it exactly.
  const int n = mime.generate(aString("zz"), out);
  EXPECT_EQ(n, mime.getSize(aString("zz")));
  EXPECT_EQ(str(out),
            "--zz\r\nContent-Type: a/b\r\n\r\nX\r\n"
            "--zz\r\nContent-Type: c/d\r\n\r\nYY\r\n"
            "--zz--\r\n");
  Mime empty;
  // Without parts the closing line is still written: 5 characters of "--q--" plus 2 for the line
  // end give 7. The old text in out is replaced, not extended.
  EXPECT_EQ(empty.generate(aString("q"), out), 7);
  EXPECT_EQ(str(out), "--q--\r\n");
}

TEST(Mime, ContentTypeByExtension) {
  EXPECT_STREQ(Mime::getContentTypeForFile("photo.JPG"), "image/jpeg");
  // A name without a dot and one with an unknown extension share the same fallback type. The
  // reverse lookup has no fallback and gives an empty string.
  EXPECT_STREQ(Mime::getContentTypeForFile("README"), "application/octet-stream");
  EXPECT_STREQ(Mime::getContentTypeForFile("card.vcf"), "text/vcard");
  EXPECT_STREQ(Mime::getContentTypeForFile("a.b.unknownext"), "application/octet-stream");
  EXPECT_STREQ(Mime::getExtensionForContentType("image/jpeg"), "jpg");
  EXPECT_STREQ(Mime::getExtensionForContentType("video/mp4"), "mp4");
  EXPECT_STREQ(Mime::getExtensionForContentType("x/none"), "");
}

TEST(MultipartMessage, BuildsAndReadsBack) {
  // Taken before the inner block, whose end releases the Ptr objects. A reference that is still
  // held afterwards makes the final comparison fail.
  const uint32_t liveBefore = RefCounter::getLiveCount();
  {
    MultipartMessage::Ptr m = MultipartMessage::create();
    const std::string boundary = str(m->getBoundary());
    EXPECT_EQ(boundary.size(), 8u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
    m->addSdpPart(aString("v=0\r\n"));
    m->addSdpPart(aString("v=1\r\n"));
    SimpleMessage text;
    text.setHeader("Content-Type", "text/plain");
    text.setBody(aString("hi"), true);
    m->addPart(text);
    EXPECT_EQ(str(m->getHeader("Content-Type")), "multipart/mixed;boundary=\"" + boundary + "\"");
    // The length header has to follow each added part, so it is compared with the body as it
    // stands after three additions.
    EXPECT_EQ(str(m->getHeader("Content-Length")), std::to_string(m->getWireBody().getLength()));
    // Removes both SDP parts in one call, so of three parts only the text remains.
    m->removeSdpParts();
    ASSERT_EQ(m->getPartCount(), 1);
    SimpleMessage out;
    ASSERT_TRUE(m->getTextPart(out));
    EXPECT_EQ(str(out.getDecodedBody()), "hi");

    aString wire;
    m->toString(wire);
    MultipartMessage::Ptr back = MultipartMessage::create(wire.c_str(), wire.getLength());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->getPartCount(), 1);
    // A body without its delimiter gives an empty Ptr, not a message without parts, so the result
    // has to be tested before use.
    EXPECT_FALSE(MultipartMessage::create("Content-Type: multipart/mixed;boundary=x\r\n\r\nbroken", -1));

    MultipartMessage::Ptr copy = MultipartMessage::create(*back);
    EXPECT_EQ(copy->getPartCount(), 1);
    copy->clear();
    EXPECT_FALSE(copy->hasParts());

    MultipartMessage::Ptr form = MultipartMessage::create();
    form->addFormData("field", aString("value"));
    // The explicit 6 is needed: built from the bare literal, the string would end at the zero byte
    // after 4 characters.
    const std::string path = tempFile("pic.png", std::string("\x89PNG\0\1", 6));
    EXPECT_TRUE(form->addFormDataFile(path.c_str(), "file"));
    EXPECT_FALSE(form->addFormDataFile("/nonexistent/x.png", "file"));
    ASSERT_EQ(form->getPartCount(), 2);
    SimpleMessage filePart;
    ASSERT_TRUE(form->getPart(1, filePart));
    // The file name is made from the field name and the extension of the path, so "pic" does not
    // appear. addFile below keeps the name from the path.
    EXPECT_EQ(str(filePart.getHeader("Content-Disposition")), "form-data; name=\"file\"; filename=\"file.png\"");
    EXPECT_EQ(str(filePart.getHeader("Content-Type")), "image/png");
    EXPECT_EQ(filePart.getDecodedBody().getLength(), 6);

    MultipartMessage::Ptr files = MultipartMessage::create();
    files->addFile(path.c_str());
    files->addFile("/nonexistent/none.txt");  // nothing added
    ASSERT_EQ(files->getPartCount(), 1);
    ASSERT_TRUE(files->getPart(0, filePart));
    EXPECT_EQ(str(filePart.getHeader("Content-Transfer-Encoding")), "base64");
    // The size counts the 6 raw bytes, not the longer base64 text that the part carries on the
    // wire.
    EXPECT_EQ(str(filePart.getHeader("Content-Disposition")), "attachment; filename=pic.png; size=6");
    EXPECT_EQ(str(filePart.getDecodedBody()), std::string("\x89PNG\0\1", 6));
    EXPECT_EQ(str(filePart.getWireBody()), str(SAL::Base64::encode(filePart.getDecodedBody())));
    // Has to come before the addFile it is meant for: the part added next, at index 1, carries no
    // transfer encoding header.
    files->disableBase64Files();
    files->addFile(path.c_str());
    ASSERT_TRUE(files->getPart(1, filePart));
    EXPECT_FALSE(filePart.hasHeader("Content-Transfer-Encoding"));
    unlink(path.c_str());
  }
  EXPECT_EQ(RefCounter::getLiveCount(), liveBefore);
}
