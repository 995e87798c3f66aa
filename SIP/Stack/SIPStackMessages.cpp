// Request, response and ACK building, the Contact builders and the branch.
#include <cstring>
#include <utility>

#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/Random.h"
#include "SAL/Utils/StringUtils.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Types/HeaderViews.h"

// Builds the SIP messages the stack sends: new requests, responses to received requests, and the
// ACK for a response, along with the Contact values they carry. The request overloads all end in
// makeRequest, which fills headers step by step because later ones need earlier ones: tags and
// Call-ID first, then authorization, then the branch and Via. Responses and ACKs instead copy
// their identifying headers from the message they answer and attach to its transaction when one is
// found. Runtime settings read through isSet switch optional headers on or off, and the identity
// supplies addresses, limits and credentials. The builders return a null MessagePtr when a
// required input is missing, so callers must check the result.
SAL_LOG_CHANNEL(getStackLog, "sip.stack")

namespace SIP {

using SAL::ConfigurationStore;

namespace {

// Any nonzero value counts as on. A missing key is off unless the caller passes 1 as the default,
// as is done for "Client.PANI" and "Stack.PPI".
bool isSet(const char* key, int defaultValue = 0) { return ConfigurationStore::getInt(key, defaultValue) != 0; }

// Seeding comes first, so the first number drawn does not come from an unseeded generator.
uint32_t nextRandom() {
  SAL::Math::randomizeIfUnseeded();
  return SAL::Math::random();
}

// Both paths draw three 32-bit numbers; they differ in which generator call is used. Requests pass
// false and responses true.
aString newTag(bool autoSeed) {
  uint32_t a, b, c;
  if (autoSeed) {
    a = SAL::Math::randomAutoSeed();
    b = SAL::Math::randomAutoSeed();
    c = SAL::Math::randomAutoSeed();
  } else {
    a = nextRandom();
    b = nextRandom();
    c = nextRandom();
  }
  // "%x%x-%x.0", written by hand: a tag goes into every response.
  char text[32];
  // The longest result is 8 + 8 + 1 + 8 + 2 = 27 characters, so 32 bytes are enough. Any change to
  // the tag layout must keep within that size.
  char* end = text;
  auto hex = [&end](uint32_t value) {
    char digits[8];
    int n = 0;
    // Digits come out lowest first and are then written in reverse: 0x1a3 is collected as 3, a, 1
    // and written as "1a3". The do-while makes zero come out as "0" instead of nothing, as "%x"
    // would.
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value);
    while (n) *end++ = digits[--n];
  };
  hex(a);
  hex(b);
  *end++ = '-';
  hex(c);
  *end++ = '.';
  *end++ = '0';
  // The text has no terminating zero, so the length has to be passed.
  return aString(text, int(end - text));
}

// The CSeq number of a message (0 when there is none).
uint32_t cseqNumber(const Message& message) {
  // strtoul stops at the first character that is not a digit, so "314 INVITE" gives 314.
  return uint32_t(std::strtoul(message.getCSeq().c_str(), nullptr, 10));
}

// The value of a parameter in a header value ("" when absent).
bool hasEmptyResponse(const aString& value) { return value.find("response=\"\"") >= 0; }

// A list header value that splitting into entries and trimming leaves whole:
// not empty, no comma outside quoted strings, no zero byte, no blank or line
// end at either end.
bool isPlainListEntry(const aString& value) {
  const int length = value.getLength();
  if (length == 0) return false;
  const char* text = value.c_str();
  // listEntryEnd gives the index where the entry starting at 0 ends; if that is not the full
  // length, the value holds more than one entry. The zero byte is searched with memchr because a
  // string function would stop at it.
  if (listEntryEnd(value, 0) != length || std::memchr(text, '\0', size_t(length))) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return !blank(text[0]) && !blank(text[length - 1]);
}

}  // namespace

// The branch is a pure function of its inputs: the same addresses, Call-ID, request URI, local
// address and CSeq number give the same branch again, while a new CSeq number gives a new one. The
// method is not part of the text, so a CANCEL built with the same values as its INVITE gets the
// INVITE's branch, which is how SIP matches the two.
aString SIPStackImpl::computeBranch(const Uri& from, const Uri& to, const aString& callId, const Uri& requestUri,
                                    uint32_t cseq) {
  aString text;
  text.format("%s%s%s%s%s%u", from.getUriText().c_str(), to.getUriText().c_str(), callId.c_str(),
              requestUri.getUriText().c_str(), getLocalStackAddress().toString(true).c_str(), cseq);
  aString digest;
  SAL::MD5::hexDigest(text, digest);
  // This fixed prefix is required by RFC 3261; it tells receivers that the branch identifies the
  // transaction by itself.
  aString branch("z9hG4bK");
  branch.append(digest.c_str());
  return branch;
}

// Does nothing for a null identity, when SigComp is off, or when the stack runs as a proxy; the
// message then keeps the compartment it had.
void SIPStackImpl::setCompartment(Message& message, SIPStackIdentity* identity) {
  if (identity && isSet("Sip.SigComp") && !isSet("Stack.IsProxy")) message.setCompartmentId(identity->getSipInstance());
}

// The request URI also serves as the To address, and the identity picks the From that suits its
// scheme. The identity is checked here because it is used before makeRequest can check it.
MessagePtr SIPStackImpl::createRequest(IdentityPtr identity, int method, uint32_t cseq, const Uri& requestUri,
                                       const char* callId, const char* fromTag, const char* toTag) {
  if (!identity) {
    SAL_REPORT("pIdentity");
    return MessagePtr(nullptr);
  }
  return createRequest(identity, identity->getUriForScheme(requestUri), requestUri, method, cseq, requestUri, callId,
                       fromTag, toTag);
}

// Here the caller chooses the From, while the request URI still doubles as the To.
MessagePtr SIPStackImpl::createRequest(IdentityPtr identity, const Uri& from, int method, uint32_t cseq,
                                       const Uri& requestUri, const char* callId, const char* fromTag,
                                       const char* toTag) {
  return createRequest(identity, from, requestUri, method, cseq, requestUri, callId, fromTag, toTag);
}

// The null pointers tell makeRequest that it owns none of the addresses, so it works on copies and
// the caller's objects stay unchanged.
MessagePtr SIPStackImpl::createRequest(IdentityPtr identity, const Uri& from, const Uri& to, int method, uint32_t cseq,
                                       const Uri& requestUri, const char* callId, const char* fromTag,
                                       const char* toTag) {
  return makeRequest(identity, from, to, nullptr, nullptr, method, cseq, requestUri, nullptr, callId, fromTag,
                     toTag);
}

// Saves the copies by giving up the caller's objects: the request URI is moved into the message,
// and valid From and To objects receive the tags. Callers must not rely on the old values of any
// of the three afterwards.
MessagePtr SIPStackImpl::createRequestTaking(IdentityPtr identity, Uri&& from, Uri&& to, int method, uint32_t cseq,
                                             Uri&& requestUri, const char* callId, const char* fromTag,
                                             const char* toTag) {
  return makeRequest(identity, from, to, &from, &to, method, cseq, requestUri, &requestUri, callId, fromTag, toTag);
}

// Each address comes as a reference to read plus a pointer that is null unless the caller gave the
// object away. When the pointer is set, both refer to the same object, so a change through one
// shows in the other.
MessagePtr SIPStackImpl::makeRequest(IdentityPtr identity, const Uri& from, const Uri& to, Uri* ownFrom, Uri* ownTo,
                                     int method, uint32_t cseq, const Uri& givenRequestUri, Uri* ownRequestUri,
                                     const char* callId, const char* fromTag, const char* toTag) {
  if (!identity) {
    SAL_REPORT("pIdentity");
    return MessagePtr(nullptr);
  }
  // After the move givenRequestUri refers to the emptied object, so code below must not read it.
  MessagePtr message = ownRequestUri ? MessagePtr::createRequest(method, std::move(*ownRequestUri))
                                     : MessagePtr::createRequest(method, givenRequestUri);
  if (!message) return message;
  // From here on the request URI is read in the request (a copy of the one
  // given, or the one moved in).
  const Uri& requestUri = message->getRequestUri();
  Message& msg = *message;
  msg.setIdentity(identity);
  msg.setCompactForm(identity->getFlags() != 0);
  setCompartment(msg, identity.get());
  if (!m_userAgent.isEmpty()) msg.setHeader("User-Agent", m_userAgent);
  // ACK and CANCEL go out without the access network headers. The first of them is on by default,
  // the second has to be switched on.
  if (method != Method::ACK && method != Method::CANCEL) {
    if (!m_accessNetworkInfo.isEmpty() && isSet("Client.PANI", 1))
      msg.setHeader("P-Access-Network-Info", m_accessNetworkInfo);
    if (!m_lastAccessNetworkInfo.isEmpty() && isSet("Client.PLANI"))
      msg.setHeader("P-Last-Access-Network-Info", m_lastAccessNetworkInfo);
  }

  aString callIdText;
  // An empty Call-ID is treated like a null one: both start a new call identifier.
  if (callId && *callId) {
    callIdText = callId;
  } else {
    const uint32_t first = nextRandom();
    const uint32_t third = nextRandom();
    const SAL::Host local = getLocalStackAddress();
    const aString host = local.isEmpty() ? aString() : local.toUriHost(false);
    // An empty host would leave "word@" (not a valid Call-ID): the host part
    // is then left out.
    if (host.isEmpty()) callIdText.format("%x-%x-%x", first, m_callIdTag, third);
    else callIdText.format("%x-%x-%x@%s", first, m_callIdTag, third, host.c_str());
    SAL_LOG_INFO(getStackLog, "%s(%s, %s, %s) for identity '%s' => call id %s", "createRequest",
                 from.getUriText().c_str(), Method::getName(method).c_str(), requestUri.getUriText().c_str(),
                 identity->getUri().getAddress().c_str(), callIdText.c_str());
  }
  const aString fromTagText = fromTag && *fromTag ? aString(fromTag) : newTag(false);

  // The From and To take their tags in the caller's own objects when it gave
  // them (`from` and `to` then change with them, but only in their header
  // parameters: the URI texts read below stay as they were).
  Uri fromCopy;
  Uri* fromUri = ownFrom;
  // An invalid From is replaced by the identity's own URI, even if the caller gave its object
  // away; that object then receives no tag.
  if (!fromUri || !from.isValid()) {
    fromCopy = from.isValid() ? from : identity->getUriForScheme(requestUri);
    fromUri = &fromCopy;
  }
  fromUri->setHdrParameter("tag", fromTagText);

  switch (method) {
    case Method::INVITE:
    case Method::BYE:
    case Method::OPTIONS:
    case Method::MESSAGE:
    case Method::SUBSCRIBE:
    case Method::NOTIFY:
    case Method::REFER:
      // On by default. With the setting off, the header is still added when the identity has more
      // than one associated URI, since the receiver could not otherwise tell which one is
      // preferred.
      if (isSet("Stack.PPI", 1) || identity->getAssociatedUris().size() > 1) {
        Uri ppi(identity->getUriForScheme(requestUri));
        // Parameters such as a tag belong to the header the URI came from and must not appear in
        // this one.
        ppi.clearHdrParameters();
        aString value;
        value.format("<%s>", ppi.getUriText().c_str());
        if (!ppi.getDisplayName().isEmpty()) value = ppi.getNameAddrText();
        msg.setHeader("P-Preferred-Identity", value);
      }
      break;
    default:
      break;
  }

  msg.setHeader("Call-ID", callIdText);
  msg.setHeader("CSeq", aString::formatted("%u %s", cseq, Method::getName(method).c_str()));
  msg.setHeader("Max-Forwards", aString(identity->getMaxForwards()));
  msg.setHeader("From", fromUri->getNameAddrText());

  Uri toCopy;
  Uri* toUri = ownTo;
  // An invalid To falls back to the request URI, read from the message because the caller's object
  // may have been moved.
  if (!toUri || !to.isValid()) {
    toCopy = to.isValid() ? to : requestUri;
    toUri = &toCopy;
  }
  // Without a tag argument, the To keeps whatever parameters it came with; a tag is not invented
  // here, because the remote side assigns it.
  if (toTag && *toTag) toUri->setHdrParameter("tag", toTag);
  msg.setHeader("To", toUri->getNameAddrText());

  // A REGISTER announces the address to be bound, so it uses its own builder, which can add
  // instance parameters.
  const Uri contact = method == Method::REGISTER ? getRegisterContact(identity) : getContact(identity);

  if (identity->isAuthenticationEnabled()) {
    // The authenticator receives the message as built so far, so headers it may read, such as
    // Call-ID, CSeq, From and To, have to be set before this call.
    const aString value = identity->getAuthenticator()->getAuthorization(
        identity->getAuthenticationRealm(), Method::getName(method).c_str(), msg.getRequestUri(), &msg);
    // Registrars read Authorization and proxies read Proxy-Authorization. For methods other than
    // REGISTER the value is sent only if the setting is on and the value does not contain
    // response="", which carries no computed digest.
    if (method == Method::REGISTER) {
      if (!value.isEmpty()) msg.setHeader("Authorization", value);
    } else if (isSet("Stack.SetProxyAuthorization") && !value.isEmpty() && !hasEmptyResponse(value)) {
      msg.setHeader("Proxy-Authorization", value);
    }
  }

  if (method != Method::MESSAGE && method != Method::PUBLISH) msg.setHeader("Contact", contact.getNameAddrText());

  // Uses the addresses as the caller passed them, not the fallbacks chosen above for invalid ones.
  // The tags added meanwhile do not alter the hash, which takes in URI texts alone.
  const aString branch = computeBranch(from, to, callIdText, requestUri, cseq);
  aString via;
  via.format("%s/%s %s;branch=%s", "SIP/2.0", getTransportName(), getLocalStackAddress().toString(true).c_str(),
             branch.c_str());
  // Asks the receiver to send its response to the port the request came from, which helps behind
  // address translation.
  if (isSet("Stack.RPort")) via.append(";rport");
  SAL_LOG_DEBUG(getStackLog, "adding Via: %s", via.c_str());
  msg.setHeader("Via", via);
  // The request starts without a body; a caller that adds one does so after this, as
  // createRequestCopy does.
  msg.setHeader("Content-Length", "0");
  return message;
}

// Builds a follow-up to an earlier request with the same Call-ID and a CSeq number one higher: an
// original with 4 gives 5. Since that number goes into the branch, the copy gets a different
// branch and so counts as a new transaction.
MessagePtr SIPStackImpl::createRequestCopy(const MessagePtr& request) {
  if (!request) return MessagePtr(nullptr);
  const Message& original = *request;
  SipUri from(original.getFrom());
  SipUri to(original.getHeader("To"));
  MessagePtr copy = createRequest(original.getIdentity(), from, to, original.getMethod().getCode(),
                                  cseqNumber(original) + 1, original.getRequestUri(),
                                  original.getCallID().c_str(), nullptr, nullptr);
  if (!copy) return copy;
  // The qualified name calls the base class version of setBody, even if Message has its own.
  if (!original.getWireBody().isEmpty()) copy->SimpleMessage::setBody(original.getWireBody(), true);
  static const char* const kCopied[] = {"Content-Type", "Accept", "Accept-Contact", "Privacy", "Require", "Event"};
  for (const char* name : kCopied) {
    if (original.hasHeader(name)) copy->copyHeader(original, name);
  }
  const auto& headers = original.getHeaders();
  // Extension headers are found by prefix, ignoring case, because their names are not known in
  // advance.
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it->key.startsWithNoCase("X-")) copy->copyHeader(original, it->key.c_str());
  }
  return copy;
}

// Needs a transaction manager, an identity and a request with CSeq, Via, To, From and Call-ID;
// otherwise it returns null. A request without an identity is answered with the default one.
MessagePtr SIPStackImpl::createResponse(const MessagePtr& request, int status, const char* toTag) {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  if (!transactions) {
    SAL_LOG_WARN(getStackLog, "%s: Transaction manager is null", "createResponse");
    return MessagePtr(nullptr);
  }
  IdentityPtr identity = request ? request->getIdentity() : nullptr;
  if (!identity) identity = getDefaultIdentity();
  if (!identity) {
    SAL_LOG_WARN(getStackLog, "%s: Identity is null", "createResponse");
    return MessagePtr(nullptr);
  }
  if (!request) return MessagePtr(nullptr);
  const Message& req = *request;
  const int method = req.getMethod().getCode();
  // A request with a method outside the table is answered too (501).
  if ((method < 0 && !req.isUnknownMethodRequest()) || method > 14 || !req.hasCSeq() || !req.hasHeader("Via"))
    return MessagePtr(nullptr);

  // Codes outside 100 to 699 become 0, except -1, which passes through: 180 stays 180, while 700
  // becomes 0. The checks further down use status as given, not this value.
  const int code = (status == -1 || (status >= 100 && status <= 699)) ? status : 0;
  MessagePtr response = MessagePtr::createResponse(code);
  Message& msg = *response;
  msg.setCompactForm(identity->getFlags() != 0 || req.getCompactForm());
  // Must come before the next step, so that the compartment of a compressed request replaces the
  // identity's.
  setCompartment(msg, identity.get());
  // A request that arrived compressed is answered in its own compartment.
  if (!req.getCompartmentId().isEmpty() && isSet("Sip.SigComp")) msg.setCompartmentId(req.getCompartmentId());
  msg.setIdentity(identity);
  if (!m_server.isEmpty()) msg.setHeader("Server", m_server);

  MessagePtr requestCopy(request);
  const aString branch = requestCopy->getTopViaBranch();
  // Finding no transaction is not an error: the response is still built, just without being tied
  // to one.
  SAL::SmartPtr<Transaction> transaction = transactions->getTransaction(branch, req.getTransactionKind());
  if (transaction) msg.setTransaction(transaction->getBranch(), transaction->getKind());

  // Each Via value holds one entry as the parser stores it: the values are
  // copied as they are; a value with a comma outside quoted strings or with
  // outer blanks is split into its entries, each trimmed.
  const HeaderValues& vias = req.getHeaderValues("Via");
  // One value that is not plain sends all of them through the splitting path, which keeps their
  // order. That order matters because responses travel back along the Via list.
  bool plainVias = true;
  for (const aString& value : vias) plainVias = plainVias && isPlainListEntry(value);
  if (plainVias) {
    msg.copyHeader(req, "Via");
    if (getStackLog(SAL::LOG_DEBUG)) {
      for (const aString& value : vias) SAL_LOG_DEBUG(getStackLog, "Copied via %s", value.c_str());
    }
  } else {
    for (const aString& value : vias) {
      // For "v1, v2" the first stop is 2, giving "v1"; start becomes 3, the next stop is 6, and "
      // v2" is trimmed to "v2"; start is then 7 and the loop ends. A trailing comma leads to one
      // more round with an empty entry, which is skipped.
      for (int start = 0; start <= value.getLength();) {
        const int stop = listEntryEnd(value, start);
        aString entry = value.mid(start, stop - start);
        start = stop + 1;
        entry.trim();
        if (entry.isEmpty()) continue;
        msg.addHeader("Via", entry);
        SAL_LOG_DEBUG(getStackLog, "Copied via %s", entry.c_str());
      }
    }
  }
  if (!req.hasCSeq() || !req.hasHeader("To") || !req.hasFrom() || !req.hasCallID()) {
    SAL_LOG_ERROR(getStackLog, "Missing critical parameters");
    return MessagePtr(nullptr);
  }
  // The To written below replaces the copy (its place in the text is fixed).
  const bool success = status >= 100 && status <= 299;
  // Decides whether the To is rewritten with a tag or copied. A 200 is tagged even without toTag,
  // a 404 only when the caller passes one, and a response to CANCEL is never tagged here.
  const bool tagged = method != Method::CANCEL && (success || (toTag && *toTag));
  msg.copyHeader(req, "CSeq");
  if (!tagged) msg.copyHeader(req, "To");
  msg.copyHeader(req, "From");
  msg.copyHeader(req, "Call-ID");
  msg.setHeader("Max-Forwards", aString(identity->getMaxForwards()));
  // The caller of a dialog learns its route set from the Record-Route in the response, so it has
  // to be sent back for the methods that create one.
  if ((method == Method::REGISTER || method == Method::SUBSCRIBE || method == Method::INVITE ||
       method == Method::REFER) &&
      success && req.hasHeader("Record-Route"))
    msg.copyHeader(req, "Record-Route");

  if (tagged) {
    if (!success) SAL_LOG_WARN(getStackLog, "Setting remote tag for failure response code %d", status);
    const aString& to = req.getHeader("To");
    // The caller's tag wins, then the one already in the request's To, and a new one is made only
    // when both are missing. Keeping an existing tag matters because a request inside a dialog
    // must be answered with the same tag.
    aString tag = toTag && *toTag ? aString(toTag) : tagOfAddress(to);
    if (tag.isEmpty()) tag = newTag(true);
    msg.setHeader("To", addressWithTag(to, tag));
  }
  // The Contact is this stack's own address, not the sender's; the request merely decides whether
  // one is sent.
  if (req.hasContact()) msg.setHeader("Contact", getContact(identity).getNameAddrText());
  if (req.hasHeader("P-Charging-Vector")) msg.copyHeader(req, "P-Charging-Vector");
  if (req.hasHeader("P-Charging-Function-Addresses")) msg.copyHeader(req, "P-Charging-Function-Addresses");
  if (method != Method::CANCEL) {
    if (!m_accessNetworkInfo.isEmpty() && isSet("Client.PANI", 1))
      msg.setHeader("P-Access-Network-Info", m_accessNetworkInfo);
    if (!m_lastAccessNetworkInfo.isEmpty() && isSet("Client.PLANI"))
      msg.setHeader("P-Last-Access-Network-Info", m_lastAccessNetworkInfo);
  }
  msg.setHeader("Content-Length", "0");
  return response;
}

// Returns null without a transaction manager, response, identity or top Via. A missing dialog or
// transaction is merely logged, and the ACK is built without it.
MessagePtr SIPStackImpl::createAck(const MessagePtr& response) {
  SAL::SmartPtr<TransactionManagerImpl> transactions = getManagerImpl();
  if (!transactions) return MessagePtr(nullptr);
  if (!response) {
    SAL_REPORT("Message");
    return MessagePtr(nullptr);
  }
  MessagePtr resp(response);
  if (resp->getStatusCode() == 0) SAL_LOG_WARN(getStackLog, "%s: we should only be called for responses", "createAck");
  // A negative transaction kind is looked up as 0.
  SAL::SmartPtr<Transaction> transaction =
      transactions->getTransaction(resp->getTopViaBranch(), resp->getTransactionKind() < 0 ? 0 : resp->getTransactionKind());
  SAL::SmartPtr<SIPDialog> dialog = resp->getDialog();
  // A response that is not linked to a dialog itself can still reach it through the request stored
  // in its transaction.
  if (!dialog && resp->isResponse() && transaction && transaction->getRequest())
    dialog = transaction->getRequest()->getDialog();
  if (!dialog) {
    SAL_LOG_WARN(getStackLog, "%s: can't find original request for call-id %s", "createAck",
                 resp->getCallID().c_str());
  }
  const int status = resp->getStatusCode();
  const bool inviteResponse = resp->getCSeqMethod().getCode() == Method::INVITE;
  const bool is2xx = status >= 200 && status <= 299;
  SipUri requestUri;
  // A 2xx to an INVITE sets up the dialog, and its Contact names where the peer wants further
  // requests, so the ACK goes there. The display name and header parameters are removed because
  // they have no place in a request URI.
  if (inviteResponse && is2xx && resp->hasContact()) {
    requestUri.parseAddress(resp->getContact());
    requestUri.clearHdrParameters();
    requestUri.setDisplayName("");
  } else {
    SipUri source(resp->getMethod().isValid() ? resp->getFrom() : resp->getHeader("To"));
    source.toAddressOnly(requestUri);
  }
  IdentityPtr identity = resp->getIdentity();
  if (!identity) {
    SAL_REPORT("pIdentity");
    return MessagePtr(nullptr);
  }
  MessagePtr ack = MessagePtr::createRequest(Method::ACK, requestUri);
  Message& msg = *ack;
  msg.setDialog(dialog);
  msg.setIdentity(identity);
  msg.setCompactForm(identity->getFlags() != 0 || resp->getCompactForm());
  setCompartment(msg, identity.get());
  // In SIP the ACK for a 2xx is a transaction of its own, while the ACK for any other final
  // response belongs to the INVITE's transaction and so takes over its branch and kind.
  if (inviteResponse && is2xx) {
    SAL_LOG_DEBUG(getStackLog, "%s: Creating ack for 2xx response in new transaction", "createAck");
  } else if (transaction) {
    msg.setTransaction(transaction->getBranch(), transaction->getKind());
  } else {
    SAL_LOG_WARN(getStackLog, "This request does not have a transaction associated to it.");
  }
  if (!m_userAgent.isEmpty()) msg.setHeader("User-Agent", m_userAgent);
  msg.copyHeader(*resp, "Call-ID");
  // The ACK must repeat the number of the INVITE it confirms: "314 INVITE" in the response gives
  // "314 ACK".
  msg.setHeader("CSeq", aString::formatted("%u ACK", cseqNumber(*resp)));
  msg.setHeader("Max-Forwards", aString(identity->getMaxForwards()));
  msg.copyHeader(*resp, "From");
  msg.copyHeader(*resp, "To");
  if (identity->isAuthenticationEnabled()) {
    const aString value = identity->getAuthenticator()->getAuthorization(identity->getAuthenticationRealm(), "ACK",
                                                                         msg.getRequestUri(), &msg);
    if (isSet("Stack.SetProxyAuthorization") && value.find("response=") >= 0)
      msg.setHeader("Proxy-Authorization", value);
  }
  msg.setHeader("Contact", getContact(identity).getNameAddrText());
  Via top;
  // The transport, sent-by address and branch of the ACK's Via are taken from the response's top
  // Via, so without it no ACK can be made.
  if (!resp->getTopVia(top)) {
    SAL_LOG_WARN(getStackLog, "Could not find top VIA in request; cannot create valid ack");
    return MessagePtr(nullptr);
  }
  aString via;
  via.format("SIP/2.0/%s %s;branch=%s", top.getTransport().c_str(), top.getSentByText().c_str(),
             top.getBranch().c_str());
  if (isSet("Stack.RPort")) via.append(";rport");
  msg.setHeader("Via", via);
  // The dialog's routes come first, for a 2xx or whenever it has a route set. Otherwise the Route
  // of the original request is reused, so that the ACK passes the same proxies as the INVITE,
  // unless the ACK already has one.
  if (dialog && (is2xx || dialog->hasRouteSet())) {
    dialog->addRouteHeaders(ack);
  } else if (transaction && transaction->getRequest() && transaction->getRequest()->hasHeader("Route") &&
             !msg.hasHeader("Route")) {
    msg.copyHeader(*transaction->getRequest(), "Route");
  }
  if (resp->hasHeader("Accept-Contact")) msg.copyHeader(*resp, "Accept-Contact");
  if (resp->hasHeader("Reject-Contact")) msg.copyHeader(*resp, "Reject-Contact");
  if (resp->hasHeader("Request-Disposition")) msg.copyHeader(*resp, "Request-Disposition");
  msg.setHeader("Content-Length", "0");
  return ack;
}

// Puts the local address used towards the proxy into the contact. Without an active transport or a
// valid proxy address, found stays false and both contact and local are left untouched, so callers
// may read local only when found is true.
void SIPStackImpl::replaceContactHost(Uri& contact, bool& found, SAL::Host& local) {
  found = false;
  SAL::SmartPtr<SIPTransport> transport = getActiveTransport();
  if (!transport) return;
  // The proxy's address, read in place when that needs no lookup (the
  // common case: a numeric proxy, or one resolved already).
  SAL::Host address;
  uint16_t port = 0;
  if (!readProxyAddress(getTransport(), address, port)) {
    SipUri proxy(getCurrentProxy());
    address = proxy.resolveHost();
    port = proxy.getPort();
  }
  if (!address.isValid()) return;
  // The port is set before getLocal, which picks the local address for this particular
  // destination.
  address.setPort(port);
  local = transport->getLocal(address);
  contact.setHost(local.toUriHost(false));
  contact.setPort(local.getPort());
  found = true;
}

// Starts from the identity's original URI and, if enabled, adds what lets a registrar recognise
// this device across registrations. A null identity gives an empty Uri.
Uri SIPStackImpl::getRegisterContact(IdentityPtr identity) {
  if (!identity) return Uri();
  Uri contact(identity->getOriginalUri());
  bool found = false;
  SAL::Host local;
  replaceContactHost(contact, found, local);
  if (isSet("Stack.SipInstance")) {
    if (!isSet("Stack.Zennet.Contact")) {
      const aString instance = identity->getInstanceId();
      if (!instance.isEmpty()) {
        // The instance goes either into a header parameter, quoted and in angle brackets, as in
        // +sip.instance="<id>", or into the URI itself as "gr", but not both.
        if (!isSet("Stack.Gruu")) contact.setHdrParameter("+sip.instance", aString::formatted("\"<%s>\"", instance.c_str()));
        else contact.setUriParameter("gr", instance);
      }
    } else {
      const aString urn = identity->getImeiSvUrn();
      if (!urn.isEmpty()) contact.setHdrParameter("+sip.instance", aString::formatted("\"<%s>\"", urn.c_str()));
      // local holds an address only if the host was replaced, hence the check.
      if (found) contact.setHdrParameter("ip", local.toUriHost(false));
    }
  }
  return contact;
}

// Builds the Contact for everything except REGISTER, with the scheme forced to "sip". A null
// identity gives an empty Uri.
Uri SIPStackImpl::getContact(IdentityPtr identity) {
  if (!identity) return Uri();
  Uri contact = identity->getContactUri();
  if (!(contact.getScheme() == "sip")) contact.setScheme("sip");
  // A URI with "gr" is a GRUU, whose host part is what makes it reachable from elsewhere, so it is
  // kept unless the setting says to ignore that. Here found and local are just needed for the
  // call; if no address is found, the contact keeps its host.
  if (getActiveTransport() && (isSet("Stack.IgnoreGruuContactHeader") || !contact.hasParameter("gr"))) {
    bool found = false;
    SAL::Host local;
    replaceContactHost(contact, found, local);
  }
  return contact;
}

}  // namespace SIP
