// The hard-state publisher and the listener of its requests.
#include "Enablers/Presence/impl/HardStatePublisher.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/XCAPClient.h"
#include "SIP/Types/SimpleMessage.h"

SAL_LOG_CHANNEL(getLog, "sip.hard-state-publisher")
SAL_LOG_CHANNEL(getWrapperLog, "sip.hard-state-listener-wrapper")

namespace SIP {

namespace {

// Element names are written as namespace, colon, local name. Downloaded documents are brought to
// this form by the normalizer before they are compared with these constants.
const char* const kPresenceTag = "urn:ietf:params:xml:ns:pidf:presence";
const char* const kPersonTag = "urn:ietf:params:xml:ns:pidf:data-model:person";

// The cache is off unless the setting is non-zero; both writeCache and loadCachedHardState check
// it.
bool cacheEnabled() { return SAL::ConfigurationStore::getInt("Client.PresenceCache", 0) != 0; }

// Removes every element of these names below the node, at any depth.
void removeElements(TiXmlNode& top, const std::vector<std::string>& names) {
  // An explicit stack replaces recursion, so nesting depth does not use up the call stack. The top
  // node itself is not tested against the names.
  std::vector<TiXmlNode*> stack{&top};
  while (!stack.empty()) {
    TiXmlNode* node = stack.back();
    stack.pop_back();
    TiXmlNode* child = node->FirstChild();
    while (child) {
      // Read before any removal, because RemoveChild deletes the child and its sibling link with
      // it.
      TiXmlNode* next = child->NextSibling();
      bool removed = false;
      if (child->ToElement()) {
        for (const std::string& name : names) {
          if (child->ValueStr() == name) {
            node->RemoveChild(child);
            removed = true;
            break;
          }
        }
        // Only elements that stay are visited later; pushing a removed one would leave a dangling
        // pointer on the stack.
        if (!removed) stack.push_back(child);
      }
      child = next;
    }
  }
}

const char* methodText(HTTPMessage& request) { return HTTPMessage::methodToString(request.getMethod()); }

}  // namespace

// The listener of one request: turns XCAP results into hard-state callbacks,
// retries a failed download once and stores what was downloaded or published.
// It holds its publisher: the answer may come after the publisher's owner has
// let it go (the presence manager's quit while a request is under way).
class HardStateListenerWrapper : public XCAPResponseListener, public HardStateListener {
 public:
  explicit HardStateListenerWrapper(HardStatePublisherImpl* publisher) : m_pPublisher(publisher) {}

  void onXCAPResponse(HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity> identity, HTTPMessage& response,
                      TiXmlDocument& document, int) override {
    // Keeps the wrapper alive until this returns, even if other references to it are dropped while
    // the callbacks run.
    SAL::SmartPtr<HardStateListenerWrapper> keep(this);
    SAL::logTimed(getWrapperLog, SAL::LOG_INFO, "%s(%s) %s", "HardStateListenerWrapper::onXCAPResponse",
                  methodText(request), response.getStartLine().c_str());
    const bool success = response.getStatusCode() >= 200 && response.getStatusCode() <= 299;
    // A PUT answer belongs to a publication and ends here; what follows treats the answer as that
    // of a download.
    if (request.getMethod() == HTTPMessage::METHOD_PUT) {
      if (success) {
        onPutHardState(m_pDocument.get());
      } else {
        SAL::logTimed(getWrapperLog, SAL::LOG_ERROR, "%s(%s)", "HardStateListenerWrapper::onXCAPResponse",
                      response.getReason().c_str());
        onPutHardStateFailure();
      }
      return;
    }
    if (success) {
      // A 2xx answer whose body cannot be read as hard state counts as a failed download, so it
      // goes through the same single retry.
      SAL::SmartPtr<UserPresence> downloaded =
          HardStatePublisherImpl::readDownloadedHardState(identity->getUri(), document);
      if (downloaded) onGetHardState(downloaded.get());
      else onHardStateFailure();
      return;
    }
    // A 404 means the server has no document yet. Unless the setting is 0, one with a blank note
    // is published instead of retrying. The note gives the comparison in PublishHardState
    // something to differ from the cleared known state, since a document without changes is not
    // sent.
    if (response.getStatusCode() == 404 &&
        SAL::ConfigurationStore::getInt("Presence.HardState.PutEmptyDoc", 1) != 0) {
      SAL::SmartPtr<UserPresence> empty;
      UserPresence::createInstance(empty, identity->getUri());
      empty->getPersonTuple().setNote(" ");
      m_pPublisher->PublishHardState(empty.get(), identity, nullptr);
      return;
    }
    onHardStateFailure();
  }

  void onXCAPError(const char* error, HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity>, int) override {
    SAL::SmartPtr<HardStateListenerWrapper> keep(this);
    SAL::logTimed(getWrapperLog, SAL::LOG_ERROR, "%s(%s)", "HardStateListenerWrapper::onXCAPError", error ? error : "");
    // Transport errors follow the same paths as error answers: a failed GET may still be retried,
    // a failed PUT is reported at once. Other methods are just logged.
    if (request.getMethod() == HTTPMessage::METHOD_PUT) onPutHardStateFailure();
    else if (request.getMethod() == HTTPMessage::METHOD_GET) onHardStateFailure();
  }

  void onGetHardState(UserPresence* document) override {
    SAL::logTimed(getWrapperLog, SAL::LOG_DEBUG, "%s", "HardStateListenerWrapper::onGetHardState");
    m_pPublisher->m_bDownloadedOnce = true;
    // The state is stored and cached before the listener runs, so a listener that asks the
    // publisher for the hard state gets the downloaded one.
    m_pPublisher->storeDownloaded(*document);
    m_pPublisher->writeCache();
    SAL::SmartPtr<HardStateListener> listener;
    // Swapping empties the member before the call, so the listener hears one result at most and is
    // released afterwards.
    listener.swap(m_pListener);
    if (listener) listener->onGetHardState(document);
  }

  // The first failure sends the GET again with this same wrapper; the second reaches the listener.
  // For example, a 500 sets m_bRetried and repeats the request, and a following timeout then finds
  // the flag set and reports the failure.
  void onHardStateFailure() override {
    SAL::logTimed(getWrapperLog, SAL::LOG_DEBUG, "%s", "HardStateListenerWrapper::onHardStateFailure");
    if (m_bRetried) {
      m_pPublisher->m_bDownloadedOnce = true;
      SAL::SmartPtr<HardStateListener> listener;
      listener.swap(m_pListener);
      if (listener) listener->onHardStateFailure();
      return;
    }
    SAL::logTimed(getWrapperLog, SAL::LOG_ERROR, "%s(): Failed to download hard state, retrying",
                  "HardStateListenerWrapper::onHardStateFailure");
    // Must be set before the retry goes out. If sendGet returns false, the direct call below then
    // takes the reporting branch instead of recursing without end.
    m_bRetried = true;
    // A retry that cannot go out (the publisher was shut down meanwhile)
    // fails as the retry would have.
    if (!m_pXcapClient || !m_pIdentity || !m_pPublisher->sendGet(m_pIdentity, this)) onHardStateFailure();
  }

  void onPutHardState(UserPresence* document) override {
    SAL::logTimed(getWrapperLog, SAL::LOG_DEBUG, "%s", "HardStateListenerWrapper::onPutHardState");
    // Passes the document this request carried, not whatever is pending now, so the publisher can
    // tell whether a later publication has started since.
    m_pPublisher->onPutHardState(true, m_pDocument);
    SAL::SmartPtr<HardStateListener> listener;
    listener.swap(m_pListener);
    if (listener && document) listener->onPutHardState(document);
  }

  // A failed publication is reported as such; the known hard state stays.
  void onPutHardStateFailure() override {
    SAL::logTimed(getWrapperLog, SAL::LOG_DEBUG, "%s", "HardStateListenerWrapper::onPutHardStateFailure");
    m_pPublisher->onPutHardState(false);
    SAL::SmartPtr<HardStateListener> listener;
    listener.swap(m_pListener);
    if (listener) listener->onPutHardStateFailure();
  }

  // The counted reference that keeps the publisher alive for the duration of the request.
  SAL::SmartPtr<HardStatePublisherImpl> m_pPublisher;
  SAL::SmartPtr<HardStateListener> m_pListener;
  // Set for publications: the very object that was m_pPending when the PUT was built. The
  // publisher compares it by pointer.
  SAL::SmartPtr<UserPresence> m_pDocument;
  // This and the client are set for downloads; without either of them onHardStateFailure does not
  // retry.
  SAL::SmartPtr<SIPStackIdentity> m_pIdentity;
  SAL::SmartPtr<XCAPAuthenticatingClient> m_pXcapClient;
  bool m_bRetried = false;
};

// Returns null unless the root is a presence element with a person child that parses. The person
// element is the only part read from the document.
SAL::SmartPtr<UserPresence> HardStatePublisherImpl::readDownloadedHardState(const Uri& identityUri,
                                                                          const TiXmlDocument& document) {
  // Normalizing rewrites element names in place, so it works on a copy and leaves the caller's
  // document as received.
  TiXmlDocument copy(document);
  SAL::XmlNamespaceNormalizer normalizer;
  normalizer.normalize(copy);
  SAL::SmartPtr<UserPresence> downloaded;
  UserPresence::createInstance(downloaded, identityUri);
  const TiXmlElement* root = copy.RootElement();
  const TiXmlElement* person = nullptr;
  if (!root || root->ValueStr() != kPresenceTag) {
    SAL::logTimed(getWrapperLog, SAL::LOG_INFO,
                  "%s(): Hard-state downloaded from server did not contain a root <presence> element",
                  "HardStateListenerWrapper::onXCAPResponse");
  } else if (!(person = root->FirstChildElement(kPersonTag))) {
    SAL::logTimed(getWrapperLog, SAL::LOG_INFO,
                  "%s(): Hard-state downloaded from server did not contain <pdm:person> element",
                  "HardStateListenerWrapper::onXCAPResponse");
  }
  auto* impl = dynamic_cast<UserPresenceImpl*>(downloaded.get());
  if (person && impl && impl->parseTuple(aString(kPersonTag), *person)) return downloaded;
  return nullptr;
}

// ---- publisher --------------------------------------------------------------------------

SAL::SmartPtr<HardStatePublisherImpl> HardStatePublisherImpl::createInstance(SIPStack* stack,
                                                                           XCAPAuthenticatingClient* xcap) {
  return SAL::adopt(new HardStatePublisherImpl(stack, xcap));
}

HardStatePublisherImpl::HardStatePublisherImpl(SIPStack* stack, XCAPAuthenticatingClient* xcap)
    : m_pStack(stack), m_pXcapClient(xcap) {
  SAL::ConfigurationStore::registerDefault("XDMS.HardStatePresencePath", "XDMS Hard State template",
                                           "/pidf-manipulation/users/<uri>/perm-presence");
  // Placeholders that keep both pointers non-null from the start; PublishHardState and
  // DownloadHardState use m_pHardState without a check.
  UserPresence::createInstance(m_pHardState, SipUri(""));
  UserPresence::createInstance(m_pPending, SipUri(""));
}

HardStatePublisherImpl::~HardStatePublisherImpl() = default;

// Once this has run, xcap() returns null, and publishing, downloading and deleting return false.
// Requests already under way still hold the publisher through their wrappers.
void HardStatePublisherImpl::shutdown() {
  // Declared before the lock so that they are destroyed after it. The last references may thus be
  // released here without m_refLock being held during the destructors.
  SAL::SmartPtr<XCAPAuthenticatingClient> xcap;
  SAL::SmartPtr<SIPStack> stack;
  SAL::MutexLock lock(m_refLock);
  xcap.swap(m_pXcapClient);
  stack.swap(m_pStack);
}

SAL::SmartPtr<XCAPAuthenticatingClient> HardStatePublisherImpl::xcap() {
  SAL::MutexLock lock(m_refLock);
  return m_pXcapClient;
}

// Gives an empty URI once the client has been dropped by shutdown.
void HardStatePublisherImpl::getDocumentUri(HttpUri& out, const Uri& identityUri) {
  SAL::SmartPtr<XCAPAuthenticatingClient> client = xcap();
  if (!client) {
    out = HttpUri();
    return;
  }
  XCAPUri uri(aString("pidf-manipulation"), client->getRootUri(), identityUri.getAddress(true));
  out = uri.getUri();
}

// The caller owns the returned document, which in turn owns the nodes linked into it.
TiXmlDocument* HardStatePublisherImpl::buildDocument(UserPresence& document) {
  auto* out = new TiXmlDocument();
  out->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement(kPresenceTag);
  out->LinkEndChild(root);
  if (auto* impl = dynamic_cast<UserPresenceImpl*>(&document)) impl->generatePresenceContent(*root);
  // Timestamps and contact elements are taken out at every depth, so the published body carries
  // neither.
  removeElements(*root, {"urn:ietf:params:xml:ns:pidf:timestamp", "urn:ietf:params:xml:ns:pidf:data-model:timestamp",
                         "urn:ietf:params:xml:ns:pidf:contact"});
  // A throwaway presence is created just for its normalizer, which adds the namespace declarations
  // to the tree after the unwanted elements are gone.
  SAL::SmartPtr<BasicUserPresence> anonymous;
  BasicUserPresence::createInstance(anonymous, SipUri("sip:anonymous@anonymous.invalid"));
  if (anonymous) anonymous->getNamespaceNormalizer().declareNamespaces(*out);
  return out;
}

// Returns true when a PUT was handed to the client, not when the server accepted it; that result
// goes to the listener. False covers missing arguments, a publisher that was shut down and a
// document without changes, and in those cases the listener is not called.
bool HardStatePublisherImpl::PublishHardState(UserPresence* document, SAL::SmartPtr<SIPStackIdentity> identity,
                                              HardStateListener* listener) {
  SAL::SmartPtr<XCAPAuthenticatingClient> client = xcap();
  if (!identity || !document || !client) return false;
  SAL::SmartPtr<HardStateListenerWrapper> wrapper;
  std::unique_ptr<TiXmlDocument> body;
  {
    SAL::MutexLock lock(m_stateLock);
    const PersonTuple& next = document->getPersonTuple();
    const PersonTuple& known = m_pHardState->getPersonTuple();
    // Compares with the last confirmed state, not with a publication under way. If the known note
    // is "Away" and "Busy" is published but fails, the known note is still "Away", so publishing
    // "Busy" again counts as a change and is sent.
    bool changed = next.getDisplayName().compare(known.getDisplayName()) != 0 ||
                   next.getNote().compare(known.getNote()) != 0 ||
                   next.getStatusIcon().compare(known.getStatusIcon()) != 0 ||
                   next.getStatusIconEtag().compare(known.getStatusIconEtag()) != 0 ||
                   next.getHomepage().compare(known.getHomepage()) != 0;
    // Coordinates count as a change only when geopriv is on; otherwise a move alone sends nothing.
    if (m_bGeoPriv) {
      changed = changed ||
                document->getGeoPrivTuple().getLongitude() != m_pHardState->getGeoPrivTuple().getLongitude() ||
                document->getGeoPrivTuple().getLatitude() != m_pHardState->getGeoPrivTuple().getLatitude();
    }
    // A new document each time: the one of a publication still under way
    // stays what was sent.
    SAL::SmartPtr<UserPresence> fresh;
    UserPresence::createInstance(fresh, SipUri(""));
    fresh->clear(true);
    document->applyHardState(*fresh, identity->getUri(), m_bGeoPriv);
    // Replaced even when the check below finds no change. An earlier publication keeps its own
    // document through its wrapper.
    m_pPending = fresh;
    SAL::logTimed(getLog, SAL::LOG_INFO, "%s(): m_bDownloadedOnce=%d", "PublishHardState",
                  int(m_bDownloadedOnce.load()));
    if (!changed) {
      SAL::logTimed(getLog, SAL::LOG_DEBUG,
                    "%s(): Hard state display name (%s), note (%s), avatar (%s), and etag (%s) have not changed, not "
                    "publishing",
                    "PublishHardState", known.getDisplayName().c_str(), known.getNote().c_str(),
                    known.getStatusIcon().c_str(), known.getStatusIconEtag().c_str());
      return false;
    }
    const PersonTuple& pending = m_pPending->getPersonTuple();
    SAL::logTimed(getLog, SAL::LOG_INFO,
                  "%s(): Publishing hard state display name (%s), note (%s), avatar (%s), and etag (%s), geopriv "
                  "long %lf, lat %lf",
                  "PublishHardState", pending.getDisplayName().c_str(), pending.getNote().c_str(),
                  pending.getStatusIcon().c_str(), pending.getStatusIconEtag().c_str(),
                  m_pPending->getGeoPrivTuple().getLongitude(), m_pPending->getGeoPrivTuple().getLatitude());
    wrapper = SAL::adopt(new HardStateListenerWrapper(this));
    wrapper->m_pListener = listener;
    // Shares the object with m_pPending on purpose: onPutHardState recognises the latest
    // publication by this pointer.
    wrapper->m_pDocument = m_pPending;
    // Built while m_stateLock is held, so the body matches the pending document; the request
    // itself is sent after the lock is released.
    body.reset(buildDocument(*m_pPending));
  }
  HttpUri uri;
  getDocumentUri(uri, identity->getUri());
  aString type("application/pidf+xml");
  if (SAL::ConfigurationStore::getInt("XDMS.UTF8", 1) != 0) type += ";charset=UTF-8";
  client->sendPut(identity, uri, *body, type, wrapper.get());
  return true;
}

// Serves both the first download and the retry. False means the publisher was shut down and the
// listener will not be called for this attempt.
bool HardStatePublisherImpl::sendGet(SAL::SmartPtr<SIPStackIdentity> identity, XCAPResponseListener* listener) {
  SAL::SmartPtr<XCAPAuthenticatingClient> client = xcap();
  if (!client) return false;
  HttpUri uri;
  getDocumentUri(uri, identity->getUri());
  client->sendGet(identity, uri, listener, 0);
  return true;
}

bool HardStatePublisherImpl::DownloadHardState(SAL::SmartPtr<SIPStackIdentity> identity, HardStateListener* listener) {
  SAL::SmartPtr<XCAPAuthenticatingClient> client = xcap();
  if (!identity || !client) return false;
  SAL::logTimed(getLog, SAL::LOG_INFO, "%s()", "DownloadHardState");
  SAL::SmartPtr<HardStateListenerWrapper> wrapper = SAL::adopt(new HardStateListenerWrapper(this));
  wrapper->m_pListener = listener;
  // The retry needs the identity and the client, so both are kept with the request.
  wrapper->m_pIdentity = identity;
  wrapper->m_pXcapClient = client;
  {
    SAL::MutexLock lock(m_stateLock);
    // The known state is cleared before the answer arrives. Until a download or publication
    // succeeds, PublishHardState compares with this cleared state.
    m_pHardState->clear(true);
  }
  sendGet(identity, wrapper.get());
  return true;
}

bool HardStatePublisherImpl::UnublishHardState(SAL::SmartPtr<SIPStackIdentity> identity) {
  SAL::SmartPtr<XCAPAuthenticatingClient> client = xcap();
  if (!identity || !client) return false;
  SAL::logTimed(getLog, SAL::LOG_INFO, "%s()", "UnublishHardState");
  {
    SAL::MutexLock lock(m_stateLock);
    // Cleared without waiting for the server. The DELETE goes out without a listener, so its
    // outcome is not reported.
    m_pHardState->clear(true);
  }
  HttpUri uri;
  getDocumentUri(uri, identity->getUri());
  client->sendDelete(identity, uri, nullptr);
  return true;
}

// Changes the known state locally, with no request and no cache write. Publishing the same values
// afterwards finds no change and sends nothing.
void HardStatePublisherImpl::updateHardState(UserPresence* document) {
  if (!document) return;
  SAL::MutexLock lock(m_stateLock);
  document->applyHardState(*m_pHardState, document->getEntity(), m_bGeoPriv);
}

// The lock covers just the copying of the pointer. The caller shares the object with the
// publisher, so a later updateHardState or clear shows through it.
SAL::SmartPtr<UserPresence> HardStatePublisherImpl::getHardState() {
  SAL::MutexLock lock(m_stateLock);
  return m_pHardState;
}

void HardStatePublisherImpl::storeDownloaded(UserPresence& document) {
  SAL::SmartPtr<UserPresence> copy;
  // Cloned because the same document is also given to the listener, whose changes must not reach
  // the known state. The copying is done before the lock is taken.
  document.clone(copy);
  SAL::MutexLock lock(m_stateLock);
  m_pHardState = copy;
}

void HardStatePublisherImpl::onPutHardState(bool success, const SAL::SmartPtr<UserPresence>& published) {
  if (!success) {
    SAL::logTimed(getLog, SAL::LOG_ERROR, "%s() failed", "onPutHardState");
    return;
  }
  {
    SAL::MutexLock lock(m_stateLock);
    // Suppose A is sent and then B before A is answered. A's success makes A the known state but
    // leaves B pending, because the pointers differ. B's success then makes B known and starts a
    // fresh pending document.
    const bool latest = !published || published == m_pPending;
    m_pHardState = published ? published : m_pPending;
    // A later publication still under way keeps its pending document.
    if (latest) {
      // Without a new object both members would point to the same document, and clearing the known
      // state in place would clear the pending one too.
      SAL::SmartPtr<UserPresence> fresh;
      UserPresence::createInstance(fresh, m_pHardState->getEntity());
      m_pPending = fresh;
    }
  }
  // Called after the block because writeCache takes m_stateLock itself.
  writeCache();
}

// The file name is the MD5 of the user part in hex followed by "-hardstate.xml", inside the "pres"
// folder of the app cache. Hex digits keep characters from the URI out of the file name. The
// result is empty when the folder path is.
aString HardStatePublisherImpl::cacheFilePath(const Uri& entity) {
  SAL::Array<aString> folders;
  folders.add(aString("pres"));
  aString path = SAL::File::createPath(SAL::File::getAppCacheFolderUTF8().c_str(), folders);
  if (path.isEmpty()) return path;
  aString digest;
  SAL::MD5::hexDigest(entity.getUser(), digest);
  path += "/";
  path += digest;
  path += "-hardstate.xml";
  return path;
}

void HardStatePublisherImpl::writeCache() {
  if (!cacheEnabled()) return;
  aString text;
  aString path;
  {
    // Text and path are taken together under the lock so that they belong to the same state; the
    // slower file write happens outside it.
    SAL::MutexLock lock(m_stateLock);
    if (!m_pHardState) return;
    m_pHardState->toString(text);
    path = cacheFilePath(m_pHardState->getEntity());
  }
  if (!path.isEmpty()) SAL::File::writeReplacing(path.c_str(), text.c_str(), text.getLength());
}

// Returns the cached document to the caller and leaves m_pHardState alone. Null means the cache is
// off, the identity is missing, or the file cannot be opened or parsed.
SAL::SmartPtr<UserPresence> HardStatePublisherImpl::loadCachedHardState(SAL::SmartPtr<SIPStackIdentity> identity) {
  if (!cacheEnabled() || !identity) return nullptr;
  std::ifstream in(cacheFilePath(identity->getUri()).c_str(), std::ios::binary);
  if (!in) return nullptr;
  std::stringstream content;
  content << in.rdbuf();
  const std::string body = content.str();
  // The file content is wrapped in a message with the headers of a presence notification, so that
  // parseNotify can read it like one from the network.
  SimpleMessage message;
  message.setHeader("Content-Type", "application/pidf+xml");
  message.setHeader("From", identity->getUri().getAddress(true));
  message.setBody(aString(body.c_str(), int(body.size())), true);
  SAL::SmartPtr<UserPresence> result;
  UserPresence::createInstance(result, identity->getUri());
  if (!result || !result->parseNotify(message)) {
    SAL::logTimed(getLog, SAL::LOG_WARN, "%s(): Failed to parse cached hard state", "loadCachedHardState");
    return nullptr;
  }
  return result;
}

// This and onXCAPError only log. The results of downloads and publications are acted on in
// HardStateListenerWrapper, which those requests pass as their listener.
void HardStatePublisherImpl::onXCAPResponse(HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity>,
                                            HTTPMessage& response, TiXmlDocument&, int) {
  SAL::logTimed(getLog, SAL::LOG_INFO, "%s() %d %s for %s", "onXCAPResponse", response.getStatusCode(),
                response.getReason().c_str(), methodText(request));
}

void HardStatePublisherImpl::onXCAPError(const char* error, HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity>,
                                         int) {
  SAL::logTimed(getLog, SAL::LOG_WARN, "%s() %s for %s", "onXCAPError", error ? error : "", methodText(request));
}

}  // namespace SIP
