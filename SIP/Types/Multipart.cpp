// MIME multipart bodies: splitting a body at its boundary into parts,
// writing parts back, the media-type table by file extension, and the
// multipart message builder.
#include "SIP/Types/Multipart.h"

#include <strings.h>

#include <cstring>

#include "SAL/Containers/Map.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Types/HeaderTable.h"

// Splits a multipart message body into parts, writes parts back as one body, and keeps a whole
// message in step with its list of parts. Reading goes from the Content-Type header, which gives
// the boundary, to parseBody, which cuts the body into SimpleMessage values. Writing goes the
// other way: the functions that add or remove parts change the list and then call update, which
// regenerates the entire body and rewrites Content-Type and Content-Length. Size calculation and
// generation must agree byte for byte, because the output buffer is allocated once from the
// calculated size.
SAL_LOG_CHANNEL(getMimeLog, "sip.mime")
SAL_LOG_CHANNEL(getMultipartLog, "sip.multipartmessage")

namespace SIP {

namespace {

struct ExtensionType {
  const char* extension;
  const char* type;
};

// Row order matters, because both lookups stop at the first match. The leading "jpg" row makes
// "image/jpeg" translate back to "jpg" and not to "jpeg" or "jpe"; the later rows that repeat an
// extension are not reached when searching by extension.
const ExtensionType kExtensionTypes[] = {
    {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"mp3", "audio/mp3"}, {"xxx", "document/unknown"},
    {"3gp", "video/quicktime"}, {"ai", "application/postscript"}, {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"}, {"aifc", "audio/x-aiff"}, {"applescript", "text/plain"}, {"asc", "text/plain"},
    {"asm", "text/plain"}, {"au", "audio/au"}, {"avi", "video/x-ms-wm"}, {"bmp", "image/bmp"}, {"c", "text/plain"},
    {"cct", "shockwave/director"}, {"cpp", "text/plain"}, {"cs", "application/x-csh"}, {"css", "text/css"},
    {"dv", "video/x-dv"}, {"dmg", "application/octet-stream"}, {"doc", "application/msword"},
    {"dcr", "application/x-director"}, {"dif", "video/x-dv"}, {"dir", "application/x-director"},
    {"dxr", "application/x-director"}, {"eps", "application/postscript"}, {"fdf", "application/pdf"},
    {"flv", "video/x-flv"}, {"gif", "image/gif"}, {"gtar", "application/x-gtar"}, {"tgz", "application/g-zip"},
    {"gz", "application/g-zip"}, {"gzip", "application/g-zip"}, {"h", "text/plain"}, {"hpp", "text/plain"},
    {"hqx", "application/mac-binhex40"}, {"htc", "text/x-component"}, {"html", "text/html"}, {"htm", "text/html"},
    {"java", "text/plain"}, {"jcb", "text/xml"}, {"jcl", "text/xml"}, {"jcw", "text/xml"}, {"jfi", "text/jpeg"},
    {"jfif", "text/jpeg"}, {"jif", "text/jpeg"}, {"jmt", "text/xml"}, {"jmx", "text/xml"}, {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"jqz", "text/xml"}, {"js", "application/x-javascript"},
    {"json", "application/json"}, {"latex", "application/x-latex"}, {"m", "text/plain"}, {"mov", "video/quicktime"},
    {"movie", "video/x-sgi-movie"}, {"m3u", "audio/x-mpegurl"}, {"mp3", "audio/mp3"}, {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"}, {"mpe", "video/mpeg"}, {"mpg", "video/mpeg"}, {"odt", "application/vnd.oasis.opendocument.text"},
    {"ott", "application/vnd.oasis.opendocument.text-template"}, {"oth", "application/vnd.oasis.opendocument.text-web"},
    {"odm", "application/vnd.oasis.opendocument.text-master"}, {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"otg", "application/vnd.oasis.opendocument.graphics-template"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"otp", "application/vnd.oasis.opendocument.presentation-template"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"ots", "application/vnd.oasis.opendocument.spreadsheet-template"},
    {"odc", "application/vnd.oasis.opendocument.chart"}, {"odf", "application/vnd.oasis.opendocument.formula"},
    {"odb", "application/vnd.oasis.opendocument.database"}, {"odi", "application/vnd.oasis.opendocument.image"},
    {"pct", "image/pict"}, {"pdf", "application/pdf"}, {"php", "text/plain"}, {"pic", "image/pict"},
    {"pict", "image/pict"}, {"png", "image/png"}, {"pps", "application/vnd.ms-powerpoint"},
    {"ppt", "application/vnd.ms-powerpoint"}, {"ps", "application/postscript"}, {"qt", "video/quicktime"},
    {"ra", "audio/x-realaudio"}, {"ram", "audio/x-pn-realaudio"}, {"rhb", "text/xml"}, {"rm", "audio/x-pn-realaudio"},
    {"rtf", "text/rtf"}, {"rtx", "text/richtext"}, {"sh", "application/x-sh"}, {"sit", "application/x-stuffit"},
    {"smi", "application/smil"}, {"smil", "application/smil"}, {"sqt", "text/xml"}, {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"}, {"swa", "application/x-director"}, {"swf", "application/x-shockwave-flash"},
    {"swfl", "application/x-shockwave-flash"}, {"sxw", "application/vnd.sun.xml.writer"},
    {"stw", "application/vnd.sun.xml.writer.template"}, {"sxc", "application/vnd.sun.xml.calc"},
    {"stc", "application/vnd.sun.xml.calc.template"}, {"sxd", "application/vnd.sun.xml.draw"},
    {"std", "application/vnd.sun.xml.draw.template"}, {"sxi", "application/vnd.sun.xml.impress"},
    {"sti", "application/vnd.sun.xml.impress.template"}, {"sxg", "application/vnd.sun.xml.writer.global"},
    {"sxm", "application/vnd.sun.xml.math"}, {"tar", "application/x-tar"}, {"tif", "image/tiff"},
    {"tiff", "image/tiff"}, {"tex", "application/x-tex"}, {"texi", "application/x-texinfo"},
    {"texinfo", "application/x-texinfo"}, {"tsv", "text/tab-separated-values"}, {"txt", "text/plain"},
    {"wav", "audio/wav"}, {"wmv", "video/x-ms-wmv"}, {"asf", "video/x-ms-asf"}, {"xdp", "application/pdf"},
    {"xfd", "application/pdf"}, {"xfdf", "application/pdf"}, {"xls", "application/vnd.ms-excel"},
    {"xml", "application/xml"}, {"xsl", "text/xml"}, {"zip", "application/zip"}, {"vcf", "text/vcard"},
};

// Adding or removing a row means changing this number too, or the build stops.
static_assert(sizeof kExtensionTypes / sizeof kExtensionTypes[0] == 135, "the media-type table has 135 rows");

bool startsWithAt(const char* p, const char* end, const char* text, size_t n) {
  // The remaining length is tested first so that the comparison cannot read past the end; p must
  // not lie beyond end.
  return size_t(end - p) >= n && std::memcmp(p, text, n) == 0;
}

const char* findBytes(const char* begin, const char* end, const char* text, size_t n) {
  if (begin >= end || size_t(end - begin) < n) return nullptr;
  // A byte search with explicit lengths, so zero bytes in binary parts do not end it early as they
  // would with strstr.
  return static_cast<const char*>(memmem(begin, size_t(end - begin), text, n));
}

// Case-insensitive search within [p, end).
const char* findNoCase(const char* p, const char* end, const char* text) {
  const size_t n = std::strlen(text);
  for (; p + n <= end; ++p) {
    if (strncasecmp(p, text, n) == 0) return p;
  }
  return nullptr;
}

// The media type of a Content-Type value (the text before ";").
bool partHasType(const SimpleMessage& part, const char* type) {
  // A part without a Content-Type matches no type here, not even "text/plain".
  if (!part.hasHeader("Content-Type")) return false;
  return part.getContentType().isType(type);
}

// 1 GiB, applied when the caller asks for the limit.
constexpr int64_t kMaxFileSize = int64_t(1) << 30;

// Reads a whole file; false when it cannot be opened or sized. `count` is
// what the read gave (-1 for a failed read).
bool readWholeFile(const char* path, aString& bytes, int64_t& size, int& count, bool limit) {
  SAL::File file;
  if (!path || !file.open(path, SAL::File::MODE_READ_EXISTING)) return false;
  if (!file.getSize(size)) return false;
  // An oversized file counts as success with nothing read and `count` untouched. The caller has to
  // compare `size` with the limit itself before using the bytes, which lets it log the real size.
  if (limit && size > kMaxFileSize) return true;
  // Lengths are int from here on, so 2^31 - 1 bytes is the most that can be read even without the
  // limit.
  if (size < 0 || size > 0x7fffffff) return false;
  count = 0;
  if (size == 0) return true;
  char* buffer = bytes.getBufferSetLength(int(size));
  if (!buffer) return false;
  count = file.read(buffer, int(size));
  // A short read trims the text to the bytes that arrived, and a failed one leaves it empty;
  // `count` still tells the two apart.
  bytes.releaseBuffer(count > 0 ? count : 0);
  return true;
}

// The plain name of a path: after its last "/" and its last backslash.
const char* plainName(const char* path) {
  // Both separators count on every platform: "C:\tmp\a.txt" and "/tmp/a.txt" both give "a.txt",
  // and a path that ends in a separator gives an empty name. The result points into the path and
  // must not outlive it. The path must not be null.
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

}  // namespace

// ---- Mime ---------------------------------------------------------------------------------

Mime::Mime(const SimpleMessage& message) { parse(message); }

Mime::~Mime() {}

// A quiet test to run before parse: it logs nothing when the message is not multipart, whereas
// parse warns. The first Content-Type value is the one examined.
bool Mime::hasBoundary(const SimpleMessage& message) {
  const HeaderMap::Node* type = message.findHeaderNode(headerInfo(HDR_CONTENT_TYPE).name);
  if (!type || type->value.size() == 0) return false;
  const aString& value = type->value[0];
  const char* p = value.c_str();
  const char* end = value.end();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // 10 is the length of "multipart/"; any subtype is accepted.
  if (size_t(end - p) < 10 || strncasecmp(p, "multipart/", 10) != 0) return false;
  const char* semi = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
  if (!semi) return false;
  return findNoCase(semi, end, "boundary=") != nullptr;
}

bool Mime::parse(const SimpleMessage& message) {
  // Cleared before any check, so a failed parse leaves no parts from an earlier message.
  m_parts.removeAll();
  if (!message.hasHeader("Content-Type")) {
    SAL_LOG_WARN(getMimeLog, "Content-Type header missing");
    return false;
  }
  const aString& value = message.getHeader("Content-Type");
  const char* p = value.c_str();
  const char* end = value.end();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  const char* semi = nullptr;
  const char* at = nullptr;
  if (size_t(end - p) >= 10 && strncasecmp(p, "multipart/", 10) == 0)
    semi = static_cast<const char*>(std::memchr(p, ';', size_t(end - p)));
  if (semi) at = findNoCase(semi + 1, end, "boundary=");
  if (!at) {
    SAL_LOG_WARN(getMimeLog, "Unable to parse contenttype");
    return false;
  }
  // 9 is the length of "boundary=". The value then runs to the next quote or semicolon, so
  // boundary="ab12" and boundary=ab12 both give ab12.
  p = at + 9;
  if (p < end && *p == '"') ++p;
  const char* b = p;
  while (p < end && *p != '"' && *p != ';') ++p;
  const aString boundary(b, int(p - b));
  // An empty boundary is reported as success with no parts, unlike a missing one, which is refused
  // above.
  if (boundary.isEmpty()) return true;
  const aString& body = message.getWireBody();
  return parseBody(boundary, body.c_str(), body.getLength());
}

// Works as all or nothing: if a delimiter line is malformed or the closing delimiter is missing,
// the parts found so far are dropped and the result is false. As an example, take boundary "b" and
// the body "--b", CRLF, "H: 1", CRLF, CRLF, "hi", CRLF, "--b--". The first part starts at offset 5
// and the next delimiter is found at 15, so the part is 10 bytes long. The scan resumes at 17,
// sees "--" at 20 and returns true.
bool Mime::parseBody(const aString& boundary, const char* body, int length) {
  m_parts.removeAll();
  if (!body || length <= 0 || boundary.isEmpty()) return false;
  const char* p = body;
  const char* const end = body + length;
  const aString dash = aString("--") + boundary;
  // The line break before a delimiter belongs to the delimiter and not to the part, so it is
  // included in the search text. The first delimiter is searched without it, because it may stand
  // at the very start of the body.
  const aString delimiter = aString("\r\n") + dash;
  const char* first = findBytes(p, end, dash.c_str(), size_t(dash.getLength()));
  if (!first) return false;
  // Whatever precedes the first delimiter is kept apart and does not become a part.
  m_preamble.assign(body, int(first - body));
  p = first;
  for (;;) {
    if (!startsWithAt(p, end, dash.c_str(), size_t(dash.getLength()))) {
      m_parts.removeAll();
      return false;
    }
    p += dash.getLength();
    if (startsWithAt(p, end, "--", 2)) return true;  // the close delimiter; the epilogue is dropped
    // Blanks and tabs a transport may have added before the line end (RFC
    // 2046 transport padding) belong to the delimiter line.
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // A bare LF is accepted after the delimiter line, although the search for the next delimiter
    // requires CRLF.
    if (startsWithAt(p, end, "\r\n", 2))
      p += 2;
    else if (startsWithAt(p, end, "\n", 1))
      p += 1;
    else {
      m_parts.removeAll();
      return false;
    }
    const char* next = findBytes(p, end, delimiter.c_str(), size_t(delimiter.getLength()));
    if (!next) {
      m_parts.removeAll();
      return false;
    }
    SimpleMessage part;
    // A part has headers and a body but no start line, hence the empty first argument. The range
    // ends before the CRLF of the next delimiter.
    if (!part.parse("", 0, p, int(next - p), false)) {
      m_parts.removeAll();
      return false;
    }
    m_parts.add(std::move(part));
    // Skips just the CRLF, so that the top of the loop again stands on the dashes, as it did for
    // the first delimiter.
    p = next + 2;  // at the "--" of the delimiter
  }
}

bool Mime::getPart(int index, SimpleMessage& out) const {
  // On a bad index `out` keeps its old value. On success the caller gets its own copy, and
  // changing that does not alter the list.
  if (index < 0 || index >= m_parts.size()) return false;
  out = m_parts[index];
  return true;
}

bool Mime::findPart(const char* contentType, SimpleMessage& out, int occurrence) const {
  if (!contentType) return false;
  for (const SimpleMessage& part : m_parts) {
    if (!partHasType(part, contentType)) continue;
    // `occurrence` counts from zero and goes down on matching parts alone. With 1, the first match
    // lowers it to 0 and the second is returned.
    if (occurrence-- == 0) {
      out = part;
      return true;
    }
  }
  return false;
}

// Must mirror generate exactly. Each part costs "--", boundary and CRLF (boundary + 4), its own
// text, and a CRLF (2); the closing line is "--", boundary, "--" and CRLF (boundary + 6). With an
// 8-character boundary and one part of 100 bytes that is 12 + 100 + 2 + 14 = 128.
int Mime::getSize(const aString& boundary) const {
  int size = 0;
  for (const SimpleMessage& part : m_parts) size += boundary.getLength() + 4 + part.getTotalSize() + 2;
  return size + boundary.getLength() + 6;
}

int Mime::generate(const aString& boundary, aString& body) const {
  const int expected = getSize(boundary);
  body.empty();
  char* buffer = body.getBufferSetLength(expected);
  if (!buffer) return 0;
  char* p = buffer;
  // Appends by moving p through the buffer and does no bounds check of its own, so it relies on
  // the size computed above.
  auto put = [&p](const char* text, int n) {
    std::memcpy(p, text, size_t(n));
    p += n;
  };
  aString text;
  for (const SimpleMessage& part : m_parts) {
    put("--", 2);
    put(boundary.c_str(), boundary.getLength());
    put("\r\n", 2);
    part.toString(text);
    // A part's text is its headers and body; guard the buffer against a
    // writer that produced other than its announced size.
    const int room = int(buffer + expected - p) - 2;
    put(text.c_str(), text.getLength() <= room ? text.getLength() : (room > 0 ? room : 0));
    put("\r\n", 2);
  }
  put("--", 2);
  put(boundary.c_str(), boundary.getLength());
  put("--\r\n", 4);
  const int actual = int(p - buffer);
  // When the sizes agree, the length set at allocation already stands and nothing needs trimming.
  if (actual != expected) {
    SAL_LOG_WARN(getMimeLog, "actual size: %d, expected size %d", actual, expected);
    SAL_REPORT("szBuffer.getLength()==nFoo");
    body.releaseBuffer(actual);
  }
  return body.getLength();
}

const char* Mime::getContentTypeForFile(const char* fileName) {
  if (!fileName) return "application/octet-stream";
  // Takes the last dot, so "a.tar.gz" is looked up as "gz". A dot in a directory name leaves a
  // slash in the extension, which matches no row and gives the default.
  const char* dot = std::strrchr(fileName, '.');
  if (!dot) return "application/octet-stream";
  aString extension(dot + 1);
  // The table is in lower case and compared exactly, so "PHOTO.JPG" is found only after this.
  extension.makeLower();
  for (const ExtensionType& row : kExtensionTypes) {
    if (extension == row.extension) return row.type;
  }
  return "application/octet-stream";
}

const char* Mime::getExtensionForContentType(const char* contentType) {
  if (!contentType) return "";
  for (const ExtensionType& row : kExtensionTypes) {
    // An exact comparison, with case and without parameters: "text/html; charset=utf-8" finds
    // nothing and gives the empty text. Callers should pass the bare type in the table's spelling.
    if (std::strcmp(row.type, contentType) == 0) return row.extension;
  }
  return "";
}

// ---- MultipartMessage -------------------------------------------------------------------------

MultipartMessage::Ptr MultipartMessage::create() {
  Ptr ptr;
  ptr.attach(new MultipartMessage());
  return ptr;
}

// The result is not null even when the multipart body cannot be split; the message is then there
// without parts.
MultipartMessage::Ptr MultipartMessage::create(const SimpleMessage& message) {
  Ptr ptr = create();
  *ptr = message;
  return ptr;
}

MultipartMessage::Ptr MultipartMessage::create(const char* text, int length) {
  Ptr ptr = create();
  // A text that does not parse gives a null pointer, so callers have to test the result.
  if (!ptr->parse(text, length)) ptr.clear();
  return ptr;
}

MultipartMessage::MultipartMessage() { ensureBoundary(); }

// The reference count is started afresh instead of copied, because it counts the holders of one
// object and the copy has none of the original's. The boundary is copied, so regenerating the copy
// uses the same delimiter.
MultipartMessage::MultipartMessage(const MultipartMessage& other)
    : RefCounter(),
      SimpleMessage(other),
      Mime(static_cast<const Mime&>(other)),
      HeaderAccessors<MultipartMessage>(),
      m_multipartBoundary(other.m_multipartBoundary),
      m_base64Files(other.m_base64Files) {}

// The reference count is left alone, since the pointers to this object stay the same whatever it
// contains.
MultipartMessage& MultipartMessage::operator=(const MultipartMessage& other) {
  if (this == &other) return *this;
  SimpleMessage::operator=(other);
  Mime::operator=(other);
  m_multipartBoundary = other.m_multipartBoundary;
  m_base64Files = other.m_base64Files;
  return *this;
}

// The boundary of the incoming message is used for splitting but not stored in
// m_multipartBoundary. The next change to the parts therefore rewrites the whole body under this
// object's own boundary.
MultipartMessage& MultipartMessage::operator=(const SimpleMessage& message) {
  if (static_cast<const SimpleMessage*>(this) == &message) return *this;
  SimpleMessage::operator=(message);
  Mime::clear();
  if (hasBoundary(*this)) Mime::parse(*this);
  return *this;
}

MultipartMessage::~MultipartMessage() {}

bool MultipartMessage::parse(const char* text, int length) {
  // Runs before the headers are read, so that a message that fails to parse, or is not multipart,
  // does not show parts of the previous one.
  Mime::clear();
  if (!SimpleMessage::parse("", 0, text, length, false)) return false;
  // A message declared as multipart fails as a whole when its body cannot be split. One without a
  // boundary succeeds and simply has no parts.
  if (hasBoundary(*this)) return Mime::parse(*this);
  return true;
}

void MultipartMessage::clear() {
  // The boundary and the base64 setting are not reset here, so the object can be filled again with
  // the same ones.
  SimpleMessage::clear();
  Mime::clear();
}

bool MultipartMessage::getTextPart(SimpleMessage& out) const {
  // A message that is itself plain text serves as its own text part, so callers need not
  // distinguish it from a multipart one.
  if (hasHeader("Content-Type") && getContentType().isType("text/plain")) {
    out = static_cast<const SimpleMessage&>(*this);
    return true;
  }
  return findPart("text/plain", out, 0);
}

void MultipartMessage::ensureBoundary() {
  if (!m_multipartBoundary.isEmpty()) return;
  char buffer[8];
  // Eight characters from 16 hex digits give 16^8, about 4.3 billion, possible boundaries. The
  // buffer has no room for a terminating zero, which is why the length is passed on explicitly.
  SAL::randomString(buffer, 8, SAL::kLowerHexAlphabet, 16);
  m_multipartBoundary.assign(buffer, 8);
}

const aString& MultipartMessage::getBoundary() {
  ensureBoundary();
  return m_multipartBoundary;
}

// Has to run after every change to m_parts, or the body and headers would still describe the old
// list. It replaces any Content-Type with "multipart/mixed", so a caller that needs another
// subtype must set it after the last change. The body is built from the parts alone; a preamble
// read earlier is not written.
void MultipartMessage::update() {
  ensureBoundary();
  setHeader("Content-Type", aString::formatted("multipart/mixed;boundary=\"%s\"", m_multipartBoundary.c_str()));
  aString body;
  const int length = generate(m_multipartBoundary, body);
  SAL_ASSERT_MSG(body.getLength() == Mime::getSize(m_multipartBoundary), "m_Body.getLength()==nLen");
  // The wire copy has to be taken before the swap, because afterwards `body` holds the previous
  // decoded text.
  m_wireBody = body;
  m_decodedBody.swap(body);
  m_decodedIsWire = false;
  setHeader("Content-Length", aString(length));
}

// An existing body that was not multipart is replaced, not turned into a part. Each call
// regenerates everything, so adding many large parts costs more with each one.
void MultipartMessage::addPart(const SimpleMessage& part) {
  m_parts.add(part);
  update();
}

bool MultipartMessage::removePart(int index) {
  if (index < 0 || index >= m_parts.size()) return false;
  // Removing the last part still leaves a body, made of the closing delimiter alone: 14 bytes with
  // an 8-character boundary.
  m_parts.removeAt(index);
  update();
  return true;
}

void MultipartMessage::addSdpPart(const aString& sdp) {
  SimpleMessage part;
  part.setHeader("Content-Type", "application/sdp");
  part.setBody(sdp, true);
  part.setHeader("Content-Length", aString(sdp.getLength()));
  addPart(part);
}

void MultipartMessage::removeSdpParts() {
  // Goes from the back, since removing an entry shifts those after it, which have then already
  // been visited.
  for (int i = m_parts.size() - 1; i >= 0; --i) {
    if (partHasType(m_parts[i], "application/sdp")) m_parts.removeAt(i);
  }
  // Once after the loop is enough, and it runs even when nothing was removed, so the headers
  // become multipart in that case too.
  update();
}

void MultipartMessage::addFile(const char* path) {
  SimpleMessage part;
  if (m_base64Files) part.setHeader("Content-Transfer-Encoding", "base64");
  part.setHeader("Content-Type", getContentTypeForFile(path));
  aString bytes;
  int64_t size = 0;
  int count = -1;
  // Returns without a log entry or a part when the file cannot be read. A null path also ends
  // here, before plainName would dereference it.
  if (!readWholeFile(path, bytes, size, count, true)) return;
  if (size > kMaxFileSize) {
    SAL_LOG_ERROR(getMultipartLog, "file too big: %lld bytes", static_cast<long long>(size));
    return;
  }
  // A short read is logged, but the part is still added with the bytes that were obtained, and the
  // size announced below is that of those bytes.
  if (int64_t(count) != size)
    SAL_LOG_WARN(getMultipartLog, "read size doesn't match file size (%d != %d)", count, int(size));
  const int read = count > 0 ? count : 0;
  part.setHeader("Content-Disposition",
                 aString::formatted("attachment; filename=%s; size=%d", plainName(path), read));
  part.setBody(bytes.c_str(), read, true);
  addPart(part);
}

bool MultipartMessage::addFormDataFile(const char* path, const char* fieldName) {
  aString bytes;
  int64_t size = 0;
  int count = -1;
  // Runs without the 1 GiB limit, so a file of up to 2^31 - 1 bytes is loaded into memory whole.
  if (!readWholeFile(path, bytes, size, count, false)) {
    SAL_LOG_WARN(getMultipartLog, "Failed to open file '%s'", path ? path : "");
    return false;
  }
  SimpleMessage part;
  part.setHeader("Content-Type", getContentTypeForFile(path));
  const char* name = plainName(path);
  const char* dot = std::strrchr(name, '.');
  // The local file name is not sent, just its extension: "/tmp/photo.png" goes out as "file.png",
  // and a name without a dot as "file".
  part.setHeader("Content-Disposition", aString::formatted("form-data; name=\"%s\"; filename=\"file%s\"",
                                                           fieldName ? fieldName : "", dot ? dot : ""));
  part.setBody(bytes.c_str(), bytes.getLength(), true);
  addPart(part);
  return true;
}

void MultipartMessage::addFormData(const char* fieldName, const aString& value) {
  SimpleMessage part;
  // The part carries no Content-Type, so findPart does not find it by type; it has to be reached
  // by index.
  part.setHeader("Content-Disposition", aString::formatted("form-data; name=\"%s\"", fieldName ? fieldName : ""));
  part.setBody(value, true);
  addPart(part);
}

}  // namespace SIP
