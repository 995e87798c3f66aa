#pragma once
// SIP::Message: a SIP request or response (RFC 3261) as the stack and every
// service handle it. On top of SIP::SimpleMessage it keeps the parts of the
// start line (method, request URI, status, reason, version), the compact
// header forms (a message received in compact form is written back in
// compact form, in the fixed header order), comma-list normalisation, a
// multipart body as a list of parts, the transport addresses, and a summary
// line for logs. Messages are reference-counted and passed around through
// SIP::MessagePtr. The keep-alive of stream connections is the pseudo-method
// "KEEPALIVE", written as a bare blank line.
#include <cstdint>
#include <utility>

#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SIP/Types/HeaderAccessors.h"
#include "SIP/Types/HeaderViews.h"
#include "SIP/Types/Method.h"
#include "SIP/Types/Multipart.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/StatusCode.h"
#include "SIP/Types/TransportUri.h"
#include "SIP/Types/Uri.h"
#include "SIP/Types/Via.h"

namespace SIP {

class SIPStackIdentity;
class SIPDialog;

class Message : public SimpleMessage, public HeaderAccessors<Message>, public virtual RefCounter {
 public:
  SIP_HEADER_ACCESSOR_USINGS(Message)
  using SimpleMessage::parse;
  using SimpleMessage::setBody;

  // Empty: method -1, status 0, empty texts, both addresses "sip" with no
  // transport.
  Message();
  // A request; the method name comes from the table for codes below 15.
  Message(int methodCode, const Uri& requestUri);
  // The same with the request URI moved in.
  Message(int methodCode, Uri&& requestUri);
  // A response; a code outside -1 and 100..699 becomes 0.
  explicit Message(int statusCode);
  // Parses received text (see parse); a failure leaves an empty message.
  Message(const char* raw, int length);
  Message(const Message& other);
  Message& operator=(const Message& other);
  ~Message() override;

  // Parses a whole received message: start line, headers, body
  // (Content-Length checked), compact names moved to their long names,
  // multipart parts read. False (and a cleared message) when it does not
  // parse.
  bool parse(const char* raw, int length);

  // ---- overridden operations ------------------------------------------------
  void clear() override;
  // Compact-aware: values held under the compact letter of a long name are
  // written first, under the letter.
  void writeHeader(const char* name, char*& cursor, HeaderNameList& written) const override;
  // "\r\n\r\n" for the keep-alive; the compact form for a message received
  // compact; else the base text.
  void toString(aString& out) const override;
  // As the base; notes first whether any compact letter is held at all.
  void writeHeaders(aString& out, char*& cursor) const override;
  // "Allow", "Path" and "Service-Route".
  bool isCommaSeparated(const char* name) const override;
  bool requiresHeaderEnd() const override { return true; }

  // The text for logs: as toString with the values of the secret headers
  // (SimpleMessage::isSecretHeader) masked.
  void toLogString(aString& out) const;
  // Logs the whole message (debug) with secrets masked.
  void dump(const char* prefix = "") const;

  // ---- start line ------------------------------------------------------------
  const Method& getMethod() const { return m_method; }
  void setMethod(const Method& method);
  int getStatusCode() const { return m_statusCode; }
  void setStatusCode(int code);
  // The request URI, parsed from the request line on first use.
  const Uri& getRequestUri() const {
    if (m_requestUriPending) parseRequestUri();
    return m_requestUri;
  }
  void setRequestUri(const Uri& uri);
  const aString& getRequestUriText() const { return m_requestUriText; }
  const aString& getReasonPhrase() const { return m_reasonPhrase; }
  void setReasonPhrase(const aString& reason);
  const aString& getVersion() const { return m_version; }

  bool isRequest() const { return m_method.isValid(); }
  bool isResponse() const { return m_statusCode != 0; }
  bool isTimeoutResponse() const { return m_statusCode == -1; }
  bool isAck() const { return m_method.getCode() == Method::ACK; }
  bool isKeepAlive() const { return m_method.getCode() == Method::KEEPALIVE; }
  // A request line whose method is not in the table (an extension method):
  // not isRequest, its name kept as written, code -1.
  bool isUnknownMethodRequest() const {
    return m_statusCode == 0 && m_method.getCode() == Method::METHOD_UNKNOWN && !m_method.getName().isEmpty();
  }
  // For a response the method of the CSeq; for a request the invalid method.
  Method getCSeqMethod() const;

  // ---- headers and state -------------------------------------------------------
  // Parses the first "Via" (or "v") value; false when there is none.
  bool getTopVia(Via& via) const;
  // What getTopVia answers, read without building the Via.
  bool hasValidTopVia() const;
  // hasValidTopVia; when no branch is kept yet, a valid first "Via" value's
  // branch is kept as getTopViaBranch keeps it (one reading serves both).
  // `viaBranch` receives the branch of the first "Via" value as
  // getTopViaBranch would read it with none kept (empty when there is none).
  bool readTopVia(aString& viaBranch);
  // The value getTopVia reads: the first "Via" value, else the first "v"
  // value; null when there is neither. `full` is true for a "Via" value.
  const aString* topViaValue(bool& full) const;
  // getTopVia, unless `via` already holds the text of the top "Via" value
  // (a Via this message gave before and that has not changed since).
  bool refreshTopVia(Via& via) const;
  // The transaction branch when set, else the top Via's branch (cached).
  const aString& getTopViaBranch();
  // Copies a transaction's branch and word.
  void attachTransaction(const aString& branch, uint32_t word);
  uint32_t getTransactionWord() const { return m_transactionWord; }
  const aString& getTransactionBranch() const { return m_transactionBranch; }

  bool isValid() const;
  // What isValid checks, for a request with an unknown method: the stack
  // answers it 501 rather than dropping it.
  bool isValidUnknownMethodRequest() const;
  bool isReliableProvisional() const;
  bool isPrackAllowed() const;
  bool isOutOfDialogRequest() const;
  bool isDialogCreatingRequest() const;

  void splitMultiValueHeaders();
  void joinListHeaders();
  // Long names to compact letters; true when any compact name is present after.
  bool toCompactForm();
  // Compact letters to long names; true (and the compact flag set) when any
  // compact name was found.
  bool toLongForm();
  // Whether any compact name is present.
  bool hasCompactHeaders() const;
  bool getCompactForm() const { return m_compactForm; }
  void setCompactForm(bool compact) { m_compactForm = compact; }

  const TransportUri& getSourceAddress() const {
    if (m_sourcePending) buildSourceAddress();
    return m_source;
  }
  void setSourceAddress(const TransportUri& address) {
    m_sourcePending = false;
    m_source = address;
  }
  // The address a message arrived from; its URI is built on the first
  // getSourceAddress (most received messages only need the two below).
  void setSourceAddress(const SAL::Host& address, int transport);
  // getSourceAddress().getTransport() and .getResolvedAddress(), read
  // without building the URI.
  int getSourceTransport() const { return m_sourcePending ? m_sourceTransport : m_source.getTransport(); }
  SAL::Host getSourceResolvedAddress() const {
    return m_sourcePending ? TransportUri::withDefaultPort(m_sourceHost) : m_source.getResolvedAddress();
  }
  const TransportUri& getDestinationAddress() const { return m_destination; }
  void setDestinationAddress(const TransportUri& address) { m_destination = address; }
  // Takes `address` without copying it (`address` gets the previous one).
  void takeDestinationAddress(TransportUri& address) { m_destination.swap(address); }
  void setDestinationAddress(const SAL::Host& address, int transport);

  // ---- typed views ------------------------------------------------------------
  // The values transactions and dialogs match on, read on first use and
  // cached; a view stays valid until its header value changes. Null when the
  // header (or the value at the index) is absent or does not parse. Like the
  // rest of a message, not synchronised: one thread uses a message at a time.
  const ViaView* viaView(int index = 0) const;
  const AddressView* fromView() const;
  const AddressView* toView() const;
  const AddressView* contactView(int index = 0) const;
  const AddressView* routeView(int index = 0) const;
  const AddressView* recordRouteView(int index = 0) const;
  const CSeqView* cseqView() const;
  const ContentTypeView* contentTypeView() const;

  // "<method or reason> <request URI> [Call id '..', ][From tag '..', ][To tag '..', ][Branch '..']".
  aString getSummary() const;

  // References the stack attaches (the context must not be null).
  void setContext(const SAL::SmartPtr<RefCounter>& context);
  const SAL::SmartPtr<RefCounter>& getContext() const { return m_context; }
  void setSecondReference(const SAL::SmartPtr<RefCounter>& reference) { m_secondReference = reference; }
  const SAL::SmartPtr<RefCounter>& getSecondReference() const { return m_secondReference; }
  void setIdentityText(const aString& text) { m_identityText = text; }
  const aString& getIdentityText() const { return m_identityText; }
  void setStackText(const aString& text) { m_stackText = text; }
  const aString& getStackText() const { return m_stackText; }
  uint32_t getFlags() const { return m_flags; }
  void setFlags(uint32_t flags) { m_flags = flags; }
  int64_t getCreationTime() const { return m_creationTime; }
  // A received message's time is the one its bytes reached the system.
  void setCreationTime(int64_t timeMs) { m_creationTime = timeMs; }

  // ---- what the SIP stack binds to a message ------------------------------------
  // The stack identity and the dialog the message belongs to (counted
  // references; the typed accessors are defined by the stack layer).
  void setIdentity(const SAL::SmartPtr<SIPStackIdentity>& identity);
  SAL::SmartPtr<SIPStackIdentity> getIdentity() const;
  void setDialog(const SAL::SmartPtr<SIPDialog>& dialog);
  SAL::SmartPtr<SIPDialog> getDialog() const;
  // The transaction that owns the message: records its kind (0 client,
  // 1 server, -1 none) and drops the cached top-Via branch.
  void setTransaction(int kind) {
    m_stackBinding.transactionKind = kind;
    m_transactionBranch.empty();
  }
  // A response or ACK takes over the branch and kind of its transaction.
  void setTransaction(const aString& branch, int kind) {
    m_stackBinding.transactionKind = kind;
    m_transactionBranch = branch;
  }
  int getTransactionKind() const { return m_stackBinding.transactionKind; }
  // Set by the creator when the transport must not rewrite the Contact.
  bool getKeepContact() const { return m_stackBinding.keepContact; }
  void setKeepContact(bool keep) { m_stackBinding.keepContact = keep; }
  // The SigComp compartment the message is compressed for (empty: none).
  const aString& getCompartmentId() const { return m_stackBinding.compartmentId; }
  void setCompartmentId(const aString& id) { m_stackBinding.compartmentId = id; }

  // ---- the text sent --------------------------------------------------------------
  // A transaction that answers retransmissions with its final response's
  // text asks for the text the transport writes when it sends the response,
  // rather than writing the response a second time. A transport that writes
  // the message as text hands that text over with keepSentText; the asker
  // takes it after the send. Neither the request nor the text is copied
  // with the message.
  void askForSentText() {
    m_wantSentText = true;
    m_sentText.empty();
  }
  void keepSentText(aString&& text) {
    if (m_wantSentText) m_sentText = std::move(text);
  }
  // The text kept since askForSentText (false when the message was not
  // written as text since); stops asking.
  bool takeSentText(aString& out);

  // ---- multipart body -----------------------------------------------------------
  int getPartCount() const { return m_parts.getPartCount(); }
  bool getPart(int index, SimpleMessage& out) const { return m_parts.getPart(index, out); }
  const Mime& getParts() const { return m_parts; }
  void addPart(const SimpleMessage& part);
  // A part with "Content-Type", the body and "Content-Length".
  void addPart(const aString& contentType, const aString& body);
  bool removePart(int index);
  void setMultipartType(const aString& type) { m_multipartType = type; }
  bool findPart(const char* contentType, SimpleMessage& out, int occurrence = 0) const {
    return m_parts.findPart(contentType, out, occurrence);
  }
  const aString& getMultipartBoundary() const { return m_multipartBoundary; }
  // The base setBody with the length set; a multipart body's parts are read.
  void setBody(const char* bytes, int length);
  void setBody(const aString& body) { setBody(body.c_str(), body.getLength()); }

 protected:
  bool isSuppressedHeader(const aString& name) const override;

 private:
  friend class MessagePtr;
  void buildStartLine();
  // Reads the request or status line (three elements, one blank between
  // each, version "SIP/2.0"); false when it is malformed.
  bool parseStartLine(const char* line, const char* eol);
  // Known headers: no empty value where one is required, addresses well formed.
  bool checkHeaderValues() const;
  void updateMultipart();
  // 0 to long, 1 to compact, 2 test only.
  bool convertCompact(int direction);

  // The cached typed views (created on first use; never copied).
  struct ViewCache;
  mutable ViewCache* m_views = nullptr;
  // While writing: whether any header is held under a one-letter name.
  mutable bool m_writingCompact = true;
  void dropViews() const;

  bool m_compactForm = false;
  SAL::SmartPtr<RefCounter> m_context;
  SAL::SmartPtr<RefCounter> m_secondReference;
  aString m_transactionBranch;
  uint32_t m_transactionWord = 0;
  Method m_method;
  int m_statusCode = 0;
  aString m_requestUriText;
  mutable SipUri m_requestUri;
  // The request URI text is read but its parse is left for the first use.
  mutable bool m_requestUriPending = false;
  void parseRequestUri() const;
  aString m_reasonPhrase;
  aString m_version;
  aString m_multipartType;
  aString m_multipartBoundary;
  Mime m_parts;
  aString m_stackText;
  // While m_sourcePending, m_source is yet to take m_sourceHost and
  // m_sourceTransport (TransportUri::setAddress).
  mutable TransportUri m_source;
  SAL::Host m_sourceHost;
  int m_sourceTransport = TransportUri::TRANSPORT_DEFAULT;
  mutable bool m_sourcePending = false;
  void buildSourceAddress() const;
  TransportUri m_destination;
  aString m_identityText;
  uint32_t m_flags = 0;
  int64_t m_creationTime = 0;
  struct StackBinding {
    SAL::SmartPtr<RefCounter> identity;
    SAL::SmartPtr<RefCounter> dialog;
    int transactionKind = -1;
    bool keepContact = false;
    aString compartmentId;
  } m_stackBinding;
  bool m_wantSentText = false;
  aString m_sentText;
};

// The handle through which messages are passed around: one reference to a
// message (or none).
class MessagePtr {
  SAL_RELOCATABLE(MessagePtr)

 public:
  // A new response message with status -1.
  MessagePtr();
  // The same with "Call-ID" set.
  explicit MessagePtr(const aString& callId);
  // A message parsed from received bytes (comma lists split, a gzip body
  // inflated); null when the text does not parse.
  MessagePtr(const char* raw, int length);
  // Takes a reference to the message (null allowed).
  explicit MessagePtr(Message* message) : m_ptr(message) {}
  MessagePtr(std::nullptr_t) {}
  MessagePtr(const MessagePtr& other) = default;
  MessagePtr& operator=(const MessagePtr& other) = default;
  MessagePtr(MessagePtr&& other) noexcept = default;
  MessagePtr& operator=(MessagePtr&& other) noexcept = default;
  virtual ~MessagePtr();

  static MessagePtr createEmpty();
  static MessagePtr createRequest(int methodCode, const Uri& requestUri);
  // The same with the request URI moved into the request.
  static MessagePtr createRequest(int methodCode, Uri&& requestUri);
  static MessagePtr createResponse(int statusCode);
  // A KEEPALIVE request to "sip:".
  static MessagePtr createKeepAlive();
  // A new handle to a deep copy (an empty message for null).
  static MessagePtr clone(const Message* message);
  static MessagePtr clone(const MessagePtr& message) { return clone(message.get()); }

  // Replaces the held message by one parsed from the bytes; true when non-null.
  bool parse(const char* raw, int length);

  Message* operator->() const { return m_ptr.operator->(); }
  Message& operator*() const { return *m_ptr; }
  Message* get() const { return m_ptr.get(); }
  bool isNull() const { return m_ptr.isNull(); }
  bool operator!() const { return m_ptr.isNull(); }
  explicit operator bool() const { return !m_ptr.isNull(); }
  bool operator==(const MessagePtr& other) const { return m_ptr == other.m_ptr; }
  void clear() { m_ptr.clear(); }

  // The message's start line (reported and the empty text for null).
  const aString& getStartLine() const;
  // The message's text; empty for null.
  void toString(aString& out) const;

 private:
  SAL::SmartPtr<Message> m_ptr;
  aString m_empty;
};

}  // namespace SIP
