// RCS::OptionsManagerImpl: the capability exchange by SIP OPTIONS.
#include <cctype>
#include <cstring>
#include <string>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "Enablers/Client/impl/Retry403.h"
#include "Enablers/Client/impl/SIPClient.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/SDPSession.h"

SAL_LOG_CHANNEL(getOptionsManagerLog, "sip.options")

using SAL::aString;

namespace RCS {

namespace {

// Both prefixes are in lower case and end in "=", matching what canonicalParameter produces;
// combineFeatureTags compares them case-sensitively and takes everything after them as the value.
const char kIariPrefix[] = "+g.3gpp.iari-ref=";
const char kIcsiPrefix[] = "+g.3gpp.icsi-ref=";
const char kDefaultAllow[] = "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO";

std::string trim(const std::string& text, const char* set = " \t") {
  const size_t first = text.find_first_not_of(set);
  // Text made up only of characters from the set has no first position, and substr would throw on
  // npos.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. An empty search text would match forever and must not be passed.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A feature parameter as tags are held: its name in lower case (parameter
// names are case-insensitive in SIP) and no white space around its "=".
std::string canonicalParameter(const std::string& token) {
  // Without "=" the position is npos, and substr then takes the whole token as the name. With it,
  // +G.3gpp.iari-ref = "X" becomes +g.3gpp.iari-ref="X": the value keeps its case.
  const size_t equals = token.find('=');
  std::string name = trim(token.substr(0, equals));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (equals == std::string::npos) return name;
  return name + '=' + trim(token.substr(equals + 1));
}

bool containsTag(const SAL::Array<aString>& list, const char* tag) {
  for (const aString& item : list)
    if (item == tag) return true;
  return false;
}

void removeTag(SAL::Array<aString>& list, const char* tag) {
  // Goes from the end so that removeAt does not move an unchecked entry under the index;
  // duplicates of the tag go too.
  for (int i = list.size() - 1; i >= 0; --i)
    if (list[i] == tag) list.removeAt(i);
}

// The quoted value of a tag "<prefix>"value"" without its quotes.
aString quotedValue(const aString& tag, size_t prefixLength) {
  // The caller must have matched the prefix already, as the pointer is moved without a check. The
  // size test below keeps a lone quote from being taken for both an opening and a closing one.
  std::string value(tag.c_str() + prefixLength);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return aString(value.c_str());
}

int failureCode(int status) {
  // Folds SIP statuses into the three codes the listener gets: 403 gives 1, 404 gives 3, and one
  // not listed, such as 408 or 503, gives 2. Code 2 is also reported for a timeout, and 3 for a
  // success answer without usable tags.
  switch (status) {
    case 401:
    case 403:
    case 407:
    case 482:
    case 483:
    case 487:
      return 1;
    case 400:
    case 404:
    case 414:
    case 484:
      return 3;
    default:
      return 2;
  }
}

}  // namespace

OptionsManagerImpl::OptionsManagerImpl(SIP::SIPStack* stack) : m_stack(stack) {
  if (!stack) return;
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack->getTransactionManager();
  if (transactions) {
    transactions->addTransactionHandler(this, false);
    // Remembered so that quit takes the handler out only if it was put in.
    m_registered = true;
  }
}

OptionsManagerImpl::~OptionsManagerImpl() = default;

void OptionsManagerImpl::setIdentity(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity) {
  SAL::SmartPtr<SIP::SIPStackIdentity> old(identity);  // the replaced one is let go outside the lock
  SAL::MutexLock lock(m_lock);
  m_identity.swap(old);
}

SAL::SmartPtr<SIP::SIPStackIdentity> OptionsManagerImpl::getIdentity() {
  SAL::MutexLock lock(m_lock);
  return m_identity;
}

void OptionsManagerImpl::setClient(SIP::SIPClient* client) {
  SAL::MutexLock lock(m_lock);
  m_pClient = client;
}

SIP::SIPClient* OptionsManagerImpl::getClient() {
  SAL::MutexLock lock(m_lock);
  return m_pClient;
}

SAL::SmartPtr<SIP::SIPClient> OptionsManagerImpl::clientRef() {
  SAL::MutexLock lock(m_lock);
  // The reference is taken under the lock, so the client stays alive for the caller even if quit
  // clears m_pClient right after.
  return SAL::SmartPtr<SIP::SIPClient>(m_pClient);
}

SAL::SmartPtr<SIP::SIPStack> OptionsManagerImpl::stackRef() {
  SAL::MutexLock lock(m_lock);
  return m_stack;
}

void OptionsManagerImpl::quit() {
  // The listener goes first, so answers that arrive during the rest of the shutdown find no
  // handler and are dropped.
  setHandler(nullptr);
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  {
    SAL::MutexLock lock(m_lock);
    // The members are emptied under the lock but released, and the transaction manager called,
    // after it. From here on sendOptions returns false and incoming requests are left alone; a
    // second quit finds no stack and does nothing more.
    stack.swap(m_stack);
    identity.swap(m_identity);
    m_pClient = nullptr;
  }
  if (stack && m_registered) {
    SAL::SmartPtr<SIP::TransactionManager> transactions = stack->getTransactionManager();
    if (transactions) transactions->removeTransactionHandler(this);
    m_registered = false;
  }
}

// ---------------------------------------------------------------- feature tags

aString OptionsManagerImpl::normalizeTag(const aString& tag) {
  // Brings the spellings of a tag to one form, since tags are compared as exact text. For example,
  // +g.3gpp.iari-ref=urn:urn-7:x becomes +g.3gpp.iari-ref="urn%3Aurn-7%3Ax", and %3a is raised to
  // %3A. A bare name without "=" gets no quotes.
  std::string text(tag.c_str());
  replaceAll(text, ":", "%3A");
  replaceAll(text, "%3a", "%3A");
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return aString(text.c_str());
  // With a second "=" it is unclear where the value starts, so only the colons are changed.
  if (text.find('=', equals + 1) != std::string::npos) return aString(text.c_str());
  std::string value = text.substr(equals + 1);
  if (!value.empty() && value.front() == '"') return aString(text.c_str());
  while (!value.empty() && value.back() == '"') value.pop_back();
  return aString((text.substr(0, equals + 1) + '"' + value + '"').c_str());
}

void OptionsManagerImpl::parseFeatureParameters(const aString& text, SAL::Array<aString>& out) {
  // Appends one tag for each value and does not clear the output, so several headers can be
  // gathered in one list. For example, *;+g.3gpp.iari-ref="a,b";audio adds +g.3gpp.iari-ref="a",
  // +g.3gpp.iari-ref="b" and audio.
  const std::string all(text.c_str());
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string token = trim(all.substr(start, end - start));
    // At the last token end equals the size, so start passes it and the loop stops.
    start = end + 1;
    if (token.empty() || token == "*") continue;
    // Escaped commas are decoded before the split below, so they separate values just as plain
    // ones do.
    replaceAll(token, "%2C", ",");
    replaceAll(token, "%2c", ",");
    token = canonicalParameter(token);
    const size_t equals = token.find('=');
    // A single value keeps the quoting it came with; normalizeTag adds missing quotes later.
    if (equals == std::string::npos || token.find(',', equals) == std::string::npos) {
      out.add(aString(token.c_str()));
      continue;
    }
    const std::string name = token.substr(0, equals + 1);
    const std::string values = token.substr(equals + 1);
    size_t from = 0;
    while (from <= values.size()) {
      size_t comma = values.find(',', from);
      if (comma == std::string::npos) comma = values.size();
      // Quotes are trimmed along with blanks because splitting "a,b" leaves one quote on the first
      // piece and one on the last; each value then gets its own pair.
      const std::string value = trim(values.substr(from, comma - from), " \t\"");
      from = comma + 1;
      out.add(aString((name + '"' + value + '"').c_str()));
    }
  }
}

void OptionsManagerImpl::parseContactParameters(const aString& contact, SAL::Array<aString>& out) {
  const std::string text(contact.c_str());
  size_t from = 0;
  // Parameters inside the angle brackets belong to the URI, so the search starts behind them:
  // <sip:a@b;transport=tcp>;audio yields only audio. Without brackets, everything after the first
  // semicolon is a Contact parameter.
  const size_t open = text.find('<');
  if (open != std::string::npos) {
    const size_t close = text.find('>', open);
    if (close == std::string::npos) return;
    from = close + 1;
  }
  const size_t semicolon = text.find(';', from);
  if (semicolon == std::string::npos) return;
  parseFeatureParameters(aString(text.substr(semicolon + 1).c_str()), out);
}

aString OptionsManagerImpl::combineFeatureTags(const SAL::Array<aString>& tags) {
  std::string out;
  const auto append = [&out](const std::string& text) {
    if (text.empty()) return;
    if (!out.empty()) out += ';';
    out += text;
  };
  // With this setting on, each tag is written separately, even when several share a name.
  if (SAL::ConfigurationStore::getInt("Options.Compatability", 0) != 0) {
    for (int i = 0; i < tags.size(); ++i) append(tags[i].c_str());
    return aString(out.c_str());
  }
  // Reverses the split of parseFeatureParameters: the IARI values a and b plus audio become
  // audio;+g.3gpp.iari-ref="a,b". The joined IARI and ICSI lists come after the other tags,
  // whatever their order in the input.
  std::string iari, icsi;
  for (int i = 0; i < tags.size(); ++i) {
    const aString& tag = tags[i];
    if (strncmp(tag.c_str(), kIariPrefix, sizeof kIariPrefix - 1) == 0) {
      if (!iari.empty()) iari += ',';
      iari += quotedValue(tag, sizeof kIariPrefix - 1).c_str();
    } else if (strncmp(tag.c_str(), kIcsiPrefix, sizeof kIcsiPrefix - 1) == 0) {
      if (!icsi.empty()) icsi += ',';
      icsi += quotedValue(tag, sizeof kIcsiPrefix - 1).c_str();
    } else {
      append(tag.c_str());
    }
  }
  if (!iari.empty()) append(std::string(kIariPrefix) + '"' + iari + '"');
  if (!icsi.empty()) append(std::string(kIcsiPrefix) + '"' + icsi + '"');
  return aString(out.c_str());
}

// ---------------------------------------------------------------- individual capabilities

aString OptionsManagerImpl::individualKey(const SIP::Uri& uri) {
  // Formats the number the client's way so that different spellings of one number can share a
  // record. Without a client, or when the formatted URI is not valid, the plain user part is the
  // key. It takes m_lock through clientRef, so callers work out the key before they lock.
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  const aString user = uri.getUserOrNumber();
  if (!client) return user;
  const SIP::Uri formatted = client->formatSipUriFromPhoneNumber(SIP::numberOfUserPart(user).c_str());
  return formatted.isValid() ? formatted.getUserOrNumber() : user;
}

void OptionsManagerImpl::setIndividualCaps(const SIP::Uri& uri, const SAL::Array<aString>* include,
                                           const SAL::Array<aString>* exclude) {
  const aString address = uri.getAddress(true);
  if (include)
    for (const aString& tag : *include)
      SAL_LOG_DEBUG(getOptionsManagerLog, "%s(%s) include %s", "setIndividualCaps", address.c_str(), tag.c_str());
  if (exclude)
    for (const aString& tag : *exclude)
      SAL_LOG_DEBUG(getOptionsManagerLog, "%s(%s) exclude %s", "setIndividualCaps", address.c_str(), tag.c_str());
  // An empty exclude list counts as none, so the test below needs only the pointer. When both
  // lists are absent or empty the record is deleted.
  if (exclude && exclude->size() == 0) exclude = nullptr;
  const aString key = individualKey(uri);
  SAL::MutexLock lock(m_lock);
  if ((!include || include->size() == 0) && !exclude) {
    m_individual.removeKey(key);
    return;
  }
  // The record is replaced as a whole: a list not passed is stored as empty and the earlier one is
  // not kept.
  Individual& record = m_individual[key];
  record.include = include ? *include : SAL::Array<aString>();
  record.exclude = exclude ? *exclude : SAL::Array<aString>();
}

bool OptionsManagerImpl::getIndividualCaps(const SIP::Uri& uri, SAL::Array<aString>* include,
                                           SAL::Array<aString>* exclude) {
  const aString key = individualKey(uri);
  SAL::MutexLock lock(m_lock);
  Individual record;
  // On false both output lists are left as the caller had them.
  if (!m_individual.lookup(key, record)) return false;
  if (include) *include = record.include;
  if (exclude) *exclude = record.exclude;
  return true;
}

void OptionsManagerImpl::setMediaA(const SIP::SDPMediaDescription& video) {
  SAL::MutexLock lock(m_lock);
  m_mediaA = video;
}

void OptionsManagerImpl::setMediaB(const SIP::SDPMediaDescription& message) {
  SAL::MutexLock lock(m_lock);
  m_mediaB = message;
}

bool OptionsManagerImpl::hasDiskSpace() {
  const aString folder = SAL::ConfigurationStore::getString("Client.IncomingFilesFolder", "");
  // Without a configured folder there is nothing to measure, and space is taken to be enough. This
  // also ensures that path.back() below is called on a non-empty string.
  if (folder.isEmpty()) return true;
  std::string path(folder.c_str());
  if (path.back() != '/' && path.back() != '\\') path += '/';
  path += "a.txt";
  const int64_t minimum = SAL::ConfigurationStore::getInt("RCS.MinDiskSpace", 131072);
  // Strictly more is needed: with the default, a free space of exactly 131072 counts as too
  // little.
  return SAL::File::getFreeSpace(path.c_str()) > minimum;
}

void OptionsManagerImpl::applyIndividual(const SIP::Uri& uri, SAL::Array<aString>& out, bool& sdp) {
  SAL::Array<aString> own;
  getOwnTags(own);
  out = own;
  // These two tags are offered only to a contact whose record includes them, so they leave the
  // starting list even when they are among our own.
  removeTag(out, tags::kGsmaIs);
  removeTag(out, tags::kCsVoice);
  const aString key = individualKey(uri);
  Individual record;
  bool found = false;
  {
    // The record is copied out so that the lock is not held while tags are compared and logged.
    SAL::MutexLock lock(m_lock);
    found = m_individual.lookup(key, record);
  }
  if (found) {
    const aString address = uri.getAddress(true);
    for (const aString& tag : record.include) {
      // An include can only bring back a tag we have ourselves; one missing from our own tags is
      // skipped, as is one already listed.
      if (containsTag(out, tag.c_str()) || !containsTag(own, tag.c_str())) continue;
      SAL_LOG_DEBUG(getOptionsManagerLog, "%s(%s): add %s", "applyIndividual", address.c_str(), tag.c_str());
      out.add(tag);
    }
    // Runs after the includes, so a tag in both lists ends up excluded.
    for (const aString& tag : record.exclude) {
      SAL_LOG_DEBUG(getOptionsManagerLog, "%s(%s): excluding %s", "applyIndividual", address.c_str(), tag.c_str());
      removeTag(out, tag.c_str());
    }
  }
  // Checked last so that an include cannot bring the tags back, and the disk is asked only when
  // one of the two is still offered.
  if ((containsTag(out, tags::kFt) || containsTag(out, tags::kGsmaIs)) && !hasDiskSpace()) {
    SAL_LOG_DEBUG(getOptionsManagerLog, "%s(): Removing FT/IS due to low disk space", "applyIndividual");
    removeTag(out, tags::kFt);
    removeTag(out, tags::kFtThumb);
    removeTag(out, tags::kGsmaIs);
  }
  // Decided on the final list: if low disk space removed kGsmaIs and kCsVoice is not offered, the
  // answer carries no SDP.
  sdp = containsTag(out, tags::kGsmaIs) || containsTag(out, tags::kCsVoice);
}

aString OptionsManagerImpl::answerSdp() {
  SAL::SmartPtr<SIP::SIPStack> stack = stackRef();
  const bool ipv6 = stack && stack->getLocalStackAddress().getType() == SAL::Host::IPv6;
  // Documentation addresses: the answer says what we could do, not where.
  const char* placeholder = ipv6 ? "IN IP6 2001:db8::1" : "IN IP4 192.0.2.1";
  aString text;
  text.format("v=0\r\no=- 0 0 %s\r\ns=-\r\nc=%s\r\nt=0 0\r\n", placeholder, placeholder);
  SIP::SDP sdp;
  if (!sdp.Parse(text)) return aString();
  {
    SAL::MutexLock lock(m_lock);
    // A description without formats was never filled in or has nothing to offer, and gets no media
    // section.
    if (m_mediaA.getFormatCount() > 0) sdp.addMedia(m_mediaA);
    if (m_mediaB.getFormatCount() > 0) sdp.addMedia(m_mediaB);
  }
  aString out;
  sdp.Generate(out);
  return out;
}

// ---------------------------------------------------------------- sending

bool OptionsManagerImpl::sendOptions(const SIP::Uri& uri) {
  // Stack and identity are taken as counted references up front, so a quit on another thread
  // cannot release them during the send. False means that no request went out.
  SAL::SmartPtr<SIP::SIPStack> stack = stackRef();
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  if (!stack || !identity) return false;
  SIP::MessagePtr request = stack->createRequest(identity, SIP::Method::OPTIONS, 1, uri, nullptr, nullptr, nullptr);
  if (!request) return false;
  SAL::Array<aString> offered;
  bool sdp = false;
  applyIndividual(uri, offered, sdp);
  if (offered.size() > 0) {
    const aString text = combineFeatureTags(offered);
    // The same tags go into Accept-Contact and Contact, because the receiving side reads both. The
    // leading "*" is the wildcard that parseFeatureParameters skips on arrival.
    request->setAcceptContact(aString("*;") + text);
    if (request->hasContact()) request->setContact(request->getContact(0) + ";" + text);
  }
  if (SAL::ConfigurationStore::getInt("RCS.Options.RequestDisposition", 0) != 0)
    request->setHeader("Request-Disposition", "proxy, fork, recurse, parallel");
  request->setAccept("application/sdp");
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack->getTransactionManager();
  // Passing this as the handler brings the answer to onTransactionResponse and a missing one to
  // onTransactionTimeout.
  return transactions && transactions->send(request, this, nullptr);
}

// ---------------------------------------------------------------- incoming requests

SIP::Uri OptionsManagerImpl::chooseContactUri(const SIP::Message& request) {
  SAL::Array<SIP::Uri> candidates;
  // The asserted identities come first because the network vouches for them, while From is written
  // by the sender.
  for (int i = 0; i < request.getPAssertedIdentityCount(); ++i) {
    SIP::SipUri uri(request.getPAssertedIdentity(i));
    if (uri.isValid()) candidates.add(uri);
  }
  // Added without a validity check so that candidates[0] exists below; callers must test the
  // result with isValid before reporting it.
  if (candidates.size() == 0) candidates.add(SIP::SipUri(request.getFrom()));
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  if (client) {
    // The client's choice: the first URI written with "+", as its formatter
    // writes it; else the first its formatter takes for a phone number.
    for (const SIP::Uri& uri : candidates)
      if (uri.getUserOrNumber().startsWith("+")) return client->formatUri(uri);
    for (const SIP::Uri& uri : candidates) {
      const SIP::Uri formatted = client->formatUri(uri);
      if (formatted.isValid() && formatted.getUserOrNumber().startsWith("+")) return formatted;
    }
    return candidates[0];
  }
  for (const SIP::Uri& uri : candidates)
    if (uri.getUserOrNumber().startsWith("+")) return uri;
  // Scans from the end, so with several tel URIs and none starting with "+" the last one is
  // chosen.
  for (int i = candidates.size() - 1; i >= 0; --i)
    if (candidates[i].getScheme() == "tel") return candidates[i];
  return candidates[0];
}

void OptionsManagerImpl::respond(const SIP::MessagePtr& request, int status) {
  SAL::SmartPtr<SIP::SIPStack> stack = stackRef();
  if (!stack) return;
  SIP::MessagePtr response = stack->createResponse(request, status, nullptr);
  // A body refused for its type: the answer lists the one type taken.
  if (response && status == 415) response->setAccept("application/sdp");
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack->getTransactionManager();
  if (response && transactions) transactions->send(response, nullptr, nullptr);
}

bool OptionsManagerImpl::onTransactionStart(SIP::MessagePtr& request, SAL::SmartPtr<SIP::Transaction>& transaction) {
  (void)transaction;
  // True means the request was taken on here; false leaves it alone, as for methods other than
  // OPTIONS.
  if (!request || request->getMethod().getCode() != SIP::Method::OPTIONS) return false;
  SAL::SmartPtr<SIP::SIPStack> stack = stackRef();
  if (!stack) return false;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  if (!identity) {
    // Nothing to offer yet: the sender may ask again later.
    respond(request, 480);
    return true;
  }
  SAL::SmartPtr<SIP::SIPStackIdentity> arrivedOn = request->getIdentity();
  // A request that came in on another identity is not ours to answer; one with no identity
  // attached is accepted.
  if (arrivedOn && arrivedOn.get() != identity.get()) return false;
  if (request->hasHeader("Content-Type") &&
      request->getHeader("Content-Type").compareNoCase("application/sdp") != 0) {
    respond(request, 415);
    return true;
  }
  const SIP::Uri contact = chooseContactUri(*request);
  SAL::SmartPtr<OptionsListener> listener = getHandler();
  // With neither header there are no peer tags to read. The sender still gets a plain 200, without
  // our tags, and the listener hears of a failed discovery with code 2.
  if (!request->hasAcceptContact() && !request->hasContact()) {
    respond(request, 200);
    if (listener && contact.isValid()) listener->onServiceDiscoveryFailed(contact, 2, SAL::Time::currentTimeMs());
    return true;
  }
  const SIP::Uri local = stack->getContact(identity);
  SAL::Array<aString> peerTags;
  for (int i = 0; i < request->getAcceptContactCount(); ++i)
    parseFeatureParameters(request->getAcceptContact(i), peerTags);
  if (request->hasContact()) parseContactParameters(request->getContact(0), peerTags);
  // Gives the listener the same spelling of tags as onTransactionResponse does.
  for (aString& tag : peerTags) tag = normalizeTag(tag);
  // Off by default. When set, a peer whose User-Agent contains one of these spellings is credited
  // with kVsThumb on top of the tags it sent.
  if (SAL::ConfigurationStore::getInt("RCS.FT.Thumbs.Fendal", 0) != 0 && request->hasHeader("User-Agent")) {
    const aString& agent = request->getHeader("User-Agent");
    if (agent.findNoCase("fendal-tech") >= 0 || agent.findNoCase("fendaltech") >= 0 ||
        agent.findNoCase("fendal tech") >= 0)
      peerTags.add(aString(tags::kVsThumb));
  }
  // Called before our own tags are worked out, so a record the listener sets for this contact in
  // its callback already shapes this answer.
  if (listener && contact.isValid()) listener->onServiceDiscovery(contact, peerTags, SAL::Time::currentTimeSeconds());

  SAL::Array<aString> offered;
  bool sdp = false;
  applyIndividual(contact, offered, sdp);
  SIP::MessagePtr response = stack->createResponse(request, 200, nullptr);
  if (!response) return false;
  // The brackets close off the URI, so the tags appended behind them are read as Contact
  // parameters and not as part of the address.
  aString contactText = aString("<") + local.getAddress(true) + ">";
  const aString parameters = combineFeatureTags(offered);
  if (!parameters.isEmpty()) contactText += aString(";") + parameters;
  response->setContact(contactText);
  // On by default; the method list itself can be replaced by configuration.
  if (SAL::ConfigurationStore::getInt("RCS.Options.200ok.AddAllow", 1) != 0)
    response->setAllow(SAL::ConfigurationStore::getString("RCS.Options.200ok.Allow", kDefaultAllow));
  if (sdp) {
    const aString body = answerSdp();
    response->setHeader("Content-Type", "application/sdp");
    response->setBody(body.c_str(), body.getLength());
  }
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack->getTransactionManager();
  if (transactions) transactions->send(response, nullptr, nullptr);
  return true;
}

// ---------------------------------------------------------------- answers

bool OptionsManagerImpl::onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr& request,
                                               SAL::SmartPtr<SIP::Transaction>& transaction) {
  (void)transaction;
  if (!message || !request) return true;
  const int status = message->getStatusCode();
  // Provisional answers are passed over; the final one decides. From here, with a listener and a
  // valid URI, exactly one of its two methods is called.
  if (status < 200) return true;
  SAL::SmartPtr<OptionsListener> listener = getHandler();
  if (!listener) return true;
  const SIP::Uri uri = request->getRequestUri();
  if (!uri.isValid()) return true;
  // The result is dated by the creation of the request, not by the arrival of the answer, so a
  // slow answer does not look newer than it is.
  const int64_t timestamp = request->getCreationTime();
  // Runs for successes too, since an answer that calls for no retry sets the 403 count back to 0.
  // A 403 that is retried is still reported as failed below, and the retry may bring a second
  // result later.
  retryAfter403(message, uri);
  // Redirects count as failures as well: 302 is reported with code 2.
  if (status >= 300) {
    listener->onServiceDiscoveryFailed(uri, failureCode(status), timestamp);
    return true;
  }
  if (!message->hasContact()) {
    listener->onServiceDiscoveryFailed(uri, 3, timestamp);
    return true;
  }
  SAL::Array<aString> peerTags;
  parseContactParameters(message->getContact(0), peerTags);
  for (aString& tag : peerTags) tag = normalizeTag(tag);
  const bool requireChat = SAL::ConfigurationStore::getInt("RCS.Options.RequireChat", 1) != 0;
  // By default a peer without kIm is reported as failed whatever else it lists; with the setting
  // at 0, one tag of any kind is enough.
  if (peerTags.size() == 0 || (requireChat && !containsTag(peerTags, tags::kIm))) {
    listener->onServiceDiscoveryFailed(uri, 3, timestamp);
    return true;
  }
  listener->onServiceDiscovery(uri, peerTags, timestamp);
  return true;
}

namespace {

// Sends the OPTIONS to the same target again once the client has registered
// again after a 403; gives up without a registration.
class OptionsRetry403 : public SIP::Retry403 {
 public:
  OptionsRetry403(SIP::SIPClient* client, OptionsManagerImpl* manager, const SIP::Uri& uri)
      : SIP::Retry403(client), m_manager(manager), m_uri(uri) {}
  void retry(bool registered) override {
    SAL::SmartPtr<OptionsManagerImpl> manager;
    // The swap also drops the reference to the manager when this returns, whether or not the
    // registration succeeded. The request is built anew by sendOptions, with the tags that apply
    // by then.
    manager.swap(m_manager);  // only the first call acts (Retry403 fires once)
    if (registered && manager) manager->sendOptions(m_uri);
  }

 private:
  SAL::SmartPtr<OptionsManagerImpl> m_manager;
  SIP::Uri m_uri;
};

}  // namespace

void OptionsManagerImpl::retryAfter403(const SIP::MessagePtr& response, const SIP::Uri& uri) {
  bool retry = false;
  {
    SAL::MutexLock lock(m_lock);
    // The count is read and reset in one locked step. The lock ends before clientRef, which takes
    // it itself.
    retry = SIP::Retry403::shouldRetry403Transaction(response, m_retry403Count);
    if (!retry) m_retry403Count = 0;
  }
  SAL::SmartPtr<SIP::SIPClient> client = clientRef();
  if (!retry || !client) return;
  // The client's listener list keeps the object until it fires.
  SAL::SmartPtr<OptionsRetry403> waiting;
  waiting.attach(new OptionsRetry403(client.get(), this, uri));
  waiting->start();
}

void OptionsManagerImpl::onTransactionTimeout(SIP::MessagePtr& message, int state) {
  (void)state;
  SAL::SmartPtr<OptionsListener> listener = getHandler();
  if (!listener || !message) return;
  const SIP::Uri uri = message->getRequestUri();
  // Here the message is our own request, so its URI names the peer that did not answer. The code
  // is the one given to statuses without a case of their own.
  if (uri.isValid()) listener->onServiceDiscoveryFailed(uri, 2, message->getCreationTime());
}

bool OptionsManagerImpl::onTransactionRetry(SAL::SmartPtr<SIP::Transaction> transaction, SIP::MessagePtr& response) {
  (void)response;
  if (!transaction) return false;
  SIP::MessagePtr old = transaction->getRequest();
  // The retry repeats the tags of the old request, and without Accept-Contact there are none to
  // repeat.
  if (!old || !old->hasAcceptContact()) return false;
  const SIP::Uri uri = old->getRequestUri();
  SAL::SmartPtr<SIP::SIPStack> stack = stackRef();
  SAL::SmartPtr<SIP::SIPStackIdentity> identity = getIdentity();
  if (!uri.isValid() || !stack || !identity) return false;
  // On by default: the new request carries the Call-ID of the old one. Otherwise null is passed
  // and no old Call-ID is reused.
  const bool sameCallId = SAL::ConfigurationStore::getInt("Options.SameCallIdOnRetry", 1) != 0;
  SIP::MessagePtr request = stack->createRequest(identity, SIP::Method::OPTIONS, 1, uri,
                                                 sameCallId ? old->getCallID().c_str() : nullptr, nullptr, nullptr);
  if (!request) return false;
  // Both headers are copied and not worked out again, so the peer sees the same offer even if our
  // tags or its record changed in between.
  request->copyAcceptContact(*old);
  request->copyContact(*old);
  request->setAccept("application/sdp");
  SAL::SmartPtr<SIP::TransactionManager> transactions = stack->getTransactionManager();
  return transactions && transactions->send(request, this, nullptr);
}

}  // namespace RCS
