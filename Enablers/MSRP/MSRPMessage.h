#pragma once
// SIP::MSRPMessage: one MSRP request (SEND, REPORT, AUTH) or response
// (RFC 4975), and the MSRP wire format of the whole system: how a message is
// written, how a byte stream is cut into messages, how a message is parsed,
// how transaction identifiers and Message-IDs are made.
//
// The message keeps its start line, headers and body in the SimpleMessage
// base and adds the MSRP fields (method or status, transaction identifier,
// the two paths, Message-ID, Byte-Range, continuation flag, Status and the
// report headers). Every setter keeps the header it belongs to in step; the
// fields of a parsed message are read directly by the transports and the
// sessions.
//
// Writing: start line, To-Path, From-Path, the other headers in the order of
// the header map (Message-ID, Failure-Report, Byte-Range, Success-Report for
// a chunk), then only for a non-empty body Content-Type, a blank line, the
// body and CRLF, and last the end line "-------<tid><flag>\r\n". A message
// without body has no blank line.
//
// Positions and sizes of Byte-Range are unsigned 64-bit; "*" (unknown) is
// kUnknown.
//
// A message object is used by one thread at a time. Log channel
// "sip.msrpmessage3".
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// A Byte-Range value: first byte (from 1), last byte and total length; the
// last two may be unknown ("*").
struct MSRPByteRange {
  static constexpr uint64_t kUnknown = UINT64_MAX;

  uint64_t from = 1;
  uint64_t end = kUnknown;
  uint64_t total = kUnknown;

  MSRPByteRange() = default;
  // from must be 1 or more (checked and reported; the value is kept).
  MSRPByteRange(uint64_t from, uint64_t end, uint64_t total);

  bool operator==(const MSRPByteRange& other) const {
    return from == other.from && end == other.end && total == other.total;
  }
  bool operator!=(const MSRPByteRange& other) const { return !(*this == other); }

  // "from-end/total" with "*" for an unknown end or total: 1-10240/52000,
  // 1-0/0, 1-*/*.
  aString toString() const;
  // Reads "from-end/total" (end and total may be "*"). The range is set to
  // (1, *, *) first and changed only when the whole text has this shape,
  // each number fits 64 bits and from is at least 1; true then.
  bool parse(const aString& text);
};

// A Status header value: namespace, code and comment.
struct MSRPStatus {
  int32_t nameSpace = 0;
  int32_t code = 0;
  aString comment;

  MSRPStatus() = default;
  // Namespace 0.
  MSRPStatus(int32_t statusCode, const char* text) : code(statusCode), comment(text ? text : "") {}

  // Namespace and code equal (the comment does not count).
  bool operator==(const MSRPStatus& other) const { return nameSpace == other.nameSpace && code == other.code; }
  bool operator!=(const MSRPStatus& other) const { return !(*this == other); }

  // Namespace 0, code 200 or more and a comment.
  bool isValid() const { return nameSpace == 0 && code >= 200 && !comment.isEmpty(); }
  // "%03d %03d %s".
  aString toString() const;
  // Exactly three digits, a space, three digits, then nothing or a space
  // and the comment; anything else leaves the status cleared (false).
  bool parse(const aString& text);
};

class MSRPMessage : public SimpleMessage {
 public:
  enum Method : int32_t {
    MSRP_METHOD_INVALID = 0,  // a response, or not yet set
    MSRP_METHOD_SEND = 1,
    MSRP_METHOD_REPORT = 2,
    MSRP_METHOD_AUTH = 3,
  };
  enum Flag : int32_t {
    MSRP_FLAG_INVALID = 0,
    MSRP_FLAG_COMPLETE = '$',
    MSRP_FLAG_CONTINUED = '+',
    MSRP_FLAG_ABORTED = '#',
  };
  enum FailureReport : int32_t {
    FAILURE_REPORT_NO = 0,
    FAILURE_REPORT_YES = 1,
    FAILURE_REPORT_PARTIAL = 2,
  };

  // getNextMessagePos: the stream can never give a message (see there).
  static constexpr int kStreamCorrupt = -2;
  // Length of the generated identifiers (lower-case hexadecimal).
  static constexpr int kIdLength = 24;

  // Every field cleared, no transaction identifier.
  MSRPMessage();
  // A request: REPORT gets the flag '$'; a new transaction identifier. A
  // SEND has no flag until setBody, setByteRange or setEmptySend.
  explicit MSRPMessage(Method method);
  // A response: code and reason, flag '$' and a new transaction identifier
  // (the caller sets the request's with setTransactionId).
  MSRPMessage(int32_t statusCode, const char* reason);
  MSRPMessage(const MSRPMessage& other);
  MSRPMessage& operator=(const MSRPMessage& other);
  ~MSRPMessage() override;

  // ---- SimpleMessage ---------------------------------------------------------
  // The MSRP fields back to their defaults; the base's start line, headers
  // and bodies are emptied too.
  void clear() override;
  // The whole message, sized exactly before it is written.
  void toString(aString& out) const override;
  // Start line, To-Path, From-Path and every other header but Content-Type
  // (no blank line). With a null cursor the output is sized to the header
  // part alone and the cursor set to its start.
  void writeHeaders(aString& out, char*& cursor) const override;

  // ---- identifiers -------------------------------------------------------------
  void generateTransactionId();
  void setTransactionId(const aString& id);
  const aString& getTransactionId() const { return m_transactionId; }
  void setMessageId(const aString& id);
  void generateMessageId();
  const aString& getMessageId() const { return m_messageId; }
  // A new random identifier of kIdLength lower-case hexadecimal digits.
  static aString newIdentifier();

  // ---- paths -----------------------------------------------------------------------
  // "To-Path": the URI texts joined by one space.
  void setToPath(const SAL::Array<MsrpUri>& path);
  // "From-Path": the text of the last URI only (the own URI of a local path
  // that lists relays first).
  void setFromPath(const SAL::Array<MsrpUri>& path);
  const SAL::Array<MsrpUri>& getToPath() const { return m_toPath; }
  const SAL::Array<MsrpUri>& getFromPath() const { return m_fromPath; }

  // ---- chunk ------------------------------------------------------------------------
  void setByteRange(const MSRPByteRange& range);
  const MSRPByteRange& getByteRange() const { return m_byteRange; }
  // A SEND of range 1-0/0 without body.
  void setEmptySend();
  // A SEND with the body; the flag follows the range.
  void setBody(const aString& body);
  using SimpleMessage::setBody;
  // The body as carried (MSRP bodies are never transfer-decoded).
  const aString& getBody() const { return m_wireBody; }
  int32_t getContinuationFlag() const { return m_continuationFlag; }
  // Sets the flag as given ('#' for the chunk that aborts a message).
  void setContinuationFlag(int32_t flag) { m_continuationFlag = flag; }
  void updateContinuationFlag();

  // ---- reports --------------------------------------------------------------------------
  // A REPORT with flag '$' and Status 000 200 OK.
  void setStatusOk();
  const MSRPStatus& getStatus() const { return m_status; }
  void setSuccessReport(bool on);
  bool getSuccessReport() const { return m_successReport; }
  // 1 removes "Failure-Report", 2 writes "partial"; 0 writes "no".
  void setFailureReport(int32_t mode);
  int32_t getFailureReport() const { return m_failureReport; }

  // ---- kind --------------------------------------------------------------------------------
  Method getMethod() const { return m_method; }
  bool isRequest() const { return m_method != MSRP_METHOD_INVALID; }
  bool isResponse() const { return m_method == MSRP_METHOD_INVALID && m_statusCode > 0; }
  int32_t getStatusCode() const { return m_statusCode; }
  const aString& getStatusReason() const { return m_statusReason; }
  void updateRequestLine();

  // ---- stream framing and parsing ----------------------------------------------------
  // The length of the first complete message at the start of the data,
  // including the line ends that follow it; 0 while it is incomplete;
  // kStreamCorrupt when an empty transaction identifier has no end-line
  // marker. With `corrupt` given, it is set when the data can never become
  // a message (it does not begin, after CR and LF, with "MSRP ", or the end
  // line carries a flag other than '+', '#', '$'): the result is still 0
  // for those, and the caller decides.
  static int getNextMessagePos(const char* data, int length, bool* corrupt = nullptr);
  // Parses one whole message (leading CR and LF skipped).
  bool parse(const char* data, int length);
  // Parses a start line and the rest of a message (headers, body, end line).
  bool parse(const aString& startLine, const char* rest, int length);

  // ---- fields (read directly after parsing) ------------------------------------------
  Method m_method = MSRP_METHOD_INVALID;
  int32_t m_statusCode = 0;
  aString m_statusReason;
  aString m_transactionId;
  SAL::Array<MsrpUri> m_toPath;
  SAL::Array<MsrpUri> m_fromPath;
  aString m_messageId;
  MSRPByteRange m_byteRange;
  int32_t m_continuationFlag = MSRP_FLAG_INVALID;
  MSRPStatus m_status;
  bool m_successReport = false;
  int32_t m_failureReport = FAILURE_REPORT_YES;

 private:
  void clearFields();
  void copyFields(const MSRPMessage& other);
  // Bytes of the start line and the header lines writeHeaders writes.
  int headerPartSize() const;
};

}  // namespace SIP
