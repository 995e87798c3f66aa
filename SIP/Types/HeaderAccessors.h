/*
 * Pastes a member name and a header name into forwarding methods, so a call such as getVia(1)
 * becomes getHeader("Via", 1) on the message itself. The template keeps no data: msg() converts
 * the mixin to the deriving class M and from there to SimpleMessage, where the headers live. The
 * SIP_HDR_ macros last just for the class body and are undefined after it.
 * SIP_HEADER_ACCESSOR_USINGS stays defined, for deriving classes to merge the two names that both
 * bases declare. Each header offers a chosen subset of the operations, so calling one that was
 * left out fails at compile time.
 */
#pragma once
// SIP::HeaderAccessors<M>: the named-header members of a message class. Each
// member is one call of a generic header operation of SIP::SimpleMessage
// with the header name fixed, so services read and write SIP headers without
// spelling header names: get (value at an index), get...Count, set, add,
// has, check (logs a missing header), copy (from another message), remove
// (the whole header), find (index of the first value containing a text),
// setTop (replaces the first value when there is one) and removeTop.
//
// Mixed into every message class derived from SIP::SimpleMessage
// (class Message : public SimpleMessage, public HeaderAccessors<Message>).
// The From/To members that SimpleMessage itself has (getFrom, setFrom,
// hasFrom, setTo) are not repeated here.
#include "SAL/Containers/aString.h"
#include "SIP/Types/SimpleMessage.h"

namespace SIP {

// The default index makes getCallID() mean the first value. The reference from getHeader is handed
// on without a copy, so how long it stays valid is up to the message.
#define SIP_HDR_GET(Fn, Name) \
  const aString& get##Fn(int index = 0) const { return msg().getHeader(Name, index); }
// Has no default index on purpose: with one, a call without arguments to getContentDisposition()
// would fit both this form and SimpleMessage's own, and be ambiguous. For Content-Length, a
// modifiable uint32_t variable passed as the index selects the uint32_t& overload instead, so pass
// an int.
#define SIP_HDR_GET_AT(Fn, Name) \
  const aString& get##Fn(int index) const { return msg().getHeader(Name, index); }
// The Count suffix gives the method a name of its own, as in getViaCount(), so it never takes part
// in overloading with get.
#define SIP_HDR_COUNT(Fn, Name) \
  int get##Fn##Count() const { return msg().getHeaderCount(Name); }
// The value goes to setHeader as given; nothing at this level checks its syntax or splits lists.
#define SIP_HDR_SET(Fn, Name) \
  void set##Fn(const aString& value) { msg().setHeader(Name, value); }
// Same signature as set, so swapping the two compiles silently; the difference lies wholly in the
// generic operation called.
#define SIP_HDR_ADD(Fn, Name) \
  void add##Fn(const aString& value) { msg().addHeader(Name, value); }
// Const like get and count, so it works on a const message through the const overload of msg().
#define SIP_HDR_HAS(Fn, Name) \
  bool has##Fn() const { return msg().hasHeader(Name); }
// Answers like has but logs when the header is missing, so it suits mandatory headers; for
// optional ones has avoids the log entry.
#define SIP_HDR_CHECK(Fn, Name) \
  bool check##Fn() const { return msg().checkHeader(Name); }
// The object called on is the destination and the argument the source. The parameter is
// SimpleMessage rather than M, so headers can be carried between different message classes. One
// name serves both sides, so a header can't be copied under another name.
#define SIP_HDR_COPY(Fn, Name) \
  void copy##Fn(const SimpleMessage& other) { msg().copyHeader(other, Name); }
// Takes no index: it drops the header with all its values. To drop just the first Route value use
// removeTopRoute().
#define SIP_HDR_REMOVE(Fn, Name) \
  void remove##Fn() { msg().removeHeader(Name); }
// Takes a plain C string, unlike the aString of the writers. The result is an index that
// getRequire(index) accepts; Supported has no get here, so its index mainly tells where a tag was
// found.
#define SIP_HDR_FIND(Fn, Name) \
  int find##Fn(const char* text) const { return msg().findHeaderValue(Name, text); }
// Relies on a value being there to replace; to create a header that may be absent, use set or add
// where the header offers them.
#define SIP_HDR_SETTOP(Fn, Name) \
  void setTop##Fn(const aString& value) { msg().replaceFirstHeaderValue(Name, value); }
// Instantiated for Route alone, where SIP routing consumes the topmost entry hop by hop.
#define SIP_HDR_REMOVETOP(Fn, Name) \
  void removeTop##Fn() { msg().removeFirstHeaderValue(Name); }

// M must derive from both this template and SimpleMessage, and neither may be a virtual base, or
// the casts in msg() fail to compile. M is still incomplete when this base is instantiated; that
// works because member bodies are instantiated when first used. A member named like one of
// SimpleMessage's makes the name ambiguous in M unless both are brought in with using, so such
// names are left out or listed in SIP_HEADER_ACCESSOR_USINGS.
template <class M>
class HeaderAccessors {
 public:
  // Groups follow the header names roughly alphabetically, and a group's lines are all that the
  // header offers: Accept can be set, extended and copied but not read. To offer more, add the
  // macro line with exactly the same name string.
  SIP_HDR_SET(Accept, "Accept")
  SIP_HDR_ADD(Accept, "Accept")
  SIP_HDR_COPY(Accept, "Accept")

  SIP_HDR_GET(AcceptContact, "Accept-Contact")
  SIP_HDR_COUNT(AcceptContact, "Accept-Contact")
  SIP_HDR_SET(AcceptContact, "Accept-Contact")
  SIP_HDR_ADD(AcceptContact, "Accept-Contact")
  SIP_HDR_HAS(AcceptContact, "Accept-Contact")
  SIP_HDR_CHECK(AcceptContact, "Accept-Contact")
  SIP_HDR_COPY(AcceptContact, "Accept-Contact")
  SIP_HDR_REMOVE(AcceptContact, "Accept-Contact")

  SIP_HDR_GET(AcceptEncoding, "Accept-Encoding")
  SIP_HDR_SET(AcceptEncoding, "Accept-Encoding")
  SIP_HDR_HAS(AcceptEncoding, "Accept-Encoding")

  SIP_HDR_SET(Allow, "Allow")
  SIP_HDR_HAS(Allow, "Allow")
  SIP_HDR_COPY(Allow, "Allow")
  void addAllowPrack() { msg().addHeader("Allow", "PRACK"); }

  // Offers a presence test only; the value has no accessor here.
  SIP_HDR_HAS(AuthenticationInfo, "Authentication-Info")

  SIP_HDR_GET(Authorization, "Authorization")
  SIP_HDR_SET(Authorization, "Authorization")
  SIP_HDR_HAS(Authorization, "Authorization")

  SIP_HDR_GET(CallID, "Call-ID")
  SIP_HDR_COUNT(CallID, "Call-ID")
  SIP_HDR_SET(CallID, "Call-ID")
  SIP_HDR_HAS(CallID, "Call-ID")
  SIP_HDR_CHECK(CallID, "Call-ID")
  SIP_HDR_COPY(CallID, "Call-ID")

  SIP_HDR_GET(Contact, "Contact")
  SIP_HDR_COUNT(Contact, "Contact")
  SIP_HDR_SET(Contact, "Contact")
  SIP_HDR_HAS(Contact, "Contact")
  SIP_HDR_COPY(Contact, "Contact")
  SIP_HDR_REMOVE(Contact, "Contact")
  SIP_HDR_SETTOP(Contact, "Contact")

  // SimpleMessage::getContentDisposition() gives the parsed value; this
  // one the text at an index.
  SIP_HDR_GET_AT(ContentDisposition, "Content-Disposition")
  SIP_HDR_SET(ContentDisposition, "Content-Disposition")
  SIP_HDR_HAS(ContentDisposition, "Content-Disposition")
  void addContentDispositionNotification() { msg().addHeader("Content-Disposition", "notification"); }
  // Calls setHeader where the notification form above calls addHeader, so the two treat a
  // disposition already in the message differently.
  void setContentDispositionRecipientList() { msg().setHeader("Content-Disposition", "recipient-list"); }

  // The default index is possible here because this name isn't among those merged by
  // SIP_HEADER_ACCESSOR_USINGS, unlike its neighbours Content-Disposition and Content-Length.
  SIP_HDR_GET(ContentEncoding, "Content-Encoding")
  SIP_HDR_SET(ContentEncoding, "Content-Encoding")
  SIP_HDR_HAS(ContentEncoding, "Content-Encoding")

  // SimpleMessage::getContentLength(uint32_t&) reads the number; this one
  // gives the text at an index.
  SIP_HDR_GET_AT(ContentLength, "Content-Length")
  SIP_HDR_SET(ContentLength, "Content-Length")
  SIP_HDR_HAS(ContentLength, "Content-Length")

  SIP_HDR_GET(ContentTransferEncoding, "Content-Transfer-Encoding")
  SIP_HDR_SET(ContentTransferEncoding, "Content-Transfer-Encoding")
  SIP_HDR_HAS(ContentTransferEncoding, "Content-Transfer-Encoding")

  SIP_HDR_COUNT(ContentType, "Content-Type")
  SIP_HDR_SET(ContentType, "Content-Type")
  SIP_HDR_COPY(ContentType, "Content-Type")
  void setContentTypeSdp() { msg().setHeader("Content-Type", "application/sdp"); }

  // This name has no entry in the known-header table, so findHeaderId gives HDR_UNKNOWN for it;
  // the accessors work by name and don't depend on an id.
  SIP_HDR_GET(ContributionID, "Contribution-ID")
  SIP_HDR_COUNT(ContributionID, "Contribution-ID")
  SIP_HDR_SET(ContributionID, "Contribution-ID")
  SIP_HDR_HAS(ContributionID, "Contribution-ID")
  SIP_HDR_COPY(ContributionID, "Contribution-ID")

  SIP_HDR_GET(CSeq, "CSeq")
  SIP_HDR_COUNT(CSeq, "CSeq")
  SIP_HDR_SET(CSeq, "CSeq")
  SIP_HDR_HAS(CSeq, "CSeq")

  SIP_HDR_GET(Event, "Event")
  SIP_HDR_SET(Event, "Event")
  SIP_HDR_HAS(Event, "Event")
  SIP_HDR_COPY(Event, "Event")

  SIP_HDR_GET(Expires, "Expires")
  SIP_HDR_SET(Expires, "Expires")
  SIP_HDR_HAS(Expires, "Expires")
  SIP_HDR_COPY(Expires, "Expires")

  // getFrom, setFrom and hasFrom are SimpleMessage's own.
  SIP_HDR_COUNT(From, "From")
  SIP_HDR_CHECK(From, "From")

  SIP_HDR_SET(MaxForwards, "Max-Forwards")

  SIP_HDR_GET(MinExpires, "Min-Expires")
  SIP_HDR_HAS(MinExpires, "Min-Expires")

  SIP_HDR_GET(MinSE, "Min-SE")
  SIP_HDR_SET(MinSE, "Min-SE")
  SIP_HDR_HAS(MinSE, "Min-SE")
  SIP_HDR_COPY(MinSE, "Min-SE")

  SIP_HDR_SET(PAccessNetworkInfo, "P-Access-Network-Info")

  SIP_HDR_GET(PAssertedIdentity, "P-Asserted-Identity")
  SIP_HDR_COUNT(PAssertedIdentity, "P-Asserted-Identity")
  SIP_HDR_HAS(PAssertedIdentity, "P-Asserted-Identity")

  SIP_HDR_GET(PAssociatedURI, "P-Associated-URI")
  SIP_HDR_COUNT(PAssociatedURI, "P-Associated-URI")

  SIP_HDR_GET(PCalledPartyID, "P-Called-Party-ID")
  SIP_HDR_HAS(PCalledPartyID, "P-Called-Party-ID")

  SIP_HDR_HAS(PChargingFunctionAddresses, "P-Charging-Function-Addresses")
  SIP_HDR_COPY(PChargingFunctionAddresses, "P-Charging-Function-Addresses")

  SIP_HDR_HAS(PChargingVector, "P-Charging-Vector")
  SIP_HDR_COPY(PChargingVector, "P-Charging-Vector")

  SIP_HDR_SET(PPreferredIdentity, "P-Preferred-Identity")

  SIP_HDR_GET(Privacy, "Privacy")
  SIP_HDR_SET(Privacy, "Privacy")
  SIP_HDR_HAS(Privacy, "Privacy")
  SIP_HDR_COPY(Privacy, "Privacy")

  SIP_HDR_COUNT(ProxyAuthorization, "Proxy-Authorization")
  SIP_HDR_SET(ProxyAuthorization, "Proxy-Authorization")
  SIP_HDR_HAS(ProxyAuthorization, "Proxy-Authorization")
  SIP_HDR_REMOVE(ProxyAuthorization, "Proxy-Authorization")

  SIP_HDR_SET(ProxyRequire, "Proxy-Require")

  SIP_HDR_GET(RAck, "RAck")
  SIP_HDR_COUNT(RAck, "RAck")
  SIP_HDR_SET(RAck, "RAck")

  SIP_HDR_GET(Reason, "Reason")
  SIP_HDR_ADD(Reason, "Reason")
  SIP_HDR_HAS(Reason, "Reason")
  SIP_HDR_COPY(Reason, "Reason")

  SIP_HDR_GET(RecordRoute, "Record-Route")
  SIP_HDR_COUNT(RecordRoute, "Record-Route")
  SIP_HDR_HAS(RecordRoute, "Record-Route")
  SIP_HDR_COPY(RecordRoute, "Record-Route")

  SIP_HDR_GET(ReferSub, "Refer-Sub")
  SIP_HDR_SET(ReferSub, "Refer-Sub")
  SIP_HDR_HAS(ReferSub, "Refer-Sub")

  SIP_HDR_GET(ReferTo, "Refer-To")
  SIP_HDR_SET(ReferTo, "Refer-To")
  SIP_HDR_HAS(ReferTo, "Refer-To")
  SIP_HDR_CHECK(ReferTo, "Refer-To")
  SIP_HDR_COPY(ReferTo, "Refer-To")

  SIP_HDR_GET(ReferredBy, "Referred-By")
  SIP_HDR_SET(ReferredBy, "Referred-By")
  SIP_HDR_HAS(ReferredBy, "Referred-By")

  SIP_HDR_COPY(RejectContact, "Reject-Contact")

  SIP_HDR_COPY(Replaces, "Replaces")

  SIP_HDR_COPY(RequestDisposition, "Request-Disposition")
  void setRequestDispositionDefault() { msg().setHeader("Request-Disposition", "proxy, fork, recurse, parallel"); }

  // findRequire matches a value that contains the text, not one equal to it: searching for "rel"
  // also hits "100rel". Pass the whole option tag, and compare the value found where an exact
  // match matters.
  SIP_HDR_GET(Require, "Require")
  SIP_HDR_SET(Require, "Require")
  SIP_HDR_ADD(Require, "Require")
  SIP_HDR_HAS(Require, "Require")
  SIP_HDR_COPY(Require, "Require")
  SIP_HDR_FIND(Require, "Require")

  SIP_HDR_GET(RetryAfter, "Retry-After")
  SIP_HDR_COUNT(RetryAfter, "Retry-After")
  SIP_HDR_HAS(RetryAfter, "Retry-After")

  SIP_HDR_GET(Route, "Route")
  SIP_HDR_COUNT(Route, "Route")
  SIP_HDR_ADD(Route, "Route")
  SIP_HDR_HAS(Route, "Route")
  SIP_HDR_COPY(Route, "Route")
  SIP_HDR_REMOVE(Route, "Route")
  SIP_HDR_SETTOP(Route, "Route")
  SIP_HDR_REMOVETOP(Route, "Route")

  SIP_HDR_GET(RSeq, "RSeq")
  SIP_HDR_COUNT(RSeq, "RSeq")
  SIP_HDR_SET(RSeq, "RSeq")

  SIP_HDR_HAS(SecurityClient, "Security-Client")
  void setSecurityClientSdesSrtp() { msg().setHeader("Security-Client", "sdes-srtp;mediasec"); }

  // Security-Verify can be written by replacing or by adding, while Security-Client above has just
  // the set form.
  SIP_HDR_HAS(SecurityVerify, "Security-Verify")
  void setSecurityVerifySdesSrtp() { msg().setHeader("Security-Verify", "sdes-srtp;mediasec"); }
  // The literal occurs in three members, this one and the two set forms for Security-Client and
  // Security-Verify, so a change of mechanism has to touch all three.
  void addSecurityVerifySdesSrtp() { msg().addHeader("Security-Verify", "sdes-srtp;mediasec"); }

  // Write-only here; Server identifies the software in responses as User-Agent does in requests.
  SIP_HDR_SET(Server, "Server")

  SIP_HDR_COUNT(ServiceRoute, "Service-Route")

  SIP_HDR_GET(SessionExpires, "Session-Expires")
  SIP_HDR_SET(SessionExpires, "Session-Expires")
  SIP_HDR_HAS(SessionExpires, "Session-Expires")
  SIP_HDR_COPY(SessionExpires, "Session-Expires")

  SIP_HDR_GET(SessionReplaces, "Session-Replaces")
  SIP_HDR_COUNT(SessionReplaces, "Session-Replaces")
  SIP_HDR_HAS(SessionReplaces, "Session-Replaces")

  SIP_HDR_GET(SIPETag, "SIP-ETag")
  SIP_HDR_HAS(SIPETag, "SIP-ETag")

  SIP_HDR_SET(SIPIfMatch, "SIP-If-Match")

  SIP_HDR_GET(Subject, "Subject")
  SIP_HDR_SET(Subject, "Subject")
  SIP_HDR_HAS(Subject, "Subject")
  SIP_HDR_COPY(Subject, "Subject")

  SIP_HDR_GET(SubscriptionState, "Subscription-State")
  SIP_HDR_COUNT(SubscriptionState, "Subscription-State")
  SIP_HDR_SET(SubscriptionState, "Subscription-State")

  SIP_HDR_ADD(Supported, "Supported")
  SIP_HDR_COPY(Supported, "Supported")
  SIP_HDR_REMOVE(Supported, "Supported")
  SIP_HDR_FIND(Supported, "Supported")

  // setTo is SimpleMessage's own.
  SIP_HDR_GET(To, "To")
  SIP_HDR_COUNT(To, "To")
  SIP_HDR_HAS(To, "To")
  SIP_HDR_CHECK(To, "To")

  SIP_HDR_GET(UserAgent, "User-Agent")
  SIP_HDR_SET(UserAgent, "User-Agent")
  SIP_HDR_HAS(UserAgent, "User-Agent")

  SIP_HDR_GET(Via, "Via")
  SIP_HDR_COUNT(Via, "Via")
  SIP_HDR_SET(Via, "Via")
  SIP_HDR_ADD(Via, "Via")
  SIP_HDR_HAS(Via, "Via")
  SIP_HDR_CHECK(Via, "Via")
  SIP_HDR_SETTOP(Via, "Via")

  SIP_HDR_SET(Warning, "Warning")
  SIP_HDR_HAS(Warning, "Warning")

  SIP_HDR_GET(WWWAuthenticate, "WWW-Authenticate")
  SIP_HDR_HAS(WWWAuthenticate, "WWW-Authenticate")

 private:
  // The cast goes down to M first because HeaderAccessors and SimpleMessage are unrelated types,
  // with no direct static_cast between them. Passing through M also lets the compiler adjust the
  // address to the SimpleMessage part. The object must really be an M, otherwise the behaviour is
  // undefined.
  SimpleMessage& msg() { return static_cast<SimpleMessage&>(static_cast<M&>(*this)); }
  // Picked inside const members; without it get, count, has, check and find would not compile.
  const SimpleMessage& msg() const { return static_cast<const SimpleMessage&>(static_cast<const M&>(*this)); }
};

#undef SIP_HDR_GET
#undef SIP_HDR_GET_AT
#undef SIP_HDR_COUNT
#undef SIP_HDR_SET
#undef SIP_HDR_ADD
#undef SIP_HDR_HAS
#undef SIP_HDR_CHECK
#undef SIP_HDR_COPY
#undef SIP_HDR_REMOVE
#undef SIP_HDR_FIND
#undef SIP_HDR_SETTOP
#undef SIP_HDR_REMOVETOP

// Brings the SimpleMessage members that share a name with an accessor into
// the deriving class, next to the accessor forms.
#define SIP_HEADER_ACCESSOR_USINGS(M)                   \
  using SimpleMessage::getContentDisposition;           \
  using HeaderAccessors<M>::getContentDisposition;      \
  using SimpleMessage::getContentLength;                \
  using HeaderAccessors<M>::getContentLength;

// The loose-route flag ("lr") of a route text read as a sip URI.
bool isLooseRoute(const aString& route);

}  // namespace SIP
