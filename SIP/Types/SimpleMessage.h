#pragma once
// SIP::SimpleMessage: the text message every protocol message of the system
// is built on (SIP, HTTP, MIME body parts, CPIM): a start line, a
// multi-valued header map and a body. It parses and writes the header syntax
// (name ": " value CRLF), keeps the body as carried on the wire and as
// decoded from its transfer encoding, writes the headers in one fixed order,
// and frames messages out of a byte stream (getHeaderEnd).
//
// Header names are matched without regard to case; a header exists when its
// entry holds at least one value.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/ContentDisposition.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/HeaderTable.h"
#include "SIP/Types/HeaderValues.h"

namespace SIP {

// The header map: name (kept in the spelling of its first insertion) to the
// values in arrival order.
typedef SAL::NoCaseMap<HeaderValues> HeaderMap;

// The names a header writer has already written (or decided not to write),
// searched without regard to case. The names are not copied: each points at
// a literal or at a key of the message being written, which outlive the
// write.
class HeaderNameList {
 public:
  HeaderNameList() = default;
  HeaderNameList(const HeaderNameList&) = delete;
  HeaderNameList& operator=(const HeaderNameList&) = delete;

  void add(const char* name, int length);
  void add(const char* name);
  void add(const aString& name) { add(name.c_str(), name.getLength()); }
  // Index of the name (compared without case), -1 when absent.
  int findNoCase(const char* name, int length) const;
  int findNoCase(const char* name) const;
  int findNoCase(const aString& name) const { return findNoCase(name.c_str(), name.getLength()); }
  bool contains(const aString& name) const { return findNoCase(name) >= 0; }
  // Whether the entry's name is in the list (a known name is compared by id).
  bool containsKey(const HeaderMap::Node* node) const;
  int size() const { return m_nCount + m_overflow.size(); }

 private:
  struct Entry {
    const char* name;
    int length;
  };
  static constexpr int kInline = 48;
  Entry m_inline[kInline];
  int m_nCount = 0;
  SAL::Array<Entry> m_overflow;
  // The known header ids among the names (bit per HeaderId).
  uint64_t m_known = 0;
  static_assert(HDR_COUNT <= 64, "one bit per known header");
};

class SimpleMessage {
 public:
  // Transfer encodings (getTransferEncoding), from the first
  // "Content-Transfer-Encoding" value.
  enum TransferEncoding {
    ENCODING_NONE = 0,  // absent or unknown
    ENCODING_7BIT = 1,
    ENCODING_QUOTED_PRINTABLE = 2,
    ENCODING_BASE64 = 3,
    ENCODING_8BIT = 4,
    ENCODING_BINARY = 5
  };

  // getHeaderEnd: the default largest message a stream may frame (the
  // stream client's read buffer, 128 KB).
  static constexpr int kDefaultReadLimit = 131072;
  // getHeaderEnd: the stream can never yield a message (the caller drops the
  // connection).
  static constexpr int kFramingError = -1;
  // decompressGzip: inflated bodies larger than this are refused.
  static constexpr int kMaxInflatedSize = 16 * 1024 * 1024;

  SimpleMessage();
  // Parses as parse() with checkLength false.
  SimpleMessage(const char* startLine, int startLength, const char* text, int length);
  SimpleMessage(const SimpleMessage& other);
  SimpleMessage& operator=(const SimpleMessage& other);

  // ---- the overridable operations (derived messages extend these) ----------
  virtual ~SimpleMessage();
  // Empties the start line, the headers and both bodies; the boundary stays.
  virtual void clear();
  // Writes every value of one header at the cursor (the name as the caller
  // spells it), one line per value or comma-joined when isCommaSeparated,
  // and records the name as written. Nothing happens for a name without an
  // entry.
  virtual void writeHeader(const char* name, char*& cursor, HeaderNameList& written) const;
  // Start line, headers, blank line and wire body into one string, sized
  // exactly (getTotalSize) before it is filled.
  virtual void toString(aString& out) const;
  // Start line and every header in the fixed order, then the blank line.
  // With a null cursor the output is sized to getSize() and the cursor set
  // to its start; otherwise the caller reserved the room at the cursor.
  virtual void writeHeaders(aString& out, char*& cursor) const;
  // Whether the values of the header are written on one line, separated by
  // ","; false for every name here.
  virtual bool isCommaSeparated(const char* name) const;
  // Whether a text that ends inside its headers is incomplete; false here.
  virtual bool requiresHeaderEnd() const;

  // ---- start line -----------------------------------------------------------
  const aString& getStartLine() const { return m_startLine; }
  bool hasStartLine() const { return !m_startLine.isEmpty(); }
  void setStartLine(const aString& line) { m_startLine = line; }

  // Splits "METHOD target version"; false (outputs emptied) on a malformed line.
  bool parseRequestLine(aString& method, aString& target, aString& version) const;
  // Splits "version code reason"; false (outputs emptied, code 0) when malformed.
  bool parseStatusLine(aString& version, uint16_t& code, aString& reason) const;

  // ---- generic headers ----------------------------------------------------
  bool hasHeader(const char* name) const;
  bool hasHeader(const aString& name) const { return hasHeader(name.c_str()); }
  // As hasHeader; an absent header is logged as a warning.
  bool checkHeader(const char* name) const;
  int getHeaderCount(const char* name) const;
  int getHeaderCount(const aString& name) const { return getHeaderCount(name.c_str()); }
  // The value at the index. An absent header or an index out of range is
  // reported and answers an empty text that belongs to no header.
  aString& getHeader(const char* name, int index = 0);
  const aString& getHeader(const char* name, int index = 0) const;
  aString& getHeader(const aString& name, int index = 0) { return getHeader(name.c_str(), index); }
  const aString& getHeader(const aString& name, int index = 0) const { return getHeader(name.c_str(), index); }
  // Every value of the header (reported, and an empty array, when absent).
  HeaderValues& getHeaderValues(const char* name);
  const HeaderValues& getHeaderValues(const char* name) const;
  // Creates the header if needed and replaces all its values by one.
  void setHeader(const char* name, const aString& value);
  void setHeader(const char* name, const char* value);
  void setHeader(const aString& name, const aString& value) { setHeader(name.c_str(), value); }
  // Creates the header if needed and appends one value.
  void addHeader(const char* name, const aString& value);
  void addHeader(const char* name, const char* value);
  void addHeader(const aString& name, const aString& value) { addHeader(name.c_str(), value); }
  void addHeader(const char* name, const char* value, int length);
  // Removes the header's entry with all its values; true when there was one.
  bool removeHeader(const char* name);
  bool removeHeader(const aString& name) { return removeHeader(name.c_str()); }
  // Copies every value of the other message's header; removes the header
  // here when the other has none.
  void copyHeader(const SimpleMessage& other, const char* name);
  // Index of the first value containing the text (case-sensitive), -1 when none.
  int findHeaderValue(const char* name, const char* text) const;
  // Inserts a "Route" value before the index (appends past the end).
  void insertRoute(const aString& value, int index);
  // Removes the first value; an absent header is left as an empty entry.
  void removeFirstHeaderValue(const char* name);
  // Replaces the first value when there is one; an absent header is left as
  // an empty entry.
  void replaceFirstHeaderValue(const char* name, const aString& value);
  // Replaces all values by one, the old ones joined with ", ".
  void joinHeader(const char* name);
  // Splits comma lists into separate values; a comma inside double quotes
  // or inside a URI in angle brackets does not split.
  void splitHeader(const char* name);
  // Logs each header's name and first value (debug); the values of the
  // secret headers (isSecretHeader) are masked.
  void dumpHeaders() const;

  // The header id of an entry's name (HDR_UNKNOWN for names the table does
  // not know), found once and kept in the entry.
  static HeaderId headerIdOf(const HeaderMap::Node* node);
  // The entry of a header (null when none); a name taken from the header
  // table is found by its precomputed hash.
  HeaderMap::Node* findHeaderNode(const char* name) const;
  // The values of a header, its entry added (empty) when absent: a known
  // name in its usual spelling is keyed by the table's static text.
  HeaderValues& valuesOf(const char* name);

  // The whole header map (the SIP message moves compact headers with it).
  const HeaderMap& getHeaders() const { return m_headers; }
  HeaderMap& getHeaders() { return m_headers; }

  // The first "Content-Length" value (or its compact form "l") read as an
  // unsigned decimal that fits 32 bits (trailing blanks allowed). False
  // when absent or not such a number.
  bool getContentLength(uint32_t& value) const;

  // The headers of 0.11's callers.
  void setTo(const aString& value) { setHeader("To", value); }
  void setFrom(const aString& value) { setHeader("From", value); }
  const aString& getFrom() const { return getHeader("From", 0); }
  bool hasFrom() const { return hasHeader("From"); }

  // ---- bodies -------------------------------------------------------------
  // Stores a decoded body and derives the wire body from it (base64 when the
  // transfer encoding says so); with setLength, "Content-Length" follows.
  void setBody(const char* bytes, int length, bool setLength);
  void setBody(const aString& body, bool setLength);
  // Stores a wire body; with setLength "Content-Length" := its length; with
  // decode the decoded body is derived from it.
  void setEncodedBody(const char* bytes, int length, bool setLength, bool decode);
  void setEncodedBody(const aString& body, bool setLength, bool decode);
  // "Content-Length" := decimal length of the wire body.
  void updateContentLength();
  // Derives the decoded body from the wire body.
  void decodeBody();
  const aString& getWireBody() const { return m_wireBody; }
  const aString& getDecodedBody() const { return m_decodedIsWire ? m_wireBody : m_decodedBody; }
  int getTransferEncoding() const;
  void setBoundary(const aString& boundary) { m_boundary = boundary; }
  const aString& getBoundary() const { return m_boundary; }

  // ---- opaque tag -------------------------------------------------------------
  // A free text the message's user attaches (never written on the wire); the
  // XCAP clients match a response to its request by it. Copied with the
  // message, kept by clear.
  const aString& getOpaque() const { return m_opaque; }
  void setOpaque(const aString& opaque) { m_opaque = opaque; }

  // ---- content description -------------------------------------------------
  ContentType getContentType() const;
  ContentDisposition getContentDisposition() const;
  // The body's file name from Content-Type ("filename", else "name") and
  // Content-Disposition ("filename"), reduced to a plain name.
  aString getFileName() const;
  // The Content-Type's type is "application/sdp".
  bool isSdp() const;
  // Replaces the body by its gzip form (and adds "Content-Encoding: gzip").
  // False, and the message unchanged, when it does not become smaller.
  bool compressGzip();
  // Inflates a gzip body and drops the first "Content-Encoding" value.
  // False, and the message unchanged, on a stream zlib refuses or one that
  // inflates beyond kMaxInflatedSize.
  bool decompressGzip();

  // ---- parsing and writing ---------------------------------------------------
  // Parses the header lines and body of text (length < 0: up to the
  // terminating zero) behind the given start line. With checkLength the
  // body is cut to Content-Length, a text that ends inside its headers while
  // a body is announced fails, and Content-Length is set to the body kept.
  bool parse(const char* startLine, int startLength, const char* text, int length, bool checkLength);
  // Bytes writeHeaders produces, and that plus the wire body.
  int getSize() const;
  int getTotalSize() const;

  // The message text for logs: as toString, with the values of the secret
  // headers (isSecretHeader) masked.
  void toLogString(aString& out) const;
  // True for the headers whose values are never logged (Authorization,
  // Proxy-Authorization, Authentication-Info).
  static bool isSecretHeader(const char* name, int length = -1);
  // Copies a raw message text for logs with the values of secret header
  // lines masked (length < 0: up to the terminating zero).
  static void maskSecrets(const char* text, int length, aString& out);
  // The text with every SDES key after "inline:" replaced by "<n>", its length.
  static void maskSdesKeys(const char* text, int length, aString& out);

  // Stream framing: the length of the first message at the start of the
  // bytes (end of the header block + 4 + Content-Length, also the compact
  // "l", as contentLengthValue reads them), which may exceed the bytes present; length + 1 while the header
  // block or its Content-Length is incomplete; kFramingError when the
  // Content-Length is not an unsigned decimal, or the message (or an
  // incomplete header block) exceeds maxLength.
  static int getHeaderEnd(const char* bytes, int length, int maxLength = kDefaultReadLimit);
  // The value after the colon when the header line at `line` is a
  // Content-Length: the long name or the compact "l", in any case, with
  // blanks allowed before the colon (RFC 3261 7.3.1); else null.
  static const char* contentLengthValue(const char* line, const char* end);

 protected:
  // True for an entry that the writer never writes, so getSize leaves it
  // out: "c" and "l" here (Content-Type and Content-Length are written under
  // their long names only). A writer that writes the compact forms answers
  // false.
  virtual bool isSuppressedHeader(const aString& name) const;

  // Writes "name: value\r\n" (or the comma-joined form) for the values at
  // the cursor; no recording.
  void writeHeaderValues(const char* name, int nameLength, const HeaderValues& values, bool comma,
                         char*& cursor) const;
  // splitHeader on one entry of the map (null: nothing).
  void splitValues(HeaderMap::Node* node);
  // Bytes writeHeaderValues would write.
  static int headerValuesSize(int nameLength, const HeaderValues& values, bool comma);

  // decodeBody without a copy of a body that needs no decoding: the decoded
  // body is then the wire body itself (for large received bodies).
  void decodeBodyInPlace();
  // Gives the decoded body a buffer of its own before the wire body changes
  // alone; every writer of m_wireBody that leaves m_decodedBody as it is
  // calls it first, and every writer of both clears m_decodedIsWire.
  void detachDecodedBody();

  // A node tag holding a header id has this bit set (0: not looked up yet).
  static constexpr uint32_t kIdKnown = 0x100;

  aString m_startLine;
  HeaderMap m_headers;
  aString m_wireBody;
  aString m_decodedBody;
  // The decoded body is m_wireBody (m_decodedBody stays empty).
  bool m_decodedIsWire = false;
  aString m_boundary;
  // Set by the SIP message: compact letters are read as their long names.
  bool m_sipNames = false;
  // The last parse met a compact letter (with m_sipNames).
  bool m_sawCompactNames = false;
  aString m_opaque;

 private:
  // Derives a base64 decoded body (or empties it with the wire body) and
  // answers false; true when the wire body needs no decoding, the decoded
  // body then being left for the caller (emptied when inPlace).
  bool decodedIsWireBody(bool inPlace);
  // Every Content-Length value (long and compact) reads as this number.
  bool lengthValuesAgree(uint32_t first) const;
  bool parseMultipart(const char*& cursor, const char* end, const aString& boundary);
  bool parseMessageFromMultipart(const char*& cursor, const char* end, const aString& boundary);
  // The header that carries the length ("Content-Length", else "l"), null
  // when neither holds a value.
  const HeaderMap::Node* lengthHeader() const;
};

}  // namespace SIP
