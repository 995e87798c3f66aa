/*
 * Runs the presence side of one SIP client. A fresh registration resets the own document, reads
 * the caches and downloads the contact lists; entering Ready leads to publishing and to list or
 * per-contact subscriptions, and NOTIFY bodies are then checked, stored per contact and reported
 * to the handlers. Sign-out walks the states from Un-publishing to Idle, driven by answers and
 * timers on different threads. m_stateLock guards services, state and queues, m_localLock the
 * contents of the own document, m_lock the contact tables; collaborators are copied out under a
 * lock and mostly called after it is released. The order is create, init, registration, quit.
 */
#include "Enablers/Presence/impl/PresenceManagerImpl.h"

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "Enablers/Presence/impl/PersonTuple.h"
#include "Enablers/Presence/impl/PresenceMode.h"
#include "Enablers/Presence/impl/PresenceTuple.h"
#include "Enablers/Presence/impl/ServiceTuple.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/OS/File.h"
#include "SAL/OS/Time.h"
#include "SAL/Utils/Base64.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SAL/Utils/Digest.h"
#include "SAL/Utils/XmlNormalizer.h"
#include "SIP/Protocols/HTTPTransaction.h"
#include "SIP/Types/Multipart.h"
#include "SIP/Types/SimpleMessage.h"

// PM_LOG writes to this first channel. The avatar delegates log their errors to the two channels
// below, so that avatar transfers can be traced apart from the rest.
SAL_LOG_CHANNEL(getLog, "sip.presencemanager")
SAL_LOG_CHANNEL(getUploadLog, "sip.client.avatarupload")
SAL_LOG_CHANNEL(getDownloadLog, "sip.client.avatardown")

#define PM_LOG(level, ...) SAL::logTimed(getLog, SAL::level, __VA_ARGS__)

using SAL::ConfigurationStore;

namespace SIP {

namespace {

// The type asked for in single-contact subscriptions, the one document type onRLSNotify stores,
// and the type put on cache files when they are parsed again.
const char kPidf[] = "application/pidf+xml";
// The list that cleanupRevoked looks up and whose old entries it deletes.
const char kRevokedList[] = "rcs_revokedcontacts";
// subscribeToLists matches a list against this name to decide whether the subscription must be
// sent anonymously.
const char kAnonymousList[] = "rcse_anon_fetch";
// The largest presence cache file read back.
const int64_t kMaxCacheFileBytes = 256 * 1024;

// The length is passed along, so a text holding a zero byte is copied whole and not cut at that
// byte.
std::string toStd(const aString& text) { return std::string(text.c_str(), size_t(text.getLength())); }

// The key of a contact in the tables: its address without parameters, lower-cased.
std::string keyOf(const Uri& uri) {
  // Every table lookup must go through this function: a key built any other way could differ in
  // case or parameters and miss an entry that is there.
  std::string key = toStd(uri.getAddress(true));
  // tolower is undefined for negative values, which a plain char holds for bytes above 127 on many
  // platforms; hence the cast.
  for (char& c : key) c = char(tolower(static_cast<unsigned char>(c)));
  return key;
}

// Bytes outside [A-Za-z0-9._@] become "_".
aString safeName(const aString& text) {
  // A slash becomes "_" too, so a user part cannot add a folder level to the path it is appended
  // to. Different names can meet: "a+b" and "a-b" both give "a_b". Avatar names carry a hash as
  // well, which keeps their pictures apart.
  std::string out = toStd(text);
  for (char& c : out)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '@') c = '_';
  return aString(out.c_str(), int(out.size()));
}

// A user or host part as it appears in a presence cache file name: as
// safeName, but "+" and "-" kept, so that contacts differing only there
// ("a+b", "a-b", "a_b") get files of their own. Names holding neither keep
// the names their files were written under before.
aString cacheNamePart(const aString& text) {
  std::string out = toStd(text);
  for (char& c : out)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '@' && c != '+' && c != '-') c = '_';
  return aString(out.c_str(), int(out.size()));
}

// The media type of a Content-Type value, without parameters.
aString mediaType(const aString& value) {
  // For "application/pidf+xml; charset=UTF-8" the semicolon is at index 20 and left(20) gives
  // "application/pidf+xml". Trimming removes blanks left before the semicolon or around a value
  // without parameters; otherwise the comparison in onRLSNotify would fail.
  int end = value.find(';');
  aString type = end >= 0 ? value.left(end) : value;
  type.trimLeft();
  type.trimRight();
  return type;
}

// A published body as compared with the previous one: without the times and
// the element ids, which are made anew for every document. The pattern is
// never destroyed: a publication from a network thread may still run while
// the process exits.
std::string comparable(const aString& body) {
  // The first alternative drops a whole timestamp element, with or without a prefix; the second
  // drops a double-quoted id attribute. The id needs white space before it, so attributes whose
  // names merely end in "id" stay. Two documents that differ only in a tuple's id, say "a1" and
  // "b7", therefore compare equal and the second is not published.
  static const std::regex& volatileParts = *new std::regex(
      "<([A-Za-z0-9_.-]+:)?timestamp>[^<]*</([A-Za-z0-9_.-]+:)?timestamp>|\\sid=\"[^\"]*\"");
  return std::regex_replace(toStd(body), volatileParts, "");
}

// The size is checked before memory is taken, so a huge file costs nothing. The count read must
// match that size: a file cut short between the two steps gives false. An empty file gives true
// with an empty text, and on false the content of out must not be used.
bool readWholeFile(const aString& path, int64_t limit, std::string& out) {
  int64_t size = 0;
  if (!SAL::File::getSize(path.c_str(), size) || size < 0 || size > limit) return false;
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  out.assign(size_t(size), '\0');
  in.read(out.data(), std::streamsize(size));
  return in.gcount() == std::streamsize(size);
}

// A file of zero bytes counts as no picture, so that an empty leftover is not shown as an avatar
// and a new download is made.
bool nonEmptyFile(const aString& path) {
  int64_t size = 0;
  return !path.isEmpty() && SAL::File::getSize(path.c_str(), size) && size > 0;
}

// Whether the URI names the XCAP root's host: host texts without case, and
// the ports (no name resolution).
bool onXcapHost(const SAL::SmartPtr<XCAPAuthenticatingClient>& xcap, const Uri& uri) {
  // Decides which way an avatar request goes: true sends it through the authenticating XCAP
  // client, false as a plain HTTP request. A missing client or an invalid root address gives
  // false. The scheme is not compared.
  if (!xcap || !xcap->getRootUri().isValid()) return false;
  const HttpUri& root = xcap->getRootUri();
  return root.getHost().compareNoCase(uri.getHost()) == 0 && root.getPort() == uri.getPort();
}

// A folder text that ends with "/" (created when missing, one level at a time).
void makeFolder(const aString& folder) {
  // For "/data/app/pres/" the loop checks "/data", "/data/app" and "/data/app/pres" in turn. The
  // empty piece before the first slash is skipped, which is why the leading "/" is put into built
  // beforehand; without it an absolute path would be made relative.
  std::string path = toStd(folder);
  std::string built;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') built = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    built += part;
    // Existing levels are left alone, so calling this before each file access costs only the
    // checks.
    if (!SAL::File::isDirectory(built.c_str())) {
      SAL::File::createDirectory(built.c_str());
    }
    built += "/";
  }
}

// Ends with "/" unless the platform names no folder, because callers append names such as "pres/"
// directly. An empty answer stays empty and does not turn into the root folder "/".
aString cacheFolder() {
  aString folder = SAL::File::getAppCacheFolderUTF8();
  if (!folder.isEmpty() && folder.getAt(folder.getLength() - 1) != '/') folder.append("/");
  return folder;
}

}  // namespace

// ---------------------------------------------------------------- delegates

// Results of the own avatar's upload to the content XDMS.
class AvatarUploadDelegate : public XCAPResponseListener {
 public:
  // The delegate holds a counted reference, so the manager outlives a pending upload even when the
  // client has let go of it meanwhile.
  explicit AvatarUploadDelegate(PresenceManagerImpl* manager) : m_manager(manager) {}
  void onXCAPResponse(HTTPMessage&, SAL::SmartPtr<SIPStackIdentity>, HTTPMessage&, TiXmlDocument&, int) override {}
  void onXCAPError(const char*, HTTPMessage&, SAL::SmartPtr<SIPStackIdentity> identity, int) override {
    SAL::logTimed(getUploadLog, SAL::LOG_ERROR, "%s for user '%s'", "AvatarUploadDelegate::onXCAPError",
                  identity ? identity->getUri().getAddress(true).c_str() : "");
    PM_LOG(LOG_INFO, "%s(): Publishing", "AvatarUploadDelegate::onXCAPError");
    if (m_manager) m_manager->publishLocalPresence();
  }

 private:
  SAL::SmartPtr<PresenceManagerImpl> m_manager;
};

// Results of an avatar fetched through the XCAP client.
class AvatarDownloadDelegate : public XCAPResponseListener {
 public:
  // Brings an answer from the XCAP client onto the path of plain HTTP answers. The contact is kept
  // here because the XCAP request does not name it; both callbacks write it into the boundary
  // field, where onHTTPResponse and onHTTPError look for it.
  AvatarDownloadDelegate(PresenceManagerImpl* manager, const Uri& contact) : m_manager(manager), m_contact(contact) {}
  void onXCAPResponse(HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity>, HTTPMessage& response, TiXmlDocument&,
                      int) override {
    SAL_ASSERT(m_manager);
    if (!m_manager) return;
    // A copy is changed, as the request is only lent to the callback. The boundary of a GET is not
    // needed for a multipart body and serves as the carrier of the contact's address.
    HTTPMessage copy(request);
    copy.setBoundary(m_contact.getAddress(true));
    m_manager->onHTTPResponse(copy, response);
  }
  void onXCAPError(const char*, HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity>, int) override {
    SAL::logTimed(getDownloadLog, SAL::LOG_ERROR, "%s for user '%s'", "AvatarDownloadDelegate::onXCAPError",
                  m_contact.getAddress(true).c_str());
    if (!m_manager) return;
    // Errors must reach the manager too: onHTTPError removes the contact from
    // m_downloadingAvatars, and while it stays there downloadAvatar refuses each new attempt for
    // that contact.
    HTTPMessage copy(request);
    copy.setBoundary(m_contact.getAddress(true));
    m_manager->onHTTPError(copy);
  }

 private:
  SAL::SmartPtr<PresenceManagerImpl> m_manager;
  SipUri m_contact;
};

// Answers of the xcap-directory GET are not awaited.
class FetchDirectoryDelegate : public XCAPResponseListener {
 public:
  void onXCAPResponse(HTTPMessage&, SAL::SmartPtr<SIPStackIdentity>, HTTPMessage&, TiXmlDocument&, int) override {}
  void onXCAPError(const char*, HTTPMessage&, SAL::SmartPtr<SIPStackIdentity>, int) override {}
};

// ---------------------------------------------------------------- life

void PresenceManagerImpl::create(SIPClientImpl* client) {
  // The constructor fills this pointer in its first statement and then passes the object to the
  // client, the subscription manager and the publisher. With this reference in place, one taken
  // and dropped by them cannot delete the half-built object.
  SAL::SmartPtr<PresenceManagerImpl> manager;
  (new PresenceManagerImpl(manager, client))->release();  // `manager` holds it
  // Without a client nothing else keeps the manager, so it is destroyed when the local pointer
  // goes out of scope.
  if (!client) return;
  // The client knows its capabilities through a general interface. If the object does not offer
  // PresenceCapabilities, the member stays empty and the publishing code adds no service
  // capabilities.
  if (auto* capabilities = dynamic_cast<PresenceCapabilities*>(client->getCapabilities().get()))
    manager->setCapabilities(capabilities);
  client->setPresenceManager(manager);
}

// The client library calls create through this pointer, as it cannot name the class itself.
// Install it before building clients that are to have presence.
void PresenceManagerImpl::installFactory() { SIPClientImpl::setPresenceManagerFactory(&PresenceManagerImpl::create); }

const char* PresenceManagerImpl::stateText(int state) {
  switch (state) {
    case PRESENCE_IDLE:
      return "Idle";
    case PRESENCE_DOWNLOADING_XDMS:
      return "Downloading XDMS";
    case PRESENCE_READY:
      return "Ready";
    case PRESENCE_UNPUBLISHING:
      return "Un-publishing";
    case PRESENCE_UNSUBSCRIBING:
      return "Un-subscribing";
    case PRESENCE_WAITING_NOTIFY:
      return "Un-subscribed, waiting for notify";
    default:
      return "Unknown";
  }
}

// Wires the manager to the client's services and makes the folders; the feature objects are made
// later by init. Without a client the object is still usable as a container of the own document,
// but has no publisher, subscriptions or timers.
PresenceManagerImpl::PresenceManagerImpl(SAL::SmartPtr<PresenceManagerImpl>& out, SIPClientImpl* client) {
  out = this;
  // The own document exists from the start with an empty address, so getLocalPresence has
  // something to return before the first registration. onClientStateChange sets the address.
  UserPresence::createInstance(m_localPresence, SipUri());
  ConfigurationStore::registerDefault("PublishEvent", "Event header for user presence publish", "presence");

  if (client) {
    SAL::MutexLock lock(m_stateLock);
    m_client = client;
    m_RcseMgr.clear();
    m_Stack = client->getStack();
    m_http = client->getHTTPTransport();
    m_subscriptionMgr = client->getSubscriptionManager();
    m_timerMgr = client->getTimerManager();
    // An XCAP client that is not the authenticating kind leaves m_xcap empty. init then creates
    // neither the list client nor the hard state and watcher managers.
    m_xcap = SAL::SmartPtr<XCAPAuthenticatingClient>(dynamic_cast<XCAPAuthenticatingClient*>(client->getXcapClient().get()));
    SAL_ASSERT(m_Stack);
    SAL_ASSERT(m_http);
    SAL_ASSERT(m_subscriptionMgr);
    SAL_ASSERT(m_timerMgr);
  }
  // From here on the client may report state changes from its own threads, so the members that
  // onClientStateChange reads are filled in beforehand.
  if (client) client->addHandler(this);
  SAL::SmartPtr<SubscriptionManager> subscriptions;
  SAL::SmartPtr<SIPStack> stack;
  {
    // The pointers are read back under the lock but used after it, as calls into other objects
    // must not run while m_stateLock is held.
    SAL::MutexLock lock(m_stateLock);
    subscriptions = m_subscriptionMgr;
    stack = m_Stack;
  }
  if (subscriptions) subscriptions->setHandler(this);

  PM_LOG(LOG_DEBUG, "%s(): Creating publish manager", "SIP::PresenceManagerImpl::PresenceManagerImpl");
  SAL::SmartPtr<Publisher> publisher;
  if (stack) publisher = Publisher::create(stack.get());
  // This makes publication answers arrive in onPublishSuccessful and onPublishFailed. The listener
  // is removed near the end of a sign-out and set again at the next registration.
  if (publisher) publisher->setListener(this);

  aString avatarFolder;
  if (ConfigurationStore::isSet("Avatar.ThumbFolder"))
    avatarFolder = ConfigurationStore::getString("Avatar.ThumbFolder", "");
  else
    avatarFolder = cacheFolder() + "thumbs/";
  // File names are appended directly to the folder: "/x/thumbs" without the added slash would turn
  // "a.jpg" into "/x/thumbsa.jpg".
  if (!avatarFolder.isEmpty() && avatarFolder.getAt(avatarFolder.getLength() - 1) != '/') avatarFolder.append("/");
  m_presenceCacheFolder = cacheFolder() + "pres/";
  makeFolder(avatarFolder);
  makeFolder(m_presenceCacheFolder);
  SAL::MutexLock lock(m_stateLock);
  m_publisher = publisher;
  m_avatarFolder = avatarFolder;
}

PresenceManagerImpl::~PresenceManagerImpl() {
  // Tokens are cleared by quit; a manager that never ran has none armed.
}

void PresenceManagerImpl::setCapabilities(PresenceCapabilities* capabilities) {
  SAL::MutexLock lock(m_stateLock);
  m_RcseMgr = capabilities;
}

// Takes one consistent snapshot of the collaborators. Callers work on the copies without the lock,
// and the counted references keep each object alive even if quit runs at the same time. After quit
// the client, list client, publisher, capabilities, hard state and watcher entries are empty while
// the others remain, so each pointer must be tested before use.
PresenceManagerImpl::Services PresenceManagerImpl::services() {
  SAL::MutexLock lock(m_stateLock);
  Services s;
  s.client = m_client;
  s.capabilities = m_RcseMgr;
  s.xdms = m_xdmsClient;
  s.publisher = m_publisher;
  s.subscriptions = m_subscriptionMgr;
  s.hardState = m_hardStateMgr;
  s.watcherInfo = m_watcherInfoMgr;
  s.http = m_http;
  s.timers = m_timerMgr;
  s.stack = m_Stack;
  s.xcap = m_xcap;
  return s;
}

// The client is asked outside the lock. The result is empty after quit or while the client has no
// identity; unlike getStackIdentity it does not depend on the presence state.
SAL::SmartPtr<SIPStackIdentity> PresenceManagerImpl::identity() {
  SAL::SmartPtr<SIPClientImpl> client;
  {
    SAL::MutexLock lock(m_stateLock);
    client = m_client;
  }
  return client ? client->getIdentity() : SAL::SmartPtr<SIPStackIdentity>();
}

// A user can be known under several addresses: the identity's two URIs are compared first, then
// its associated ones. An empty identity or an invalid address is never the user's own.
bool PresenceManagerImpl::isOwnUri(const SAL::SmartPtr<SIPStackIdentity>& identity, const Uri& uri) {
  if (!identity || !uri.isValid()) return false;
  if (identity->getUri().isEqualAddress(uri) || identity->getIdentityUri().isEqualAddress(uri)) return true;
  return identity->isAssociatedUri(uri);
}

// Reads the configuration and creates the feature objects it asks for. Objects that exist already
// are kept, so a second call adds only what is missing and does not register the list listener
// twice.
void PresenceManagerImpl::init() {
  Services s = services();
  if (!s.client) {
    PM_LOG(LOG_WARN, "%s(): Client was not set - aborting", "SIP::PresenceManagerImpl::init");
    return;
  }
  SAL::SmartPtr<ClientConfigurationObject> configuration = s.client->getConfiguration();
  // The provisioned service profile wins over local settings: when it is on, the three switches
  // are written into the configuration store before they are read below.
  if (configuration && configuration->getBool("APPLICATION/SERVICES/presencePrfl", false)) {
    ConfigurationStore::setInt("Client.GLMS", 1);
    ConfigurationStore::setInt("Client.XDMS", 1);
    ConfigurationStore::setInt("Client.Presence", 1);
  }
  const bool presence = ConfigurationStore::getInt("Client.Presence", 0) != 0;
  // All three switches must be on. With nothing configured, the list switches default to 1 but
  // Client.Presence defaults to 0, so XDMS, presence and publishing are all off.
  m_xdmsEnabled = ConfigurationStore::getInt("Client.GLMS", 1) != 0 && ConfigurationStore::getInt("Client.XDMS", 1) != 0 &&
                  presence;
  PM_LOG(LOG_INFO, m_xdmsEnabled ? "%s(): XDMS is enabled" : "%s(): XDMS is disabled", "SIP::PresenceManagerImpl::init");
  m_presenceEnabled = presence;
  // Only the exact value 1 turns publishing on; 0 or 2 turns it off. Without presence the setting
  // has no effect.
  m_publishEnabled = presence && ConfigurationStore::getInt("Client.Presence.Publish", 1) == 1;

  if (m_xdmsEnabled) {
    // The list client needs XCAP to work. The manager listens to it from the start, so list
    // changes lead to onListChanged, which maintains the revoked list and the stored presence.
    if (!s.xdms && s.xcap) {
      PM_LOG(LOG_DEBUG, "%s(): Creating glms client", "SIP::PresenceManagerImpl::init");
      s.xdms = PresenceXdmsClientImpl::createInstance(s.http.get(), s.xcap.get());
      if (s.xdms) s.xdms->addListListener(this);
    }
    if (m_presenceEnabled) {
      if (!s.hardState && s.xcap) {
        PM_LOG(LOG_DEBUG, "%s(): Creating hard state manager", "SIP::PresenceManagerImpl::init");
        s.hardState = HardStatePublisherImpl::createInstance(s.stack.get(), s.xcap.get());
      }
      if (!s.watcherInfo && s.xcap) {
        PM_LOG(LOG_DEBUG, "%s(): Creating watcher info manager", "SIP::PresenceManagerImpl::init");
        s.watcherInfo =
            WatcherInfoManagerImpl::createInstance(s.stack.get(), s.subscriptions.get(), s.xcap.get(), s.xdms.get());
      }
    }
    if (ConfigurationStore::getInt("XCAP.UseImpu", 0) != 0 && s.xcap) {
      if (SAL::SmartPtr<SIPStackIdentity> id = s.client->getIdentity()) {
        SipUri anonymous("sip:anonymous@anonymous.invalid");
        s.xcap->setXui(id->getUriForScheme(anonymous));
      }
    }
  }
  // The larger of the two provisioned values wins: -1 and 3600 give 3600, and with neither present
  // -1 remains. The result is only the default for Publish.Expires, so a local setting overrides
  // provisioning.
  int fromProvisioning = -1;
  if (configuration) {
    const int a = configuration->getInt("APPLICATION/PRESENCE/PublishTimer", -1);
    const int b = configuration->getInt("APPLICATION/PRESENCE/EXT/PublishTimer", -1);
    fromProvisioning = a > b ? a : b;
  }
  const int expires = ConfigurationStore::getInt("Publish.Expires", fromProvisioning);
  // The objects were created without the lock because their factories run foreign code. They
  // become visible to other threads together, in this one step.
  SAL::MutexLock lock(m_stateLock);
  m_xdmsClient = s.xdms;
  m_hardStateMgr = s.hardState;
  m_watcherInfoMgr = s.watcherInfo;
  m_publishExpires = expires;
}

// Takes the manager out of everything that can call it. Members are emptied first, so late
// callbacks find no client or publisher; then each collaborator is detached outside the lock.
void PresenceManagerImpl::quit() {
  Services s;
  {
    SAL::MutexLock lock(m_stateLock);
    // The values are given by position and must follow the order of the members of Services.
    // Copying and clearing share one lock, so another thread sees the services either from before
    // quit or from after it.
    s = Services{m_client, m_RcseMgr, m_xdmsClient, m_publisher, m_subscriptionMgr, m_hardStateMgr, m_watcherInfoMgr,
                 m_http,   m_timerMgr, m_Stack,     m_xcap};
    // armTimer refuses from now on. Otherwise a callback still running could arm a timer after the
    // cancelling below.
    m_quit = true;
    m_xdmsClient.clear();
    m_publisher.clear();
    m_hardStateMgr.clear();
    m_watcherInfoMgr.clear();
    m_RcseMgr.clear();
    m_client.clear();
    m_publication.clear();
    m_lastPublication.clear();
    m_finalPublication.clear();
    m_finalMessage = MessagePtr(nullptr);
    m_rlsQueue.clear();
    m_contactQueue.clear();
  }
  if (s.client) s.client->removeHandler(this);
  if (s.xdms) {
    s.xdms->removeListListener(this);
    s.xdms->reset();
    // Its tasks hold the list client: one whose request the XCAP client drops
    // without an answer would keep both alive.
    s.xdms->dropTasks();
  }
  if (s.publisher) {
    // The listener goes before the publisher stops, so that results of stopping it are not
    // reported to a manager that has shut down.
    s.publisher->setListener(nullptr);
    s.publisher->quit();
  }
  if (s.hardState) s.hardState->shutdown();
  if (s.watcherInfo) s.watcherInfo->reset();
  if (s.timers) {
    // The five tokens are cancelled one by one; removeAll then takes away whatever else is
    // registered for this object.
    for (TimerToken* token : {&m_unsubscribeNotifyTimer, &m_unpublishTimer, &m_subscribeRlsTimer, &m_clearRevokedTimer,
                              &m_subscribeContactTimer})
      s.timers->cancel(*token);
    s.timers->removeAll(this);
  }
  if (s.subscriptions) {
    // The slot is emptied only when it still belongs to this manager. A handler that somebody else
    // has set since stays in place.
    SAL::SmartPtr<SubscriptionListener> current = s.subscriptions->getHandler();
    SAL_ASSERT(!current || current.get() == static_cast<SubscriptionListener*>(this));
    if (!current || current.get() == static_cast<SubscriptionListener*>(this)) s.subscriptions->setHandler(nullptr);
  }
  m_handlers.removeAll();
  SAL::List<PresenceHandlerPtr> listeners;
  {
    // The list is swapped out under the lock and emptied after it. Dropping the last reference
    // runs a listener's destructor, which could call back into the manager and wait for the same
    // lock.
    SAL::MutexLock lock(m_stateListenerLock);
    listeners.swap(m_stateListeners);
  }
  listeners.removeAll();
}

// ---------------------------------------------------------------- handlers and state

int PresenceManagerImpl::getState() {
  SAL::MutexLock lock(m_stateLock);
  return m_state;
}

void PresenceManagerImpl::addHandler(PresenceHandler* handler) {
  PM_LOG(LOG_INFO, "%s() %p", "SIP::PresenceManagerImpl::addHandler", static_cast<void*>(handler));
  if (handler) m_handlers.add(handler);
}

void PresenceManagerImpl::removeHandler(PresenceHandler* handler) {
  PM_LOG(LOG_INFO, "%s() %p", "SIP::PresenceManagerImpl::removeHandler", static_cast<void*>(handler));
  m_handlers.remove(handler);
}

// State listeners hear only of state changes, while handlers get all events. Adding the same
// object twice keeps one entry, so it is told once per change and one removal is enough.
void PresenceManagerImpl::addStateListener(PresenceHandlerPtr listener) {
  if (!listener) return;
  SAL::MutexLock lock(m_stateListenerLock);
  for (auto pos = m_stateListeners.getHeadPosition(); pos;)
    if (m_stateListeners.getNext(pos).get() == listener.get()) return;
  m_stateListeners.addTail(listener);
}

void PresenceManagerImpl::removeStateListener(PresenceHandlerPtr listener) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
  // released first and the listener's last reference is dropped without it.
  PresenceHandlerPtr dropped;
  SAL::MutexLock lock(m_stateListenerLock);
  for (auto pos = m_stateListeners.getHeadPosition(); pos;) {
    // getNext moves pos on to the following element, so the position of the one just compared has
    // to be kept for removeAt.
    auto current = pos;
    if (m_stateListeners.getNext(pos).get() == listener.get()) {
      dropped = m_stateListeners.getAt(current);
      m_stateListeners.removeAt(current);
      return;
    }
  }
}

// Refused (false) once a sign-out has ended: a late timer must not bring the
// ended sign-out back.
bool PresenceManagerImpl::setStateSilently(int state) {
  SAL::MutexLock lock(m_stateLock);
  // Idle marks the end of a sign-out. Test and change share one lock, so no other thread can end
  // the sign-out between them. The handlers are not told of this change; the following step of
  // signOut reports the next one.
  if (m_state == PRESENCE_IDLE) return false;
  m_state = state;
  return true;
}

// Sets the state unconditionally, also out of Idle, which is how a download starts. Sign-out steps
// use advanceSignOut instead, which cannot leave Idle.
void PresenceManagerImpl::setState(int state) {
  int old = 0;
  bool publish = false;
  {
    SAL::MutexLock lock(m_stateLock);
    old = m_state;
    m_state = state;
    // A publication asked for by publishWhenReady is due when Ready is reached from Idle or
    // Downloading: 1 to 2 publishes, 2 to 2 does not. The flag is cleared under the same lock, so
    // two threads cannot both serve one request.
    if (state == PRESENCE_READY && old < PRESENCE_READY && m_publishWhenReady) {
      publish = true;
      m_publishWhenReady = false;
    }
  }
  stateChanged(old, state, publish);
}

// The sign-out's own way to change state. When two threads reach the end together, the first moves
// 5 to 0 and gets true; the second finds 0 and gets false. The caller that gets false must stop,
// or the client would be told twice.
bool PresenceManagerImpl::advanceSignOut(int state) {
  int old = 0;
  {
    SAL::MutexLock lock(m_stateLock);
    old = m_state;
    if (old == PRESENCE_IDLE) return false;
    m_state = state;
  }
  stateChanged(old, state, false);
  return true;
}

// Reports a change that has already been made. It must be called without m_stateLock, since
// handlers may ask for the state or start operations from inside the callback.
void PresenceManagerImpl::stateChanged(int old, int state, bool publish) {
  PM_LOG(LOG_INFO, "%s() %d => %d", "SIP::PresenceManagerImpl::setState", old, state);
  if (m_handlers.isEmpty()) PM_LOG(LOG_WARN, "%s(): No handler set", "SIP::PresenceManagerImpl::setState");
  m_handlers.notifyAll(&PresenceHandler::onPresenceStateChange, old, state);
  // A copy is walked, so a listener may add or remove listeners while it is being told, and none
  // is released during the loop.
  SAL::Array<PresenceHandlerPtr> listeners;
  {
    SAL::MutexLock lock(m_stateListenerLock);
    for (auto pos = m_stateListeners.getHeadPosition(); pos;) listeners.add(m_stateListeners.getNext(pos));
  }
  for (int i = 0; i < listeners.size(); ++i) listeners[i]->onPresenceStateChange(old, state);
  // Publishing comes last: the handlers hear of Ready first and can still change the own document
  // before it goes out.
  if (publish) {
    PM_LOG(LOG_INFO, "%s(): Publishing", "SIP::PresenceManagerImpl::setState");
    publishLocalPresence();
  }
}

void PresenceManagerImpl::notifyPresenceChanged(const SAL::SmartPtr<UserPresence>& newPresence,
                                                const SAL::SmartPtr<UserPresence>& oldPresence) {
  m_handlers.notifyAll(&PresenceHandler::onUserPresenceChanged, newPresence, oldPresence);
}

// Gives the identity only in Ready. parseRlmi relies on this, so list states that arrive in
// another state are ignored.
SAL::SmartPtr<SIPStackIdentity> PresenceManagerImpl::getStackIdentity() {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::getStackIdentity", stateText(state));
    return nullptr;
  }
  return identity();
}

SAL::SmartPtr<Publisher> PresenceManagerImpl::getPublisher() {
  SAL::MutexLock lock(m_stateLock);
  return m_publisher;
}

SAL::SmartPtr<WatcherInfoManager> PresenceManagerImpl::getWatcherInfoManager() {
  SAL::MutexLock lock(m_stateLock);
  return m_watcherInfoMgr;
}

// The listener is moved after the pointers have been exchanged, outside the lock. Passing the
// current client again removes and re-adds the listener, and passing null only detaches the old
// one.
void PresenceManagerImpl::setXdmsClient(SAL::SmartPtr<PresenceXdmsClientImpl> xdms) {
  SAL::SmartPtr<PresenceXdmsClientImpl> old;
  {
    SAL::MutexLock lock(m_stateLock);
    old = m_xdmsClient;
    m_xdmsClient = xdms;
  }
  if (old) old->removeListListener(this);
  if (xdms) xdms->addListListener(this);
}

SAL::SmartPtr<PresenceXdmsClientImpl> PresenceManagerImpl::getXdmsClient() {
  SAL::MutexLock lock(m_stateLock);
  return m_xdmsClient;
}

SAL::SmartPtr<XCAPClient> PresenceManagerImpl::getXcapClient() {
  SAL::MutexLock lock(m_stateLock);
  return SAL::SmartPtr<XCAPClient>(m_xcap.get());
}

SAL::SmartPtr<HardStatePublisherImpl> PresenceManagerImpl::getHardStateManager() {
  SAL::MutexLock lock(m_stateLock);
  return m_hardStateMgr;
}

aString PresenceManagerImpl::getAvatarFolder() {
  SAL::MutexLock lock(m_stateLock);
  return m_avatarFolder;
}

// The text is stored as given, without the slash the constructor adds, and file names are appended
// to it directly; callers pass a folder that ends with "/". Null counts as an empty text.
void PresenceManagerImpl::setAvatarFolder(const char* folder) {
  SAL_ASSERT(folder);
  SAL::MutexLock lock(m_stateLock);
  m_avatarFolder = folder ? folder : "";
}

// Only the contents of the document change, not the pointer, so it is returned without a lock.
// Code in this class takes m_localLock around reads and changes of the contents.
SAL::SmartPtr<UserPresence> PresenceManagerImpl::getLocalPresence() {
  SAL_ASSERT(m_localPresence);
  return m_localPresence;
}

// Gives a snapshot that can be serialised or handed to others without holding m_localLock. It is
// also what handlers receive as the old document when the own one is changed in place.
SAL::SmartPtr<UserPresence> PresenceManagerImpl::localCopy() {
  SAL::MutexLock lock(m_localLock);
  SAL::SmartPtr<UserPresence> copy;
  m_localPresence->clone(copy);
  return copy;
}

// The table is copied, the documents are shared. They can be read after the call because a stored
// contact document is exchanged for a completed copy, not altered, when its picture arrives.
void PresenceManagerImpl::getPresences(PresenceMap& out) {
  out.removeAll();
  SAL::MutexLock lock(m_lock);
  for (const auto& entry : m_presences) out[aString(entry.first.c_str(), int(entry.first.size()))] = entry.second;
}

// The three tables belong together: the documents, the list states, and the addresses each list
// subscription has vouched for.
void PresenceManagerImpl::clearPresences() {
  SAL::MutexLock lock(m_lock);
  m_presences.clear();
  m_resourceStates.clear();
  m_rlmiResources.clear();
}

// On false the output is left as it was, so the caller must look at the result before using it.
bool PresenceManagerImpl::getResourceState(const Uri& resource, ResourceState& out) {
  SAL::MutexLock lock(m_lock);
  auto found = m_resourceStates.find(keyOf(resource));
  if (found == m_resourceStates.end()) return false;
  out = found->second;
  return true;
}

// ---------------------------------------------------------------- timers

void PresenceManagerImpl::armTimer(TimerToken& token, uint32_t delayMs) {
  // The timer manager is called without m_stateLock, since its thread may be inside onTimer and
  // waiting for that lock. After quit nothing is armed.
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_stateLock);
    if (m_quit) return;
    timers = m_timerMgr;
  }
  if (timers) timers->setTimer(delayMs, this, nullptr, token);
}

void PresenceManagerImpl::cancelTimer(TimerToken& token) {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_stateLock);
    timers = m_timerMgr;
  }
  if (timers) timers->cancel(token);
}

// The token is changed by the timer manager's own thread, so it is read under that manager's lock.
// The answer can be outdated as soon as the lock is released and serves only to avoid restarting a
// running timer.
bool PresenceManagerImpl::isArmed(TimerToken& token) {
  SAL::SmartPtr<SAL::TimerManager> timers;
  {
    SAL::MutexLock lock(m_stateLock);
    timers = m_timerMgr;
  }
  if (!timers) return false;
  timers->lock();
  const bool armed = token.isArmed();
  timers->unlock();
  return armed;
}

// All five timers end here and are told apart by comparing the token with the name. Each branch
// checks the state again, because a timer may fire just as another thread has moved the manager
// on.
void PresenceManagerImpl::onTimer(uint64_t, void*, const aString& name) {
  PM_LOG(LOG_INFO, "%s(%s)", "SIP::PresenceManagerImpl::onTimer", name.c_str());
  const int state = getState();
  if (m_unsubscribeNotifyTimer == name) {
    // The time allowed for the last NOTIFY is over: in this state signOut goes straight to its
    // final step.
    if (state == PRESENCE_WAITING_NOTIFY) signOut(nullptr, MessagePtr(nullptr));
    return;
  }
  if (m_subscribeRlsTimer == name) {
    if (state == PRESENCE_READY) subscribeToLists2();
    return;
  }
  if (m_subscribeContactTimer == name) {
    if (state == PRESENCE_READY) subscribeNextContact();
    return;
  }
  if (m_unpublishTimer == name) {
    // Covers the three sign-out states, 3 to 5. Firing earlier or after the end has no effect.
    if (state < PRESENCE_UNPUBLISHING || state > PRESENCE_WAITING_NOTIFY) return;
    // The state moves on before anything is sent: the answers to what is sent
    // here then find the sign-out ending and do not drive it at the same time
    // as this thread (which would tell the handlers of 4 -> 5 after 5 -> 0).
    if (!setStateSilently(PRESENCE_WAITING_NOTIFY)) return;  // ended meanwhile
    Services s = services();
    // This is the state on entry, not the one just set. Only a sign-out that was removing
    // subscriptions gets one more removal here; one still waiting for its final PUBLISH is ended
    // directly.
    if (state == PRESENCE_UNSUBSCRIBING) {
      if (!ConfigurationStore::getString("ServiceScheme", "").startsWithNoCase("VoLTE201") && s.publisher) {
        // Retries are off before the removal is sent: an unanswered request must not be repeated
        // after the client has been told that sign-out is over.
        s.publisher->setRetry(false);
        s.publisher->UnpublishAll(nullptr);
      }
      if (s.subscriptions) {
        s.subscriptions->setRetry(false);
        s.subscriptions->UnsubscribeAll(s.client ? s.client->getIdentity() : nullptr);
      }
    }
    PM_LOG(LOG_WARN, "%s(): Sign out took longer than expected", "SIP::PresenceManagerImpl::onTimer");
    signOut(nullptr, MessagePtr(nullptr));
    return;
  }
  if (m_clearRevokedTimer == name) cleanupRevoked();
}

// ---------------------------------------------------------------- client states

void PresenceManagerImpl::onClientStateChange(int32_t oldState, int32_t newState) {
  // Reacts to four kinds of change: a new registration resets and starts everything, a return to
  // Registered from a later state refreshes publications, waiting for the enablers starts the
  // sign-out, and any other step beyond Registered stops publication retries. After quit there is
  // no client and nothing happens.
  Services s = services();
  if (!s.client) return;
  if (newState == CLIENT_REGISTERED && oldState < CLIENT_REGISTERED) {
    if (s.publisher) {
      s.publisher->reset();
      // The last sign-out took the manager off the publisher once its
      // un-publishing was over; this registration's publications report here.
      s.publisher->setListener(this);
      // The last sign-out stopped the retries while it removed everything;
      // this registration's publications and subscriptions retry again.
      s.publisher->setRetry(true);
    }
    if (s.subscriptions) s.subscriptions->setRetry(true);
    {
      SAL::MutexLock lock(m_stateLock);
      // The last published body is forgotten. Otherwise the first document of this registration
      // could look unchanged and would not be sent.
      m_publication.clear();
      m_lastPublication.clear();
      m_lastPublishedKey.clear();
    }
    SAL::SmartPtr<SIPStackIdentity> id = s.client->getIdentity();
    {
      SAL::MutexLock lock(m_localLock);
      // The document is emptied in place, as applications may hold a pointer to it from an earlier
      // registration.
      m_localPresence->clear(true);
      if (id) m_localPresence->setEntity(id->getUri());
    }
    // The cache is read before the lists are downloaded, so contacts can be shown at once and are
    // replaced when fresh NOTIFYs arrive.
    if (id) loadCachedPresence(id);
    if (s.hardState && id) {
      // The stored hard state goes the same way as a downloaded one. As the manager is usually not
      // Ready yet, onGetHardState takes it only when Client.PresenceCache is on.
      if (SAL::SmartPtr<UserPresence> cached = s.hardState->loadCachedHardState(id)) onGetHardState(cached.get());
      // What came from the cache does not count as a download. onPublishSuccessful updates the
      // hard state on the server only after a real one in this registration.
      s.hardState->resetDownloadedOnce();
    }
    if (m_presenceEnabled) downloadContacts();
  } else if (newState == CLIENT_REGISTERED && oldState > CLIENT_REGISTERED) {
    if (s.publisher) s.publisher->refreshPublications();
  } else if (newState == CLIENT_UNREGISTERING_WAIT_ENABLERS && oldState != CLIENT_UNREGISTERING_WAIT_ENABLERS) {
    // Makes the client wait for this enabler. Each such request has to be matched by signOutDone
    // under the same name, which signOut sends when it reaches its end.
    s.client->signOutNeedMoreTime("PresenceManager");
    SAL::SmartPtr<Publication> publication;
    MessagePtr message(nullptr);
    {
      SAL::MutexLock lock(m_stateLock);
      // The final message prepared by publishAndSignOut is taken out, so it is used once. When the
      // client signs out in another way both are empty, and signOut starts with the subscriptions.
      publication.swap(m_finalPublication);
      message = m_finalMessage;
      m_finalMessage = MessagePtr(nullptr);
    }
    signOut(publication, message);
  } else if (newState > CLIENT_REGISTERED && oldState == CLIENT_REGISTERED) {
    if (s.publisher) s.publisher->removeRetryTimers();
  }
}

// ---------------------------------------------------------------- contact lists

void PresenceManagerImpl::downloadContacts() {
  PM_LOG(LOG_INFO, "%s", "SIP::PresenceManagerImpl::downloadContacts");
  // Without lists there is nothing to wait for, so the manager becomes Ready at once. A waiting
  // publishWhenReady is served by setState, but the list subscriptions that follow a download are
  // not started.
  if (!m_xdmsEnabled) {
    PM_LOG(LOG_WARN, "%s(): XDMS is not enabled", "SIP::PresenceManagerImpl::downloadContacts");
    setState(PRESENCE_READY);
    return;
  }
  Services s = services();
  if (!s.xdms) {
    PM_LOG(LOG_WARN, "%s(): XDMS is not set", "SIP::PresenceManagerImpl::downloadContacts");
    setState(PRESENCE_IDLE);
    return;
  }
  // A refresh while Ready or during sign-out keeps the state. onDownloadContactsSucceeded then
  // finds a state other than Downloading and does not publish or subscribe again.
  if (getState() < PRESENCE_READY) setState(PRESENCE_DOWNLOADING_XDMS);
  if (!s.xcap || !s.xcap->getRootUri().isValid()) {
    PM_LOG(LOG_WARN, "%s: XDMS Base URI not valid", "SIP::PresenceManagerImpl::downloadContacts");
    setState(PRESENCE_IDLE);
    return;
  }
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (ConfigurationStore::getInt("Presence.FetchDirectory", 0) != 0 && id) {
    SAL::SmartPtr<FetchDirectoryDelegate> delegate = SAL::adopt(new FetchDirectoryDelegate);
    s.xcap->sendGet(id, s.xdms->getXcapDirectoryUri(id->getUri()), delegate.get(), 0);
  }
  // True only means that the download has begun; the result comes through the two callbacks below.
  // When it cannot begin no callback can be relied on, so the state is set back here.
  if (!s.xdms->downloadContacts(id, this, true)) {
    PM_LOG(LOG_WARN, "%s(): Error downloading contacts", "SIP::PresenceManagerImpl::downloadContacts");
    setState(PRESENCE_IDLE);
  }
}

void PresenceManagerImpl::onDownloadContactsSucceeded(IdentityPtr id, BuddyListEntryPtr tree) {
  PM_LOG(LOG_INFO, "%s: %s", "SIP::PresenceManagerImpl::onDownloadContactsSucceeded",
         id ? id->getUri().getAddress(true).c_str() : "");
  SAL::Array<Uri> lists;
  // The tree may be empty, and then no lists are found. That is not a failure: a user without
  // contacts still becomes Ready.
  if (tree) tree->getListUris(lists);
  if (lists.size() == 0) {
    PM_LOG(LOG_WARN, "%s(): No lists found downloaded", "SIP::PresenceManagerImpl::onDownloadContactsSucceeded");
  } else {
    PM_LOG(LOG_INFO, "%s(): %d lists found", "SIP::PresenceManagerImpl::onDownloadContactsSucceeded", lists.size());
    for (int i = 0; i < lists.size(); ++i) {
      SAL::Array<Uri> entries;
      tree->getListEntryUris(lists[i], entries);
      aString line = aString::formatted("List '%s' has %d contacts: ", lists[i].getAddress(false).c_str(), entries.size());
      for (int j = 0; j < entries.size(); ++j) {
        if (j > 0) line.append(", ");
        line.append(entries[j].getAddress(true));
      }
      PM_LOG(LOG_DEBUG, "%s(): %s", "SIP::PresenceManagerImpl::onDownloadContactsSucceeded", line.c_str());
    }
  }
  setRevokedCleanupTimer();
  // Only a download under way leads into Ready: a sign-out that ended while
  // the lists were on their way left the manager Idle, and so it stays.
  const int state = getState();
  if (state == PRESENCE_IDLE)
    PM_LOG(LOG_INFO, "%s(): Idle, not entering Ready", "SIP::PresenceManagerImpl::onDownloadContactsSucceeded");
  // Only the first download of a registration gets here. The state is set before publishing
  // because publishLocalPresence refuses in any other; if setState has already published for
  // publishWhenReady, the second call finds the same body and sends nothing.
  if (state == PRESENCE_DOWNLOADING_XDMS) {
    setState(PRESENCE_READY);
    if (ConfigurationStore::getInt("Client.Presence.Publish.AtStartup", 1) != 0) {
      PM_LOG(LOG_INFO, "%s(): Publishing", "SIP::PresenceManagerImpl::onDownloadContactsSucceeded");
      publishLocalPresence();
    }
    subscribeToLists();
  }
  Services s = services();
  // With several devices and no list subscription, the user's own address is subscribed to as
  // well. onRLSNotify merges documents that arrive this way into the own one.
  if (ConfigurationStore::getInt("Client.Presence.Multi", 0) != 0 && m_presenceEnabled &&
      ConfigurationStore::getInt("Client.RLSSubscribe", 1) == 0 && s.subscriptions && id) {
    s.subscriptions->Subscribe(id, id->getUri(), kPidf, "presence", false, -1, nullptr, false, nullptr);
    if (s.watcherInfo) s.watcherInfo->setWatcherPermission(id, id->getUri(), nullptr, 0);
  }
}

void PresenceManagerImpl::onDownloadContactsFailed(IdentityPtr id, const char*) {
  PM_LOG(LOG_WARN, "%s(): Failed for %s", "SIP::PresenceManagerImpl::onDownloadContactsFailed",
         id ? id->getUri().getAddress(true).c_str() : "");
  // A failed refresh while Ready leaves the lists already loaded in use, and a failure during
  // sign-out must not cut the sign-out short.
  if (getState() == PRESENCE_DOWNLOADING_XDMS) setState(PRESENCE_IDLE);
}

// ---------------------------------------------------------------- sign-out

void PresenceManagerImpl::publishAndSignOut() {
  // Prepares the last PUBLISH while the identity and the document are still at hand, then asks the
  // client to sign out. The client later reports that it waits for the enablers, and
  // onClientStateChange passes the stored message to signOut, which sends it.
  Services s = services();
  const int state = getState();
  if (state == PRESENCE_READY && m_publishEnabled && s.publisher && s.client) {
    SAL::SmartPtr<SIPStackIdentity> id = s.client->getIdentity();
    int expires = -1;
    {
      SAL::MutexLock lock(m_stateLock);
      expires = m_publishExpires;
    }
    SAL::SmartPtr<Publication> publication =
        id ? s.publisher->getPublication(id, id->getUri(), "presence", expires, true) : nullptr;
    if (publication) {
      const bool discovery = usesPresenceDiscovery();
      aString body;
      {
        // The body is the own document as it stands now, so whatever setOfflinePresence changed
        // before this call is part of the final message.
        SAL::MutexLock lock(m_localLock);
        if (discovery && s.capabilities)
          s.capabilities->addOfflineServCapsToPresenceDoc(*m_localPresence, publication.get());
        m_localPresence->toString(body);
      }
      MessagePtr message = s.publisher->createPublishWithBody(publication, body);
      // Publication and message are stored in one step, as signOut needs both and falls back to
      // plain unsubscribing when either is missing.
      SAL::MutexLock lock(m_stateLock);
      m_finalPublication = publication;
      m_finalMessage = message;
    }
  }
  if (state != PRESENCE_READY)
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::publishAndSignOut", stateText(state));
  // The client signs out in every case. Outside Ready, or with publishing off, only the final
  // document is left out.
  if (s.client) s.client->SignOut();
}

// One step of the sign-out, called again for each answer and timer. The state decides the first
// step, and the blocks below may fall through from one to the next, so a user with nothing active
// passes from Ready to Idle in a single call. Afterwards the client gets its signOutDone.
void PresenceManagerImpl::signOut(SAL::SmartPtr<Publication> publication, MessagePtr message) {
  Services s = services();
  // Counted before anything is sent. The later decision to wait uses these numbers, since the
  // requests themselves may already have changed the counts.
  const int activeSubscriptions = s.subscriptions ? s.subscriptions->getSubscriptionCountByState(2) : 0;
  const int activePublications = s.publisher ? s.publisher->countPublished() : 0;
  PM_LOG(LOG_INFO, "%s(): state %d, %d active subscriptions, %d active publications",
         "SIP::PresenceManagerImpl::signOut", s.client ? s.client->getState() : 0, activeSubscriptions,
         activePublications);
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;

  enum Step { Done, Unsubscribe, ArmUnpublish, WaitNotify, Finish, Stop };
  Step step = Stop;
  const int state = getState();
  switch (state) {
    case PRESENCE_IDLE:
      // Nothing is left to end, but the client asked and is waiting, so it still gets its answer.
      step = Done;
      break;
    case PRESENCE_DOWNLOADING_XDMS:
    case PRESENCE_READY:
      if (publication && message && s.publisher) {
        s.publisher->setListener(this);
        if (!advanceSignOut(PRESENCE_UNPUBLISHING)) return;
        {
          SAL::MutexLock lock(m_stateLock);
          // The key is stored before Publish is called: the answer may arrive on another thread
          // before the call returns, and takeFinalPublication must recognise it.
          m_finalPublicationKey = publication->getKey();
        }
        s.publisher->setRetry(false);
        s.publisher->Publish(publication, message);
        step = ArmUnpublish;
      } else {
        step = Unsubscribe;
      }
      break;
    case PRESENCE_UNPUBLISHING:
      step = Unsubscribe;
      break;
    case PRESENCE_UNSUBSCRIBING:
      // Each answer to a removal leads here again. While subscriptions are still active the call
      // ends without effect, and the next answer or the un-publish timer continues.
      step = activeSubscriptions > 0 ? Stop : WaitNotify;
      break;
    case PRESENCE_WAITING_NOTIFY:
      step = Finish;
      break;
    default:
      step = Stop;
  }

  // The un-publish timer and an answer (on the socket queue) may drive the
  // sign-out at the same moment: each step moves on only while the sign-out
  // has not ended, so it is never revived and the client hears of its end once.
  if (step == Unsubscribe) {
    // The state changes before the requests go out, so that answers arriving at once are already
    // taken as part of the sign-out.
    if (!advanceSignOut(PRESENCE_UNSUBSCRIBING)) return;
    if (s.subscriptions) {
      s.subscriptions->setRetry(false);
      s.subscriptions->UnsubscribeAll(id);
    }
    // Usually the final PUBLISH has dealt with the publication. What is still published, for
    // example when sign-out began without a final message, is removed here.
    if (s.publisher && s.publisher->countPublished() > 0) {
      s.publisher->setRetry(false);
      s.publisher->UnpublishAll(id);
    }
    // With nothing active no answer would ever come, so the step after waiting is taken at once.
    step = (activeSubscriptions > 0 || activePublications > 0) ? ArmUnpublish : WaitNotify;
  }
  if (step == ArmUnpublish) {
    // The setting is in seconds: the default 2 gives 2000 ms. A timer already running is not
    // restarted, so un-publishing and unsubscribing share one deadline. With 0 no timer is set and
    // the answers alone move the sign-out on.
    const int delay = ConfigurationStore::getInt("Stack.Unregister.UnpublishDelay", 2) * 1000;
    if (delay != 0 && !isArmed(m_unpublishTimer)) armTimer(m_unpublishTimer, uint32_t(delay));
    return;
  }
  if (step == WaitNotify) {
    // Answers to publications no longer matter from here on. The next registration sets the
    // listener again.
    if (s.publisher) s.publisher->setListener(nullptr);
    if (!advanceSignOut(PRESENCE_WAITING_NOTIFY)) return;
    const int delay = ConfigurationStore::getInt("Stack.Unregister.NotifyDelay", 0) * 1000;
    // A last NOTIFY is waited for only when a delay is configured; the default 0 goes on to the
    // end directly. onSubscriptionTerminated can finish earlier than this timer, once no
    // subscription is left.
    if ((!s.subscriptions || s.subscriptions->getSubscriptionCountByState(0) != 0) && s.timers && delay != 0) {
      armTimer(m_unsubscribeNotifyTimer, uint32_t(delay));
      return;
    }
    step = Finish;
  }
  if (step == Finish) {
    cancelTimer(m_unpublishTimer);
    // Only the thread that really made the change to Idle goes on. The other one returns below
    // without telling the client a second time.
    const bool ended = advanceSignOut(PRESENCE_IDLE);
    cancelTimer(m_unsubscribeNotifyTimer);
    if (!ended) return;
    step = Done;
  }
  if (step == Done && s.client) s.client->signOutDone("PresenceManager");
}

// ---------------------------------------------------------------- own publication

bool PresenceManagerImpl::usesPresenceDiscovery() {
  Services s = services();
  if (!s.client) return false;
  // Tells whether service capabilities belong in the published document. subscribeToLists applies
  // a narrower test and takes the anonymous list only for mechanism 2.
  const int mechanism = s.client->getDiscoveryMechanism();
  return mechanism == 2 || mechanism == 3 || mechanism == 4;
}

SAL::SmartPtr<UserPresence> PresenceManagerImpl::getLiveStatePresence() {
  // Fetched before m_localLock is taken, because this getter locks m_stateLock; the two locks are
  // not nested here.
  SAL::SmartPtr<HardStatePublisherImpl> hardState = getHardStateManager();
  SAL::MutexLock lock(m_localLock);
  SAL::SmartPtr<UserPresence> live;
  m_localPresence->clone(live);
  if (!live) return live;
  PersonTuple& person = live->getPersonTuple();
  const PersonTuple& own = m_localPresence->getPersonTuple();
  // The copy is emptied and then refilled with the short-lived facts only: the willingness and its
  // end, "away" and "unavailable" when set, and the last input time. Other activities, the note
  // and the homepage are not put back.
  person.clear();
  // The lasting fields travel in the hard state: the person's clear keeps the
  // display name and the icon's tag, the live state carries neither.
  person.setDisplayName("");
  person.setStatusIcon("", "");
  // The location must not travel in the live document either when it is handled by the hard state.
  if (hardState && hardState->isGeoPrivEnabled()) live->getGeoPrivTuple().resetLocation();
  live->setEntity(m_localPresence->getEntity());
  person.setOverridingWillingness(own.getOverridingWillingness());
  SAL::Timeval until;
  own.getWillingnessUntil(until);
  person.setWillingnessUntil(until);
  if (own.isAway()) person.addActivity("away");
  if (own.hasActivity("unavailable")) person.addActivity("unavailable");
  SAL::Timeval lastInput;
  own.getLastInput(lastInput);
  person.setUserInput(lastInput, "");
  return live;
}

// Sends the own document if it differs from the last one sent. True means that a PUBLISH was
// handed to the publisher; false covers refused states and missing parts as well as an unchanged
// document, so it is not always an error. The outcome arrives later in onPublishSuccessful or
// onPublishFailed.
bool PresenceManagerImpl::publishLocalPresence() {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::publishLocalPresence", stateText(state));
    return false;
  }
  if (!m_publishEnabled) {
    PM_LOG(LOG_INFO, "%s(): Presence publish disabled by configuration", "SIP::PresenceManagerImpl::publishLocalPresence");
    return false;
  }
  Services s = services();
  if (!s.client) {
    PM_LOG(LOG_ERROR, "%s(): Client is null", "SIP::PresenceManagerImpl::publishLocalPresence");
    return false;
  }
  SAL::SmartPtr<SIPStackIdentity> id = s.client->getIdentity();
  if (!id) {
    PM_LOG(LOG_ERROR, "%s(): No stack identity", "SIP::PresenceManagerImpl::publishLocalPresence");
    return false;
  }
  const int clientState = s.client->getState();
  // The presence state alone is not enough: the SIP client must be registered, as the PUBLISH is
  // sent under its identity.
  if (clientState < CLIENT_REGISTERED) {
    PM_LOG(LOG_WARN, "%s(): Wrong state %s to be publishing presence", "SIP::PresenceManagerImpl::publishLocalPresence",
           SIPClientImpl::stateToString(clientState));
    return false;
  }
  if (!s.publisher) return false;
  PM_LOG(LOG_INFO, "%s()", "SIP::PresenceManagerImpl::publishLocalPresence");

  // The publication is changed in place: a new one only for another identity.
  SAL::SmartPtr<Publication> publication;
  int expires = -1;
  {
    SAL::MutexLock lock(m_stateLock);
    publication = m_publication;
    expires = m_publishExpires;
  }
  if (publication) {
    SAL::SmartPtr<SIPStackIdentity> owner = publication->getIdentity();
    // After a change of user the old publication belongs to another address. It is cancelled and a
    // new one is made for the current identity.
    if (!owner || !owner->getUri().isEqualAddress(id->getUri())) {
      s.publisher->cancelPublish(publication);
      publication.clear();
    }
  }
  if (!publication) publication = s.publisher->getPublication(id, id->getUri(), "presence", expires, true);
  if (!publication) return false;
  {
    SAL::MutexLock lock(m_stateLock);
    m_publication = publication;
  }

  SAL::SmartPtr<UserPresence> document;
  // The whole own document is published only when both settings are 0.
  // Client.LiveStateWithoutHardState defaults to 1, so by default a reduced copy is sent and the
  // lasting fields are left to the hard state.
  if (ConfigurationStore::getInt("Client.Presence.Multi", 0) == 0 &&
      ConfigurationStore::getInt("Client.LiveStateWithoutHardState", 1) == 0) {
    document = m_localPresence;
  } else {
    document = getLiveStatePresence();
    if (s.hardState) s.hardState->setGeoPrivEnabled(true);
  }
  if (!document) return false;
  const bool discovery = usesPresenceDiscovery();
  aString text;
  {
    // The own document itself is published here only in one configuration;
    // otherwise the document is the caller's own copy.
    SAL::MutexLock lock(m_localLock);
    // When the document is the own one, the capabilities are written into it and stay there. The
    // lock is held across both steps, so the text contains exactly what was added.
    if (discovery && s.capabilities) s.capabilities->addServCapsToPresenceDoc(*document, publication.get());
    document->toString(text);
  }
  const std::string key = comparable(text);
  {
    SAL::MutexLock lock(m_stateLock);
    // Both must match. The same body under a new publication still has to go out, since that
    // publication has not carried anything yet.
    if (publication == m_lastPublication && key == m_lastPublishedKey) {
      PM_LOG(LOG_INFO, "%s(): Presence unchanged, nothing to publish", "SIP::PresenceManagerImpl::publishLocalPresence");
      return false;
    }
  }
  if (!s.publisher->PublishIfNewer(publication, text)) return false;
  {
    SAL::MutexLock lock(m_stateLock);
    // Remembered only after the publisher took it. onPublishFailed forgets it again, so the same
    // body can be sent another time.
    m_lastPublication = publication;
    m_lastPublishedKey = key;
  }
  // With several devices the hard state is sent along with each publication. With one device it
  // waits for the answer and is sent from onPublishSuccessful.
  if (ConfigurationStore::getInt("Client.Presence.Multi", 0) != 0 &&
      ConfigurationStore::getInt("Publish.HardState", 0) != 0 && s.hardState)
    s.hardState->PublishHardState(localCopy().get(), id, nullptr);
  return true;
}

void PresenceManagerImpl::publishWhenReady() {
  if (getState() == PRESENCE_READY) {
    PM_LOG(LOG_INFO, "%s(): Ready", "SIP::PresenceManagerImpl::publishWhenReady");
    publishLocalPresence();
    return;
  }
  PM_LOG(LOG_INFO, "%s(): Not ready", "SIP::PresenceManagerImpl::publishWhenReady");
  SAL::MutexLock lock(m_stateLock);
  // Kept until setState enters Ready from below. Several calls before that lead to one
  // publication, with the document as it is at that moment.
  m_publishWhenReady = true;
}

// Changes the own document only and sends nothing. The change goes out with the next
// publishLocalPresence or as the final message of publishAndSignOut.
void PresenceManagerImpl::setOfflinePresence() {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::setOfflinePresence", stateText(state));
    return;
  }
  SAL::MutexLock lock(m_localLock);
  m_localPresence->getPersonTuple().setOverridingWillingness(0);
  // Maps a configuration switch to the services it publishes, up to three each; unused places are
  // null and skipped in the loop.
  const struct {
    const char* key;
    const char* services[3];
  } keys[] = {
      {"GUI.PublishPocPresence", {"org.openmobilealliance:PoC-session", nullptr, nullptr}},
      {"GUI.PublishVideoPresence", {"org.gsma.videoshare", nullptr, nullptr}},
      {"GUI.PublishOMAPresence",
       {"org.openmobilealliance:IM-pager-mode", "org.openmobilealliance:IM-session",
        "org.openmobilealliance:File-Transfer"}},
      {"GUI.PublishMMtelPresence", {"org.3gpp.urn:urn-7:3gpp-service.ims.icsi.mmtel", nullptr, nullptr}},
  };
  for (const auto& entry : keys) {
    // Only services that are published at all are touched. getOrCreateServiceTuple would otherwise
    // add tuples for services the user does not offer.
    if (ConfigurationStore::getInt(entry.key, 0) == 0) continue;
    for (const char* service : entry.services)
      if (service)
        if (ServiceTuple* tuple = m_localPresence->getOrCreateServiceTuple(aString(service))) tuple->setStatus(1);
  }
}

// What an answer means depends on the state: in Ready it is an ordinary publication and is
// reported, during Un-publishing it may be the final one, and during Un-subscribing it shows that
// a removal is done, so signOut looks again whether it can go on.
void PresenceManagerImpl::onPublishSuccessful(SAL::SmartPtr<Publication> publication, MessagePtr&, MessagePtr&) {
  const aString key = publication ? publication->getKey() : aString();
  PM_LOG(LOG_INFO, "onPublishSuccessful: %s", key.c_str());
  const int state = getState();
  if (state == PRESENCE_READY) {
    m_handlers.notifyAll(&PresenceHandler::onPublishSucceeded);
    Services s = services();
    if (ConfigurationStore::getInt("Client.Presence.Multi", 0) == 0 &&
        ConfigurationStore::getInt("Publish.HardState", 0) != 0 && s.hardState) {
      // The server's hard state is left alone until it has been read in this registration, since
      // the local copy may lack fields that are stored there.
      if (!s.hardState->isDownloadedOnce())
        PM_LOG(LOG_WARN, "%s(): Hard state was not downloaded, won't update hard state",
               "SIP::PresenceManagerImpl::onPublishSuccessful");
      else
        s.hardState->PublishHardState(localCopy().get(), s.client ? s.client->getIdentity() : nullptr, this);
    }
    return;
  }
  if (state == PRESENCE_UNPUBLISHING) {
    // The final PUBLISH waited behind one still unanswered, and went out
    // after this answer: this answer is the earlier request's.
    if (publication && publication->isOutstanding()) {
      PM_LOG(LOG_INFO, "onPublishSuccessful(): Waiting for the final publish response");
      return;
    }
    // Only the answer to the final publication moves the sign-out on. Any other publication
    // answered at this time is ignored.
    if (!takeFinalPublication(key)) {
      PM_LOG(LOG_WARN, "onPublishSuccessful(): Unexpected response at this point");
      return;
    }
    PM_LOG(LOG_INFO, "onPublishSuccessful(): Got final publish response");
    setState(PRESENCE_UNSUBSCRIBING);
    signOut(nullptr, MessagePtr(nullptr));
    return;
  }
  if (state == PRESENCE_UNSUBSCRIBING) signOut(nullptr, MessagePtr(nullptr));
}

// Compares and clears under one lock, so the final answer is accepted once even if it is delivered
// twice. An empty key means that none is awaited and matches nothing.
bool PresenceManagerImpl::takeFinalPublication(const aString& key) {
  SAL::MutexLock lock(m_stateLock);
  if (m_finalPublicationKey.isEmpty() || !(key == m_finalPublicationKey)) return false;
  m_finalPublicationKey = aString();
  return true;
}

// A failure of the final PUBLISH does not stop the sign-out: it continues with the subscriptions,
// and the handlers are not told. In the other states the failure is recorded and passed to the
// handlers.
void PresenceManagerImpl::onPublishFailed(SAL::SmartPtr<Publication> publication, MessagePtr& response,
                                          MessagePtr& request) {
  const int state = getState();
  if (state == PRESENCE_UNPUBLISHING) {
    // The final PUBLISH waited behind one that timed out, and went out
    // after it: this failure is the earlier request's.
    if (publication && publication->isOutstanding()) {
      PM_LOG(LOG_INFO, "onPublishFailed(): Waiting for the final publish response");
      return;
    }
    const aString key = publication ? publication->getKey() : aString();
    if (!takeFinalPublication(key)) {
      PM_LOG(LOG_WARN, "onPublishFailed(): Unexpected response at this point");
      return;
    }
    PM_LOG(LOG_INFO, "onPublishFailed(): Got final publish response");
    signOut(nullptr, MessagePtr(nullptr));
    return;
  }
  {
    // What failed is not published: the same body sent again must go out.
    SAL::MutexLock lock(m_stateLock);
    if (publication && publication == m_lastPublication) {
      m_lastPublication.clear();
      m_lastPublishedKey.clear();
    }
  }
  const aString event = request ? request->getHeader("Event") : aString();
  // Without a response, or with status 0, no answer came from the server, and the failure is
  // logged as a timeout.
  if (!response || response->getStatusCode() == 0)
    PM_LOG(LOG_WARN, "onPublishFailed: Timeout on publish for Event '%s'", event.c_str());
  else
    PM_LOG(LOG_WARN, "onPublishFailed: %d on publish for Event '%s'", response->getStatusCode(), event.c_str());
  m_handlers.notifyAll(&PresenceHandler::onPublishFailed, publication, response);
}

// The common state check of the smaller operations. The flag only chooses whether a refusal is
// logged as a warning or as information.
bool PresenceManagerImpl::readyFor(const char* method, bool warn) {
  const int state = getState();
  if (state == PRESENCE_READY) return true;
  if (warn)
    PM_LOG(LOG_WARN, "%s(): Wrong state %s", method, stateText(state));
  else
    PM_LOG(LOG_INFO, "%s(): Wrong state %s", method, stateText(state));
  return false;
}

bool PresenceManagerImpl::fetchHardState(HardStateListener* listener) {
  if (!readyFor("SIP::PresenceManagerImpl::fetchHardState", true)) return false;
  SAL::SmartPtr<HardStatePublisherImpl> hardState = getHardStateManager();
  if (!hardState) {
    PM_LOG(LOG_WARN, "%s(): No hard state manager", "SIP::PresenceManagerImpl::fetchHardState");
    return false;
  }
  // Without a listener the manager takes the result itself, and onGetHardState applies it to the
  // own document. A given listener receives the result in its place.
  return hardState->DownloadHardState(identity(), listener ? listener : this);
}

// Applies a hard state from the server or from the cache. Outside Ready it is accepted only with
// Client.PresenceCache on, because the cached one is loaded during registration, before the lists
// are there.
void PresenceManagerImpl::onGetHardState(UserPresence* document) {
  const int state = getState();
  if (state != PRESENCE_READY && ConfigurationStore::getInt("Client.PresenceCache", 0) == 0) {
    PM_LOG(LOG_INFO, "%s(): Wrong state %s", "SIP::PresenceManagerImpl::onGetHardState", stateText(state));
    return;
  }
  if (!document) return;
  const PersonTuple& hard = document->getPersonTuple();
  {
    // The four lasting fields are overwritten even when the hard state holds them empty, so a note
    // deleted on another device disappears here too. onRLSNotify, in contrast, takes only fields
    // that are present.
    SAL::MutexLock lock(m_localLock);
    PersonTuple& own = m_localPresence->getPersonTuple();
    own.setStatusIcon(hard.getStatusIcon().c_str(), hard.getStatusIconEtag().c_str());
    own.setNote(hard.getNote().c_str());
    own.setDisplayName(hard.getDisplayName().c_str());
    own.setHomepage(hard.getHomepage());
  }
  // Called after the lock is released, since it locks m_localLock itself, and after the icon has
  // been copied, since it builds the file name from the own document.
  ownAvatarFromHardState(hard);
  m_handlers.notifyAll(&PresenceHandler::onHardStateApplied);
}

void PresenceManagerImpl::onHardStateFailure() { m_handlers.notifyAll(&PresenceHandler::onHardStateFailure); }

void PresenceManagerImpl::onPutHardState(UserPresence* document) {
  m_handlers.notifyAll(&PresenceHandler::onPutHardState, document);
}

void PresenceManagerImpl::onPutHardStateFailure() { m_handlers.notifyAll(&PresenceHandler::onPutHardStateFailure); }

// ---------------------------------------------------------------- subscriptions

void PresenceManagerImpl::subscribeToLists() {
  Services s = services();
  if (!s.xdms || !s.client) return;
  PM_LOG(LOG_INFO, "%s", "SIP::PresenceManagerImpl::subscribeToLists");
  SAL::SmartPtr<SIPStackIdentity> id = s.client->getIdentity();
  if (!id) return;
  const Uri own = id->getUri();
  const bool presenceDiscovery = s.client->getDiscoveryMechanism() == 2;

  if (ConfigurationStore::getInt("Client.RLSSubscribe", 1) != 0 && m_presenceEnabled) {
    std::deque<RlsEntry> queue;
    if (isRcs3PresenceMode()) {
      // In this mode the list names are fixed, so the rls-services document is not needed.
      queue.push_back(RlsEntry{s.xdms->getRLSUri(own, "oma_buddylist"), false, nullptr});
      if (presenceDiscovery) queue.push_back(RlsEntry{s.xdms->getRLSUri(own, kAnonymousList), true, nullptr});
    } else if (std::shared_ptr<const TiXmlDocument> services = s.xdms->getRLSServicesXml(own)) {
      const TiXmlElement* root = services->RootElement();
      // A service counts as the anonymous list when its resource-list element points at this
      // address. Comparing the list address works whatever address the service itself has.
      const aString anonymous = s.xdms->getListUri(own, kAnonymousList).getUriText();
      for (const TiXmlElement* service = root ? root->FirstChildElement() : nullptr; service;
           service = service->NextSiblingElement()) {
        // Written without prefix: bare where the writer bound rls-services
        // to a prefix.
        const char* uri = presencexml::unprefixedAttribute(*service, "urn:ietf:params:xml:ns:rls-services:uri", "uri");
        const TiXmlElement* list = service->FirstChildElement("urn:ietf:params:xml:ns:rls-services:resource-list");
        // A service without an address cannot be subscribed to, and one without a resource-list
        // refers to no stored list; both are passed over.
        if (!uri || !list) continue;
        PM_LOG(LOG_INFO, "%s(): Subscribing to RLS list '%s'", "SIP::PresenceManagerImpl::subscribeToLists", uri);
        const char* text = list->GetText();
        // The anonymous list is queued only when the discovery mechanism asks for it; otherwise it
        // is left out entirely and not subscribed to under the user's name.
        const bool isAnonymous = text && anonymous == text;
        if (!isAnonymous)
          queue.push_back(RlsEntry{SipUri(uri), false, nullptr});
        else if (presenceDiscovery)
          queue.push_back(RlsEntry{SipUri(uri), true, nullptr});
      }
    }
    if (!queue.empty()) {
      {
        SAL::MutexLock lock(m_stateLock);
        m_rlsQueue = queue;
      }
      // Without a cache the first list is subscribed to at once. With one, contacts are already
      // shown from it, and the first request can wait the same delay as the following ones.
      if (ConfigurationStore::getInt("Client.PresenceCache", 0) == 0)
        subscribeToLists2();
      else
        armTimer(m_subscribeRlsTimer, uint32_t(ConfigurationStore::getInt("Client.RLSSubscribeDelay", 1500)));
      return;
    }
    PM_LOG(LOG_WARN, "%s(): No RLS lists found", "SIP::PresenceManagerImpl::subscribeToLists");
  }

  // One subscription per contact, paced by a timer.
  std::deque<Uri> contacts;
  // The lists are flattened into one queue in their order. A missing tree gives an empty queue,
  // and subscribeNextContact then returns at once.
  if (BuddyListEntryPtr tree = s.xdms->getResourceLists(own)) {
    SAL::Array<Uri> lists;
    tree->getListUris(lists);
    for (int i = 0; i < lists.size(); ++i) {
      SAL::Array<Uri> entries;
      if (BuddyListEntryPtr list = tree->findList(lists[i])) list->getEntryUris(entries);
      for (int j = 0; j < entries.size(); ++j) contacts.push_back(entries[j]);
    }
  }
  {
    SAL::MutexLock lock(m_stateLock);
    // A list timer left from before would otherwise continue with old entries next to the contact
    // queue.
    m_rlsQueue.clear();
    m_contactQueue = contacts;
  }
  subscribeNextContact();
}

// Takes one contact off the queue and arranges for the next. With three contacts and the default
// delay of 100 ms the requests go out at about 0, 100 and 200 ms. A contact met while there is no
// identity is used up without a subscription.
void PresenceManagerImpl::subscribeNextContact() {
  Uri contact;
  bool more = false;
  {
    SAL::MutexLock lock(m_stateLock);
    if (m_contactQueue.empty()) return;
    contact = m_contactQueue.front();
    m_contactQueue.pop_front();
    more = !m_contactQueue.empty();
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  PM_LOG(LOG_INFO, "%s(): Subscribing to %s", "SIP::PresenceManagerImpl::subscribeToLists",
         contact.getAddress(true).c_str());
  if (s.subscriptions && id) {
    SubscriptionPtr subscription =
        s.subscriptions->Subscribe(id, contact, kPidf, "presence", false, -1, nullptr, false, nullptr);
    // Directs the NOTIFYs of this subscription to the manager, where onNotify handles them.
    if (subscription) subscription->setHandler(this);
  }
  if (!more) return;
  const int delay = ConfigurationStore::getInt("Client.SubscribeDelay", 100);
  // With a delay of 0 or less the method calls itself, once per remaining contact, and the whole
  // queue is sent in one go.
  if (delay > 0)
    armTimer(m_subscribeContactTimer, uint32_t(delay));
  else
    subscribeNextContact();
}

// The same pacing for lists: one per call, the next after Client.RLSSubscribeDelay. With two lists
// and the default the second follows 1500 ms after the first. onTimer continues only in Ready, so
// a sign-out stops the series.
void PresenceManagerImpl::subscribeToLists2() {
  RlsEntry entry;
  bool have = false;
  bool more = false;
  {
    SAL::MutexLock lock(m_stateLock);
    PM_LOG(LOG_INFO, "%s(): %d left", "SIP::PresenceManagerImpl::subscribeToLists2", int(m_rlsQueue.size()));
    if (!m_rlsQueue.empty()) {
      entry = m_rlsQueue.front();
      m_rlsQueue.pop_front();
      have = true;
      more = !m_rlsQueue.empty();
    }
  }
  if (!have) return;
  // Subscribing happens after the lock is released, since the subscription manager may call back
  // into this object.
  subscribeToRlsResource(entry.uri, entry.anonymous, entry.listener.get());
  if (more) armTimer(m_subscribeRlsTimer, uint32_t(ConfigurationStore::getInt("Client.RLSSubscribeDelay", 1500)));
}

// Marks the subscription as one to a list and passes the anonymous flag on. It does not look at
// the state, so callers check that themselves; it returns null without an identity or subscription
// manager.
SAL::SmartPtr<Subscription> PresenceManagerImpl::subscribeToRlsResource(const Uri& uri, bool anonymous,
                                                                       SubscriptionListener* listener) {
  PM_LOG(LOG_INFO, "Subscribing to RLS resource %s", uri.getUriText().c_str());
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!s.subscriptions || !id) return nullptr;
  return s.subscriptions->Subscribe(id, uri, nullptr, "presence", true, -1, listener, anonymous, nullptr);
}

// The application's way to subscribe, allowed in Ready only. The caller decides whether the
// address names a list; this form never asks for an anonymous subscription.
SAL::SmartPtr<Subscription> PresenceManagerImpl::subscribe(const Uri& resource, const char* accept, const char* event,
                                                          bool list, int expires, SubscriptionListener* listener) {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::subscribe", stateText(state));
    return nullptr;
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!s.subscriptions || !id) return nullptr;
  return s.subscriptions->Subscribe(id, resource, accept, event, list, expires, listener, false, nullptr);
}

// The form for subscribers that understand several document types. State check and null results
// are as in the other form, but there is no list flag.
SAL::SmartPtr<Subscription> PresenceManagerImpl::subscribe(const Uri& resource, const SAL::Array<aString>& accepts,
                                                          const char* event, int expires,
                                                          SubscriptionListener* listener) {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::subscribe", stateText(state));
    return nullptr;
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!s.subscriptions || !id) return nullptr;
  return s.subscriptions->Subscribe(id, resource, accepts, event, expires, listener);
}

bool PresenceManagerImpl::unsubscribe(const Uri& resource, const char* event) {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::unsubscribe", stateText(state));
    return false;
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!s.subscriptions || !id) return false;
  // Without an event name the presence subscription is meant. The event is part of the search, as
  // one address can be subscribed to for several events.
  return s.subscriptions->Unsubscribe(id, resource, event ? event : "presence");
}

// A short subscription to the poll list, 60 by default, whose results come to this manager. Only
// the RCS4 mode knows this list; in the other modes null is returned.
SAL::SmartPtr<Subscription> PresenceManagerImpl::subscribeToPollList() {
  if (!readyFor("SIP::PresenceManagerImpl::subscribeToPollList", false)) return nullptr;
  if (getPresenceMode() != PRESENCE_MODE_RCS4) {
    PM_LOG(LOG_WARN, "%s(): Only supported in RSC4 presence mode", "SIP::PresenceManagerImpl::subscribeToPollList");
    return nullptr;
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!s.subscriptions || !id || !s.xdms) return nullptr;
  SubscriptionPtr subscription =
      s.subscriptions->Subscribe(id, s.xdms->getRLSUri(id->getUri(), "rcs_poll_buddylist"), nullptr, "presence", true,
                                 ConfigurationStore::getInt("Subscribe.PollListExpires", 60), this, false, nullptr);
  if (subscription) s.subscriptions->dnr(subscription);
  return subscription;
}

// In Ready there is nothing to do, as the contents come with NOTIFYs. During Un-subscribing a
// success belongs to a removal, so it is treated as a termination; otherwise the sign-out would
// wait for its timer.
void PresenceManagerImpl::onSubscribeSuccessful(Subscription* subscription, MessagePtr& response, MessagePtr& request) {
  PM_LOG(LOG_INFO, "onSubscribeSuccessful: %s",
         subscription ? subscription->getResourceUri().getAddress(true).c_str() : "");
  if (getState() == PRESENCE_UNSUBSCRIBING) {
    PM_LOG(LOG_WARN, "onSubscribeSuccessful(): wrong callback at this point, should be onSubscriptionTerminated");
    onSubscriptionTerminated(subscription, response);
  }
  (void)request;
}

void PresenceManagerImpl::onSubscribeFailed(Subscription* subscription, MessagePtr&, MessagePtr&) {
  PM_LOG(LOG_INFO, "onSubscribeFailed: %s", subscription ? subscription->getResourceUri().getAddress(true).c_str() : "");
  // A removal that failed is over as well: signOut counts the remaining subscriptions again and
  // goes on when none is active.
  if (getState() == PRESENCE_UNSUBSCRIBING) signOut(nullptr, MessagePtr(nullptr));
}

void PresenceManagerImpl::onSubscriptionTerminated(Subscription* subscription, MessagePtr&) {
  PM_LOG(LOG_INFO, "onSubscriptionTerminated: %s",
         subscription ? subscription->getResourceUri().getAddress(true).c_str() : "");
  if (subscription) {
    SAL::MutexLock lock(m_lock);
    // The addresses named by this subscription's list documents counted only while it existed.
    // Without this step they would still be accepted, and the table would grow with each new
    // Call-ID.
    m_rlmiResources.erase(toStd(subscription->getCallId()));
  }
  const int state = getState();
  if (state == PRESENCE_UNSUBSCRIBING) {
    signOut(nullptr, MessagePtr(nullptr));
  } else if (state == PRESENCE_WAITING_NOTIFY) {
    SAL::SmartPtr<SubscriptionManager> subscriptions = services().subscriptions;
    // The sign-out can finish before its timer once the last subscription is gone.
    if (!subscriptions || subscriptions->getSubscriptionCountByState(0) == 0) signOut(nullptr, MessagePtr(nullptr));
  }
}

// Handles a NOTIFY whose body is one document. Watcher information is not presence and is left
// out; everything else takes the same path as a part of a list NOTIFY, with the message itself as
// the part.
void PresenceManagerImpl::onNotify(Subscription* subscription, MessagePtr& notify) {
  if (!subscription || !notify) return;
  const aString& event = notify->getHeader("Event");
  const aString& require = notify->getHeader("Require");
  PM_LOG(LOG_INFO, "onNotify: %s, event '%s', require '%s'", subscription->getResourceUri().getAddress(true).c_str(),
         event.isEmpty() ? "null" : event.c_str(), require.isEmpty() ? "null" : require.c_str());
  if (subscription->getEvent() == "presence.winfo") return;
  onRLSNotify(subscription, subscription->getResourceUri(), *notify);
}

// Decides whether a document about this address may be stored. Accepted are the contact a single
// subscription was made for, an address named in the list document of the same subscription, and
// an address in the user's own lists. Without this check a sender could add presence for
// strangers.
bool PresenceManagerImpl::isTrustedEntity(Subscription* subscription, const Uri& entity) {
  if (!entity.isValid()) return false;
  const std::string key = keyOf(entity);
  if (subscription) {
    // A list subscription is excluded here because its address names the list and not a person.
    if (!subscription->isRLS() && keyOf(subscription->getResourceUri()) == key) return true;
    SAL::MutexLock lock(m_lock);
    // Found only after parseRlmi has read the list document, so that one has to be handled before
    // the parts it announces. The lock ends with this block, before the list client is asked.
    auto found = m_rlmiResources.find(toStd(subscription->getCallId()));
    if (found != m_rlmiResources.end() && found->second.count(key)) return true;
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!s.xdms || !id) return false;
  BuddyListEntryPtr tree = s.xdms->getResourceLists(id->getUri());
  return tree && tree->containsUri(entity, true);
}

// The path of every presence document: report the raw part, parse it, check whom it is about, give
// it to the capabilities object, store or merge it, settle its picture, then tell the handlers.
// Each early return leaves the stored presence as it was, apart from the empty body, which resets
// it.
void PresenceManagerImpl::onRLSNotify(Subscription* subscription, const Uri& resource, const SimpleMessage& part) {
  Uri u(resource);
  // Handlers get each part here before any check, including types that are not stored below. Code
  // behind this callback must not take the content as verified.
  m_handlers.notifyAll(&PresenceHandler::onPresenceNotify, subscription, u, part);
  const aString type = mediaType(part.getHeader("Content-Type"));
  PM_LOG(LOG_INFO, "%s(): Content-Type %s", "SIP::PresenceManagerImpl::onRLSNotify", type.c_str());
  if (type.compareNoCase(kPidf) != 0) return;
  const aString& body = part.getWireBody();
  if (!body.isEmpty() && ConfigurationStore::getInt("Debug.TracePIDF", 0) != 0)
    PM_LOG(LOG_DEBUG, "--- PIDF/XML RECEIVED:\n%s\n--- PIDF/XML END", body.c_str());

  Services s = services();
  SAL::SmartPtr<UserPresence> presence;
  // Created with the subscribed address, which remains in force when the document does not parse
  // or names no valid entity.
  UserPresence::createInstance(presence, u);
  const bool ok = presence && presence->parseNotify(part);
  PM_LOG(LOG_INFO, "onRLSNotify: %s, entity %s", u.getAddress(true).c_str(),
         presence ? presence->getEntity().getUriText().c_str() : "");
  if (!presence) return;
  // In a list NOTIFY the resource can be the list or another form of the address, so the
  // document's own entity decides from here on.
  if (ok && presence->getEntity().isValid()) u = presence->getEntity();

  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  bool own = isOwnUri(id, u);
  // A document about the user is taken only from a subscription to the user's own address.
  // Otherwise any contact could send one and change the user's name, note and picture on this
  // device.
  if (own && !(subscription && isOwnUri(id, subscription->getResourceUri()))) {
    PM_LOG(LOG_WARN, "%s(): Own entity %s in a subscription to %s, dropped", "SIP::PresenceManagerImpl::onRLSNotify",
           u.getAddress(true).c_str(), subscription ? subscription->getResourceUri().getAddress(true).c_str() : "");
    return;
  }
  if (!own && !isTrustedEntity(subscription, u)) {
    PM_LOG(LOG_WARN, "%s(): Entity %s is in no list of the user nor of the subscription, dropped",
           "SIP::PresenceManagerImpl::onRLSNotify", u.getAddress(true).c_str());
    return;
  }

  // The capabilities object reads a document whose entity was found
  // trustworthy before the manager's own handling; a subscription that has
  // it as its own listener gave it the part already.
  SAL_ASSERT_MSG(s.capabilities, "m_RcseMgr");
  if (s.capabilities && ok && presence->getEntity().isValid())
    if (SAL::SmartPtr<SubscriptionListener> listener = s.capabilities->getSubscriptionListener())
      if (!subscription || subscription->getHandler().get() != listener.get())
        listener->onRLSNotify(subscription, resource, part);

  // Tested before the parse result, because an empty body means "nothing published" and is not an
  // error. A contact is removed from the table; the own document is left unchanged and only
  // reported.
  if (body.isEmpty()) {
    PM_LOG(LOG_INFO, "Empty presence document, resetting presence to defaults");
    SAL::SmartPtr<UserPresence> old;
    if (own) {
      old = localCopy();
    } else {
      SAL::MutexLock lock(m_lock);
      auto found = m_presences.find(keyOf(u));
      if (found != m_presences.end()) {
        old = found->second;
        m_presences.erase(found);
      }
    }
    // With nothing known before, the same empty document is passed as old and new, so handlers
    // need not expect a null pointer.
    if (!old) old = presence;
    notifyPresenceChanged(presence, old);
    cacheUserPresence(u, *presence);
    return;
  }
  if (!ok) {
    PM_LOG(LOG_WARN, "%s(): Parse failed for %s", "SIP::PresenceManagerImpl::onRLSNotify", u.getAddress(true).c_str());
    return;
  }
  if (!presence->getPersonTuple().isValid()) {
    PM_LOG(LOG_INFO, "%s(): Person tuple is not valid", "SIP::PresenceManagerImpl::onRLSNotify");
    if (ConfigurationStore::getInt("Client.IgnoreEmptyPresenceDoc", 0) != 0) return;
  }
  Uri e(presence->getEntity());
  // An address with the "list" parameter names a list, which has no presence of its own to store.
  if (e.hasParameter("list")) return;
  e.clearParameters();  // rebuilds the text
  // Written as received, before any picture path is added. loadCachedPresence looks for the stored
  // picture itself when it reads the file back.
  cacheUserPresence(e, *presence);

  SAL::SmartPtr<UserPresence> old;
  if (own) {
    // For the own document the old state must be copied now, because the live object is changed in
    // place below. A contact's stored document can be used as it is, since a new object takes its
    // place.
    old = localCopy();
  } else {
    SAL::MutexLock lock(m_lock);
    auto found = m_presences.find(keyOf(e));
    if (found != m_presences.end()) old = found->second;
  }
  const bool known = old.get() != nullptr;
  // A contact seen for the first time gets an empty old document, so the comparisons and handlers
  // below have something to compare with.
  if (!own && !known) UserPresence::createInstance(old, e);
  const PersonTuple& person = presence->getPersonTuple();
  const int willingness = person.getOverridingWillingness();
  PM_LOG(LOG_INFO, "Presence updated for contact '%s' (%s, %s, %s, %s)", e.getUriText().c_str(),
         person.getDisplayName().c_str(), willingness == 1 ? "closed" : willingness == 2 ? "open" : "",
         person.getStatusIconEtag().c_str(), person.getStatusIconUri().getUriText().c_str());

  SAL::SmartPtr<UserPresence> current = presence;
  // Only the fields the document carries are merged. A document from another of the user's devices
  // that lacks a note does not delete the note here.
  if (own) {
    SAL::MutexLock lock(m_localLock);
    PersonTuple& mine = m_localPresence->getPersonTuple();
    if (person.getStatusIconUri().isValid())
      mine.setStatusIcon(person.getStatusIcon().c_str(), person.getStatusIconEtag().c_str());
    if (person.hasIconPath()) mine.setIconPath(person.getIconPath().c_str(), false);
    if (person.hasNote()) mine.setNote(person.getNote().c_str());
    if (!person.getHomepage().isEmpty()) mine.setHomepage(person.getHomepage());
    if (!person.getDisplayName().isEmpty()) mine.setDisplayName(person.getDisplayName().c_str());
    if (s.hardState) s.hardState->updateHardState(m_localPresence.get());
    // From here on current is the live own document, so reads and changes need m_localLock.
    current = m_localPresence;
  }

  bool changed = false;
  {
    // The own document when own. A contact's new document is not handed
    // out yet: its icon state is complete before anyone can read it.
    SAL::MutexLock lock(m_localLock);
    // Takes over what is known about the picture from the previous document, since a NOTIFY brings
    // the icon's address and tag but not the local file.
    if (!own && known) presence->copyPersonIconState(*old);
    PersonTuple& p = current->getPersonTuple();
    const PersonTuple* o = old ? &old->getPersonTuple() : nullptr;
    if (p.needsIconDownload()) {
      // Fetch again when the address or the tag differs, or when the old document has no file, for
      // instance because an earlier download failed. Same address, tag "1" before and "2" now
      // gives true; all equal with a file present gives false.
      changed = !o || !p.getStatusIconUri().matches(o->getStatusIconUri()) || o->getIconPath().isEmpty() ||
                p.getStatusIconEtag() != o->getStatusIconEtag();
    } else {
      // With nothing to download only the tag can show a difference.
      changed = !o || p.getStatusIconEtag() != o->getStatusIconEtag();
    }
    // Same picture as before, so the file already stored is carried over to the new document.
    if (!changed && p.needsIconDownload() && !p.hasIconPath() && o) p.setIconPath(o->getIconPath().c_str(), false);
  }
  if (!own && changed && presence->getPersonTuple().needsIconDownload() &&
      !presence->getPersonTuple().getStatusIconEtag().isEmpty()) {
    // The picture of this icon and tag is stored already: its path goes on
    // the document before it is handed out, nothing is fetched.
    const aString avatar = avatarFileName(getAvatarFolder(), presence.get());
    if (nonEmptyFile(avatar)) {
      presence->getPersonTuple().setIconPath(avatar.c_str(), false);
      // Clearing the flag is what suppresses the download further down.
      changed = false;
    }
  }
  if (!own) {
    SAL::MutexLock lock(m_lock);
    // From this moment other threads can read the document, so later additions go through
    // replaceWithIconPath and not into this object.
    m_presences[keyOf(e)] = presence;
  }
  // Started after storing, because both storeAvatar and replaceWithIconPath look for the document
  // in the table and give up when it is not there.
  if (changed) downloadAvatar(current);
  notifyPresenceChanged(current, old);
}

// The list document is read twice: here for the states and addresses of its resources, then by the
// watcher manager, which gets this object as the target for contacts that rejected the user.
void PresenceManagerImpl::onRLMINotify(Subscription* subscription, const SimpleMessage& part) {
  parseRlmi(subscription, part);
  Services s = services();
  if (s.watcherInfo && s.client)
    s.watcherInfo->onRlmi(s.client->getIdentity(), part, s.xdms.get(), static_cast<RejectedContactTarget*>(this));
}

// Reads the states of a list's resources and notes which addresses the subscription covers. It
// works only in Ready and with contact lists loaded, and drops the whole document when the list is
// not one of the known ones.
void PresenceManagerImpl::parseRlmi(Subscription* subscription, const SimpleMessage& part) {
  SAL::SmartPtr<SIPStackIdentity> id = getStackIdentity();
  Services s = services();
  if (!id || !s.xdms) return;
  TiXmlDocument document;
  if (!SAL::parseXmlDocument(document, part.getWireBody().c_str(), part.getWireBody().getLength())) {
    PM_LOG(LOG_WARN, "%s(): Failed to parse rlmi+xml document", "SIP::PresenceManagerImpl::parseRlmi");
    return;
  }
  SAL::XmlNamespaceNormalizer normalizer;
  // Afterwards element names carry the full namespace in place of a prefix, so the searches below
  // work whatever prefix the server chose.
  normalizer.normalize(document);
  const Uri own = id->getUri();
  if (!s.xdms->getResourceLists(own)) {
    PM_LOG(LOG_WARN, "%s(): No buddy list", "SIP::PresenceManagerImpl::parseRlmi");
    return;
  }
  const TiXmlElement* root = document.RootElement();
  if (!root) {
    PM_LOG(LOG_WARN, "%s(): No root element", "SIP::PresenceManagerImpl::parseRlmi");
    return;
  }
  static const char kNs[] = "urn:ietf:params:xml:ns:rlmi:";
  // An unprefixed attribute reads in the default namespace after normalising.
  auto attribute = [](const TiXmlElement* element, const char* name) -> const char* {
    if (const char* value = element->Attribute((std::string(kNs) + name).c_str())) return value;
    return element->Attribute(name);
  };
  // Lists of which resource states are accepted; a list of any other name is ignored.
  const char* const known[] = {"oma_buddylist", "rcs_poll", "rcs"};
  bool identified = false;
  if (const char* listUri = attribute(root, "uri")) {
    SipUri uri(listUri);
    if (!uri.isValid()) {
      PM_LOG(LOG_WARN, "%s(): Invalid list URI %s", "SIP::PresenceManagerImpl::parseRlmi", listUri);
    } else {
      // The address must equal, as text, the one the list client builds for a known name. This
      // comes first; the name elements are only a second way when the address is missing, invalid
      // or unknown.
      for (const char* name : known)
        if (s.xdms->getRLSUri(own, name).getUriText() == uri.getUriText()) identified = true;
      if (!identified) PM_LOG(LOG_WARN, "%s(): Unknown list for URI %s", "SIP::PresenceManagerImpl::parseRlmi", listUri);
    }
  } else {
    PM_LOG(LOG_WARN, "%s():  Missing URI parameter", "SIP::PresenceManagerImpl::parseRlmi");
  }
  if (!identified) {
    const std::string nameTag = std::string(kNs) + "name";
    // A list may have several name elements, for example in different languages. One exact match
    // is enough and ends the search.
    for (const TiXmlElement* name = root->FirstChildElement(nameTag.c_str()); name && !identified;
         name = name->NextSiblingElement(nameTag.c_str())) {
      const char* text = name->GetText();
      for (const char* k : known)
        if (text && strcmp(text, k) == 0) identified = true;
      if (!identified) PM_LOG(LOG_WARN, "%s(): Unknown list name %s", "SIP::PresenceManagerImpl::parseRlmi", text ? text : "");
    }
  }
  if (!identified) {
    PM_LOG(LOG_WARN, "%s(): Does not match any known list", "SIP::PresenceManagerImpl::parseRlmi");
    return;
  }
  const std::string resourceTag = std::string(kNs) + "resource";
  const std::string instanceTag = std::string(kNs) + "instance";
  for (const TiXmlElement* resource = root->FirstChildElement(resourceTag.c_str()); resource;
       resource = resource->NextSiblingElement(resourceTag.c_str())) {
    const TiXmlElement* instance = resource->FirstChildElement(instanceTag.c_str());
    // A resource without an instance has no state to report; the other resources are still read.
    if (!instance) {
      PM_LOG(LOG_DEBUG, "%s(): Missing 'instance' element", "SIP::PresenceManagerImpl::parseRlmi");
      continue;
    }
    const char* uriText = attribute(resource, "uri");
    const char* state = attribute(instance, "state");
    if (!uriText || !state) {
      PM_LOG(LOG_WARN, "%s(): Missing uri or state", "SIP::PresenceManagerImpl::parseRlmi");
      continue;
    }
    SipUri uri(uriText);
    if (!uri.isValid()) continue;
    const char* reason = attribute(instance, "reason");
    PM_LOG(LOG_DEBUG, "%s(): uri=%s state=%s reason=%s", "SIP::PresenceManagerImpl::parseRlmi", uriText, state,
           reason ? reason : "null");
    // For a resource with state "terminated" and reason "rejected" both texts are kept as they
    // are, and getResourceState returns them for that address. A missing reason becomes an empty
    // text.
    ResourceState value{aString(state), aString(reason ? reason : "")};
    {
      SAL::MutexLock lock(m_lock);
      // The state replaces the previous one, while the addresses of a subscription only accumulate
      // until it ends. A partial list document therefore does not remove contacts named earlier.
      m_resourceStates[keyOf(uri)] = value;
      if (subscription) m_rlmiResources[toStd(subscription->getCallId())].insert(keyOf(uri));
    }
    m_handlers.notifyAll(&PresenceHandler::onResourceState, uri, value);
  }
}

// Replaces what is known of a contact by an empty document. The table entry goes, the handlers get
// the empty document as the new one, and with caching on it overwrites the cache file, so the old
// data does not return at the next start. onListChanged uses this for deleted contacts too.
void PresenceManagerImpl::onContactRejected(const Uri& contact) {
  SAL::SmartPtr<UserPresence> fresh;
  UserPresence::createInstance(fresh, contact);
  SAL::SmartPtr<UserPresence> old;
  {
    SAL::MutexLock lock(m_lock);
    auto found = m_presences.find(keyOf(contact));
    if (found != m_presences.end()) {
      old = found->second;
      m_presences.erase(found);
    }
  }
  if (!old) old = fresh;
  notifyPresenceChanged(fresh, old);
  cacheUserPresence(contact, *fresh);
}

// Answers from the tables in any state; a wrong state is only logged, so cached presence can be
// shown before Ready. The user's own address gives the live document, an unknown contact null.
SAL::SmartPtr<UserPresence> PresenceManagerImpl::getUserPresence(const Uri& contact) {
  const int state = getState();
  if (state != PRESENCE_READY)
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::getUserPresence", stateText(state));
  SAL::SmartPtr<SIPStackIdentity> id = identity();
  if (!id)
    PM_LOG(LOG_WARN, "%s(): Stack identity is not set", "SIP::PresenceManagerImpl::getUserPresence");
  else if (isOwnUri(id, contact))
    return m_localPresence;
  {
    SAL::MutexLock lock(m_lock);
    auto found = m_presences.find(keyOf(contact));
    if (found != m_presences.end()) return found->second;
  }
  PM_LOG(LOG_WARN, "%s(): No presence found for %s", "SIP::PresenceManagerImpl::getUserPresence",
         contact.getAddress(true).c_str());
  return nullptr;
}

// ---------------------------------------------------------------- cache

aString PresenceManagerImpl::cacheFileName(const Uri& contact) {
  if (!contact.isValid()) return aString();
  // Made again on each use, as a cache folder may be emptied while the program runs.
  makeFolder(m_presenceCacheFolder);
  // User "bob+work" at host "example.com" gives "bob+work_example.com.xml". Reading and writing
  // both take the name from here, so a change would leave existing files unread.
  const aString name =
      aString::formatted("%s_%s.xml", cacheNamePart(contact.getUser()).c_str(), cacheNamePart(contact.getHost()).c_str());
  return m_presenceCacheFolder + name;
}

void PresenceManagerImpl::cacheUserPresence(const Uri& contact, UserPresence& presence) {
  if (ConfigurationStore::getInt("Client.PresenceCache", 0) == 0) {
    PM_LOG(LOG_WARN, "%s(%s): Disabled", "SIP::PresenceManagerImpl::cacheUserPresence", contact.getAddress(true).c_str());
    return;
  }
  SAL::SmartPtr<SIPClientImpl> client = services().client;
  const int clientState = client ? client->getState() : 0;
  // Only a fully registered client writes. Documents that arrive while it signs out could describe
  // the ending subscriptions and do not replace good files.
  if (clientState != CLIENT_REGISTERED) {
    PM_LOG(LOG_WARN, "%s(%s): Not caching presence because client state is %d",
           "SIP::PresenceManagerImpl::cacheUserPresence", contact.getAddress(true).c_str(), clientState);
    return;
  }
  PM_LOG(LOG_INFO, "%s(%s)", "SIP::PresenceManagerImpl::cacheUserPresence", contact.getAddress(true).c_str());
  const aString file = cacheFileName(contact);
  if (file.isEmpty()) return;
  SAL::SmartPtr<UserPresence> document;
  UserPresence::createInstance(document, SipUri());
  // What is written is a new document holding what applyHardState carries over, not the received
  // one as a whole.
  presence.applyHardState(*document, presence.getEntity(), true);
  aString text;
  document->toString(text);
  // A failure is only logged: the presence in memory stays valid, and the file is written again
  // with the next document.
  if (!SAL::File::writeReplacing(file.c_str(), text.c_str(), text.getLength()))
    PM_LOG(LOG_WARN, "%s(): Unable to open presence cache '%s'", "SIP::PresenceManagerImpl::cacheUserPresence",
           file.c_str());
}

// Fills the contact table from the files of an earlier run, following the cached contact lists.
// Contacts without a readable file are skipped. Files of people who are in no list any more are
// not read.
void PresenceManagerImpl::loadCachedPresence(SAL::SmartPtr<SIPStackIdentity> id) {
  Services s = services();
  const Uri own = id ? id->getUri() : Uri();
  if (ConfigurationStore::getInt("Client.PresenceCache", 0) == 0 || !s.xdms) {
    PM_LOG(LOG_WARN, "%s(%s): Disabled", "SIP::PresenceManagerImpl::loadCachedPresence", own.getAddress(true).c_str());
    return;
  }
  PM_LOG(LOG_INFO, "%s(%s)", "SIP::PresenceManagerImpl::loadCachedPresence", own.getAddress(true).c_str());
  BuddyListEntryPtr tree = s.xdms->loadCachedResourceList(own);
  if (!tree) return;
  SAL::Array<Uri> lists;
  tree->getListUris(lists);
  for (int i = 0; i < lists.size(); ++i) {
    SAL::Array<Uri> entries;
    tree->getListEntryUris(lists[i], entries);
    for (int j = 0; j < entries.size(); ++j) {
      const Uri& contact = entries[j];
      const aString file = cacheFileName(contact);
      std::string text;
      // A missing file or one above the limit of 262144 bytes counts as not cached.
      if (file.isEmpty() || !readWholeFile(file, kMaxCacheFileBytes, text)) continue;
      SimpleMessage message;
      // The text is dressed up as a message so that parseNotify can read it, the same parser that
      // handles documents from the network.
      message.setHeader("Content-Type", kPidf);
      message.setHeader("From", contact.getAddress(true));
      message.setBody(text.data(), int(text.size()), true);
      SAL::SmartPtr<UserPresence> presence;
      UserPresence::createInstance(presence, contact);
      if (!presence || !presence->parseNotify(message)) continue;
      // The stored picture is set before the document is handed out; a
      // missing one is fetched once it is (the download's end finds it).
      PersonTuple& person = presence->getPersonTuple();
      bool download = false;
      if (person.needsIconDownload()) {
        const aString avatar = avatarFileName(getAvatarFolder(), presence.get());
        if (!nonEmptyFile(avatar))
          download = true;
        else
          person.setIconPath(avatar.c_str(), true);
      }
      SAL::SmartPtr<UserPresence> old;
      {
        SAL::MutexLock lock(m_lock);
        // A contact may stand in two lists and is then read twice; the second document replaces
        // the first, which is passed to the handlers as the old one.
        auto found = m_presences.find(keyOf(contact));
        if (found == m_presences.end()) {
          m_presences[keyOf(contact)] = presence;
        } else {
          old = found->second;
          found->second = presence;
        }
      }
      if (!old) UserPresence::createInstance(old, contact);
      if (download) downloadAvatar(presence);
      notifyPresenceChanged(presence, old);
    }
  }
}

// ---------------------------------------------------------------- avatars

aString PresenceManagerImpl::avatarFileName(const aString& folder, const UserPresence* presence) {
  // Builds the name from user, host and an MD5 over the icon's address and tag. A new tag gives
  // another name, so an existing file is known to hold the picture of exactly this icon.
  // storeAvatar uses the same property to notice that the icon changed during a download.
  if (!presence) return aString();
  makeFolder(cacheFolder() + "avatars/");
  makeFolder(folder);
  const PersonTuple& person = presence->getPersonTuple();
  aString hash;
  SAL::MD5::hexDigest(person.getStatusIconUri().getUriText() + person.getStatusIconEtag(), hash);
  const aString name = aString::formatted("%s_%s_%s.jpg", presence->getEntity().getUser().c_str(), presence->getEntity().getHost().c_str(),
              hash.c_str());
  return folder + safeName(name);
}

aString PresenceManagerImpl::getTempUploadAvatarPath() {
  SAL::SmartPtr<SIPStackIdentity> id = identity();
  if (!id) {
    PM_LOG(LOG_WARN, "%s(): Stack identity is not set", "SIP::PresenceManagerImpl::getTempUploadAvatarPath");
    return aString();
  }
  // Here "+" is not kept: user "+1555" at "example.com" gives "_1555_example.com_upload.jpg". The
  // name has no hash, so each upload overwrites the previous copy.
  const aString name = aString::formatted("%s_%s_upload.jpg", id->getUri().getUser().c_str(), id->getUri().getHost().c_str());
  return getAvatarFolder() + safeName(name);
}

// Sends the request on one of two ways, through the XCAP client for its own host and plainly for
// any other. Both answers end in onHTTPResponse or onHTTPError, which find the contact through the
// boundary field.
void PresenceManagerImpl::sendAvatarGet(const Uri& iconUri, const Uri& entity, const aString& file, bool own) {
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!id) return;
  const bool xcapHost = onXcapHost(s.xcap, iconUri);
  if (xcapHost) {
    // The XCAP client adds the identity header and the authentication.
    SAL::SmartPtr<AvatarDownloadDelegate> delegate = SAL::adopt(new AvatarDownloadDelegate(this, entity));
    if (!own) {
      // Recorded before sending, because the answer may come on another thread before the call
      // returns. The entry also blocks a second download for the same contact.
      SAL::MutexLock lock(m_stateLock);
      m_downloadingAvatars[keyOf(entity)] = toStd(file);
    }
    s.xcap->sendGet(id, iconUri, delegate.get(), 0);
    return;
  }
  if (!s.http) return;
  HttpUri target(iconUri);
  if (ConfigurationStore::isSet("Avatar.QueryParameter")) {
    // The query is a part of the path text of an HTTP URI here.
    const aString q = ConfigurationStore::getString("Avatar.QueryParameter", "");
    aString text = target.getUriText();
    // With "size=64" configured, "/a.jpg" becomes "/a.jpg?size=64" and "/a.jpg?x=1" becomes
    // "/a.jpg?x=1&size=64".
    text.append(text.find('?') >= 0 ? "&" : "?");
    text.append(q);
    target = HttpUri(text);
  }
  // The identity header goes only to the XCAP root's host.
  HTTPMessage request(target, HTTPMessage::METHOD_GET);
  // The answer is matched to the contact by this field alone, so it must hold the address in the
  // form that keyOf understands.
  request.setBoundary(entity.getAddress(true));
  if (!own) {
    SAL::MutexLock lock(m_stateLock);
    m_downloadingAvatars[keyOf(entity)] = toStd(file);
  }
  SAL::SmartPtr<HTTPTransaction> transaction;
  s.http->send(transaction, request, this, 10000);
}

// Gets the picture for a document: from the folder when it is there already, otherwise by a
// request whose answer storeAvatar handles. It works only in Ready and with an icon address of
// scheme http or https.
void PresenceManagerImpl::downloadAvatar(SAL::SmartPtr<UserPresence> presence) {
  if (!presence) return;
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::downloadAvatar", stateText(state));
    return;
  }
  const Uri entity = presence->getEntity();
  {
    SAL::MutexLock lock(m_stateLock);
    // One download per contact at a time. A request refused here is not lost: when the running one
    // ends, storeAvatar sees that the icon has changed and fetches the new one.
    if (m_downloadingAvatars.count(keyOf(entity))) {
      PM_LOG(LOG_DEBUG, "%s(): Already downloading avatar for %s", "SIP::PresenceManagerImpl::downloadAvatar",
             entity.getAddress(true).c_str());
      return;
    }
  }
  PM_LOG(LOG_INFO, "%s(): for user %s", "SIP::PresenceManagerImpl::downloadAvatar", entity.getAddress(true).c_str());
  // Read before m_localLock is taken, as this getter locks m_stateLock.
  const aString folder = getAvatarFolder();
  aString file;
  bool hasEtag = false;
  HttpUri icon;
  {
    // The document may be the own one.
    SAL::MutexLock lock(m_localLock);
    file = avatarFileName(folder, presence.get());
    const PersonTuple& person = presence->getPersonTuple();
    hasEtag = !person.getStatusIconEtag().isEmpty();
    icon = person.getStatusIconUri();
  }
  const bool exists = SAL::File::exists(file.c_str());
  const bool http = icon.isValid() && (icon.getScheme() == "http" || icon.getScheme() == "https");
  if (!http || !services().http) return;
  PM_LOG(LOG_DEBUG, "%s(): for uri %s, hasetag=%d, fileexists=%d, file %s", "SIP::PresenceManagerImpl::downloadAvatar",
         entity.getAddress(true).c_str(), int(hasEtag), int(exists), file.c_str());
  // The file name depends on address and tag, so a non-empty file is the wanted picture and no
  // request is sent. Without a tag a new picture at the same address could not be told from the
  // old one, so it is fetched again.
  if (hasEtag && exists && nonEmptyFile(file)) {
    PM_LOG(LOG_DEBUG, "%s(): Using method HEAD", "SIP::PresenceManagerImpl::downloadAvatar");
    if (presence.get() != m_localPresence.get()) {
      // A contact's document may be handed out already: a completed copy
      // takes its place.
      if (presence->getPersonTuple().getIconPath() != file) replaceWithIconPath(entity, presence, file);
      return;
    }
    SAL::SmartPtr<UserPresence> before;
    bool different = false;
    {
      SAL::MutexLock lock(m_localLock);
      // The own document is changed in place, so its previous state is copied for the handlers
      // first.
      presence->clone(before);
      PersonTuple& person = presence->getPersonTuple();
      different = person.getIconPath() != file;
      person.setIconPath(file.c_str(), false);
    }
    // Handlers are told only when the path really changed; repeated calls for the same picture
    // stay silent.
    if (different) notifyPresenceChanged(presence, before);
    return;
  }
  if (ConfigurationStore::getInt("GUI.Avatars.Upload.XDMS", 0) != 0) {
    // With pictures kept on the content server, the configuration can forbid fetching them from
    // any other host.
    if (!onXcapHost(services().xcap, icon) && ConfigurationStore::getInt("Avatars.DownloadOnlyXdms", 0) != 0) {
      PM_LOG(LOG_INFO, "%s(): Avatar URI does not match content-XDMS server - not downloading",
             "SIP::PresenceManagerImpl::downloadAvatar");
      return;
    }
  }
  sendAvatarGet(icon, entity, file, false);
}

// Writes a downloaded picture and puts its path on the contact's document. An empty body or one
// above Upload.MaxFileSize, 1 MiB by default, is dropped, and the document keeps its former state.
void PresenceManagerImpl::storeAvatar(const Uri& contact, const aString& file, const aString& body) {
  const int limit = ConfigurationStore::getInt("Upload.MaxFileSize", 1048576);
  if (file.isEmpty() || body.isEmpty() || body.getLength() > limit) return;
  if (!SAL::File::writeReplacing(file.c_str(), body.c_str(), body.getLength())) return;
  // The stored document may be replaced by a newer one while its copy is
  // completed: the newer one is taken then.
  for (int attempt = 0; attempt < 16; ++attempt) {
    SAL::SmartPtr<UserPresence> current;
    {
      SAL::MutexLock lock(m_lock);
      auto found = m_presences.find(keyOf(contact));
      if (found != m_presences.end()) current = found->second;
    }
    // The contact was removed during the download, so there is no document to complete.
    if (!current) return;
    // The picture is the one of the icon and tag the download was asked for;
    // when the contact named another meanwhile (its download was refused as
    // one was under way), that one is fetched now instead.
    if (avatarFileName(getAvatarFolder(), current.get()) != file) {
      PM_LOG(LOG_INFO, "%s(): Avatar of %s changed during its download", "SIP::PresenceManagerImpl::storeAvatar",
             contact.getAddress(true).c_str());
      downloadAvatar(current);
      return;
    }
    if (replaceWithIconPath(contact, current, file)) return;
  }
}

// Completes a copy and exchanges it for the stored document, because readers on other threads may
// already hold the stored one. False means that the table held another document meanwhile and
// nothing was changed; storeAvatar then starts over with the newer one.
bool PresenceManagerImpl::replaceWithIconPath(const Uri& contact, const SAL::SmartPtr<UserPresence>& presence,
                                              const aString& file) {
  SAL::SmartPtr<UserPresence> completed;
  presence->clone(completed);
  if (!completed) return false;
  completed->getPersonTuple().setIconPath(file.c_str(), false);
  {
    SAL::MutexLock lock(m_lock);
    auto found = m_presences.find(keyOf(contact));
    // Compares the objects themselves, not their contents: only the very document that was copied
    // may be replaced, otherwise a newer NOTIFY would be undone.
    if (found == m_presences.end() || found->second.get() != presence.get()) return false;
    found->second = completed;
  }
  notifyPresenceChanged(completed, presence);
  return true;
}

// Receives the answers to avatar requests from both ways, and also those to the PUT of
// uploadAvatar. Only a GET with a 2xx status and a recorded file leads to storing.
int PresenceManagerImpl::onHTTPResponse(HTTPMessage& request, HTTPMessage& response) {
  PM_LOG(LOG_INFO, "%s() response %d for url %s", "SIP::PresenceManagerImpl::onHTTPResponse", response.getStatusCode(),
         request.getUrl().getUriText().c_str());
  SipUri contact(request.getBoundary());
  std::string file;
  {
    SAL::MutexLock lock(m_stateLock);
    auto found = m_downloadingAvatars.find(keyOf(contact));
    if (found != m_downloadingAvatars.end()) {
      // The entry is removed for every answer, good or bad, and before storeAvatar runs. That
      // method may start a new download for the same contact, which would be refused while the
      // entry existed.
      file = found->second;
      m_downloadingAvatars.erase(found);
    }
  }
  if (request.getMethod() == HTTPMessage::METHOD_GET && response.getStatusCode() >= 200 &&
      response.getStatusCode() < 300 && !file.empty())
    storeAvatar(contact, aString(file.c_str(), int(file.size())), response.getBody());
  return 0;
}

// Clears the mark of the running download, so that the next document or request can try again.
void PresenceManagerImpl::onHTTPError(HTTPMessage& request) {
  SipUri contact(request.getBoundary());
  {
    SAL::MutexLock lock(m_stateLock);
    m_downloadingAvatars.erase(keyOf(contact));
  }
  PM_LOG(LOG_WARN, "%s", "SIP::PresenceManagerImpl::onHTTPError");
}

void PresenceManagerImpl::ownAvatarFromHardState(const PersonTuple& hard) {
  SAL::SmartPtr<SIPStackIdentity> id = identity();
  if (hard.needsIconDownload()) {
    const aString folder = getAvatarFolder();
    aString file;
    {
      // onGetHardState has already copied the icon into the own document, so the name built from
      // it is that of the hard state's picture.
      SAL::MutexLock lock(m_localLock);
      file = avatarFileName(folder, m_localPresence.get());
    }
    const bool hasEtag = !hard.getStatusIconEtag().isEmpty();
    const bool exists = SAL::File::exists(file.c_str());
    PM_LOG(LOG_DEBUG, "%s(): for uri %s, hasetag=%d, fileexists=%d, file %s", "SIP::PresenceManagerImpl::onGetHardState",
           id ? id->getUri().getAddress(true).c_str() : "", int(hasEtag), int(exists), file.c_str());
    // The stored file is used only with caching on, with a tag, and when it is not empty; in the
    // other cases the method goes on to the request below.
    if (hasEtag && exists && ConfigurationStore::getInt("Client.PresenceCache", 0) != 0 && nonEmptyFile(file)) {
      PM_LOG(LOG_INFO, "%s(): Avatar already downloaded", "SIP::PresenceManagerImpl::onGetHardState");
      SAL::MutexLock lock(m_localLock);
      m_localPresence->getPersonTuple().setIconPath(file.c_str(), false);
      return;
    }
  }
  const HttpUri icon = hard.getStatusIconUri();
  if (!id || !icon.isValid() || !(icon.getScheme() == "http" || icon.getScheme() == "https")) return;
  sendAvatarGet(icon, id->getUri(), aString(), true);
}

// Sends a picture file to one of two places: into the content XDMS as an XML document, or by HTTP
// PUT to a configured server. All local checks come first, and true means only that the request
// was handed over, not that the server has stored the picture.
bool PresenceManagerImpl::uploadAvatar(const char* path) {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::uploadAvatar", stateText(state));
    return false;
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!id) {
    PM_LOG(LOG_WARN, "%s(): Stack identity is not set", "SIP::PresenceManagerImpl::uploadAvatar");
    return false;
  }
  const Uri own = id->getUri();
  const bool toXdms = ConfigurationStore::getInt("GUI.Avatars.Upload.XDMS", 0) != 0;
  aString url;
  if (!toXdms) {
    if (ConfigurationStore::getInt("GUI.Avatars.Upload", 0) == 0) {
      PM_LOG(LOG_WARN, "%s(): GUI.Avatars.Upload is off", "SIP::PresenceManagerImpl::uploadAvatar");
      return false;
    }
    url = ConfigurationStore::getString("Avatar.PublishURL", "");
    HttpUri check(url);
    // A built-in default is not accepted: the address must have been set explicitly and be of
    // scheme http or https.
    if (!ConfigurationStore::isExplicitlySet("Avatar.PublishURL") || !check.isValid() ||
        !(check.getScheme() == "http" || check.getScheme() == "https")) {
      PM_LOG(LOG_WARN, "%s(): Avatars Server URL not found in autoconfig", "SIP::PresenceManagerImpl::uploadAvatar");
      return false;
    }
    while (url.getLength() > 0 && url.getAt(url.getLength() - 1) == '/') url = url.left(url.getLength() - 1);
    // The address can hold the placeholder "%uri%", which is replaced by the user's address;
    // otherwise the address is appended after one slash. Trailing slashes were removed above so
    // that there are not two.
    if (url.find("%uri%") >= 0)
      url.replace("%uri%", own.getAddress(false).c_str());
    else
      url.append("/" + own.getAddress(false));
  }
  const int64_t limit = ConfigurationStore::getInt("Upload.MaxFileSize", 1048576);
  int64_t size = 0;
  // Opened only to see whether the file can be read, which gives a clear message before its size
  // is looked at.
  std::ifstream probe(path ? path : "", std::ios::binary);
  if (!path || !probe || !SAL::File::getSize(path, size)) {
    PM_LOG(LOG_WARN, "%s(): Unable to open file %s", "SIP::PresenceManagerImpl::uploadAvatar", path ? path : "(null)");
    return false;
  }
  probe.close();
  std::string bytes;
  // The size is tested first and again inside readWholeFile, as the file may change between the
  // two. Empty files and incomplete reads end in this branch too.
  if (size == 0 || size > limit || !readWholeFile(aString(path), limit, bytes)) {
    PM_LOG(LOG_WARN, "%s(): File is too big %d>%d", "SIP::PresenceManagerImpl::uploadAvatar", int(size), int(limit));
    return false;
  }
  makeFolder(cacheFolder() + "avatars/");
  makeFolder(getAvatarFolder());
  const aString temporary = getTempUploadAvatarPath();
  // Keeps a copy under the fixed upload name. The source is not copied onto itself when the
  // application has already put it there, and a failed copy does not stop the upload.
  if (!temporary.isEmpty() && temporary != path) {
    if (SAL::File::writeReplacing(temporary.c_str(), bytes.data(), int(bytes.size())))
      PM_LOG(LOG_INFO, "%s: creating %s, writing %d bytes", "SIP::PresenceManagerImpl::uploadAvatar", temporary.c_str(),
             int(bytes.size()));
    else
      PM_LOG(LOG_WARN, "%s: could not create %s", "SIP::PresenceManagerImpl::uploadAvatar", temporary.c_str());
  }
  const char* contentType = Mime::getContentTypeForFile(path);
  // The server needs some type; files whose type is not known are sent as plain bytes.
  if (!contentType || !*contentType) contentType = "application/octet-stream";

  if (toXdms) {
    if (!s.xcap || !s.xdms) return false;
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    TiXmlElement* content = new TiXmlElement("content");
    content->SetAttribute("xmlns", "urn:oma:xml:prs:pres-content");
    content->SetAttribute("xmlns:xs", "http://www.w3.org/2001/XMLSchema");
    // The document takes ownership of linked elements in TinyXML, so nothing is deleted here, and
    // content may still be filled in after it has been linked.
    document.LinkEndChild(content);
    auto add = [content](const char* name, const char* text) {
      TiXmlElement* element = new TiXmlElement(name);
      // An empty text leaves the element without a child, so "description" is present in the
      // document but empty.
      if (text && *text) element->LinkEndChild(new TiXmlText(text));
      content->LinkEndChild(element);
    };
    aString data;
    // Base64 turns 3 bytes into 4 characters: a picture of 1048576 bytes becomes 1398104, so the
    // request is about a third larger than the limit checked above.
    SAL::Base64::encode(bytes.data(), int(bytes.size()), data);
    add("mime-type", contentType);
    add("encoding", "base64");
    add("description", "");
    add("data", data.c_str());
    PM_LOG(LOG_DEBUG, "%s(): XDMS PUT to /oma_status-icon/rcs_status_icon", "SIP::PresenceManagerImpl::uploadAvatar");
    HttpUri target(s.xdms->getContentXDMSUri(own).getUriText() + "/oma_status-icon/rcs_status_icon");
    SAL::SmartPtr<AvatarUploadDelegate> delegate = SAL::adopt(new AvatarUploadDelegate(this));
    s.xcap->sendPut(id, target, document, aString("application/vnd.oma.pres-content+xml"), delegate.get());
    return true;
  }
  if (!s.http) return false;
  HTTPMessage request{HttpUri(url), HTTPMessage::METHOD_PUT};
  // Carries the own address through the request, where onHTTPResponse reads it back from the
  // answer.
  request.setBoundary(own.getAddress(true));
  request.setHeader("Content-Type", contentType);
  request.setBody(bytes.data(), int(bytes.size()), true);
  PM_LOG(LOG_INFO, "%s(): Uploading %d bytes to %s", "SIP::PresenceManagerImpl::uploadAvatar", int(size), url.c_str());
  SAL::SmartPtr<HTTPTransaction> transaction;
  s.http->send(transaction, request, this, 10000);
  return true;
}

// ---------------------------------------------------------------- lists and watchers

SAL::SmartPtr<BuddyListEntry> PresenceManagerImpl::getBuddyList() {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::getBuddyList", stateText(state));
    return nullptr;
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  return s.xdms && id ? s.xdms->getResourceLists(id->getUri()) : nullptr;
}

// Like getBuddyList it answers in Ready only, so callers do not see lists from before the download
// or during sign-out. Null can therefore mean a wrong state as well as a missing list.
SAL::SmartPtr<BuddyListEntry> PresenceManagerImpl::getDefaultList() {
  const int state = getState();
  if (state != PRESENCE_READY) {
    PM_LOG(LOG_WARN, "%s(): Wrong state '%s'", "SIP::PresenceManagerImpl::getDefaultList", stateText(state));
    return nullptr;
  }
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  return s.xdms && id ? s.xdms->getDefaultList(id->getUri()) : nullptr;
}

// Looks for a presence subscription to the address of the default list. It does not depend on the
// state and does not see per-contact subscriptions.
bool PresenceManagerImpl::isDefaultListSubscribed() {
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!s.xdms || !s.subscriptions || !id) return false;
  const SipUri rls = s.xdms->getRLSUri(id->getUri(), s.xdms->getDefaultListName());
  return !s.subscriptions->find(id.get(), rls.getUriText().c_str(), "presence").isNull();
}

aString PresenceManagerImpl::getDisplayName(const Uri& contact) {
  SAL::SmartPtr<UserPresence> presence = getUserPresence(contact);
  // An empty name in the document counts as none, so the user always sees something: the user part
  // or number of the address.
  if (presence && !presence->getPersonTuple().getDisplayName().isEmpty())
    return presence->getPersonTuple().getDisplayName();
  return contact.getUserOrNumber();
}

// True means that the rules were asked for; they come to the listener later.
bool PresenceManagerImpl::fetchPresenceRules(WatcherPermissionListener* listener) {
  if (!readyFor("SIP::PresenceManagerImpl::fetchPresenceRules", false)) return false;
  SAL::SmartPtr<WatcherInfoManager> manager = getWatcherInfoManager();
  if (!manager) {
    PM_LOG(LOG_WARN, "%s(): Watcher info mgr is null", "SIP::PresenceManagerImpl::fetchPresenceRules");
    return false;
  }
  manager->fetchPresenceRules(identity(), listener, true);
  return true;
}

bool PresenceManagerImpl::subscribeToWatcherInfo(WatcherInfoHandler* handler) {
  if (!readyFor("SIP::PresenceManagerImpl::subscribeToWatcherInfo", false)) return false;
  SAL::SmartPtr<WatcherInfoManager> manager = getWatcherInfoManager();
  if (!manager) {
    PM_LOG(LOG_WARN, "%s(): Watcher info mgr is null", "SIP::PresenceManagerImpl::subscribeToWatcherInfo");
    return false;
  }
  return manager->subscribeToWatcherInfo(identity(), handler);
}

void PresenceManagerImpl::onWatcherInfo(const Uri& owner, WatcherInfo* info) {
  m_handlers.notifyAll(&PresenceHandler::onWatcherInfo, owner, info);
}

void PresenceManagerImpl::onWatcherRejected(const Uri& owner, const Uri& watcher) {
  m_handlers.notifyAll(&PresenceHandler::onWatcherRejected, owner, watcher);
}

void PresenceManagerImpl::onListChanged(IdentityPtr identity, const Uri& entryUri, BuddyListEntryPtr) {
  setRevokedCleanupTimer();
  // A contact deleted from the last list that held it is watched no more:
  // the presence kept for it goes as for a contact that rejected the user,
  // so that it is neither answered for it nor read back from its cache file.
  Services s = services();
  if (!s.xdms || !identity || !entryUri.isValid()) return;
  // The tree already shows the change, so a contact moved from one list to another is still found
  // and keeps its presence.
  BuddyListEntryPtr tree = s.xdms->getResourceLists(identity->getUri());
  if (!tree || tree->containsUri(entryUri, true)) return;
  // The lock covers only the lookup, because onContactRejected takes m_lock itself. Without a
  // stored document there is nothing to reset and the handlers are not told.
  bool held;
  {
    SAL::MutexLock lock(m_lock);
    held = m_presences.find(keyOf(entryUri)) != m_presences.end();
  }
  if (held) onContactRejected(entryUri);
}

// Restarts the one-second wait on each call, so a burst of list changes leads to one cleanup, a
// second after the last of them.
void PresenceManagerImpl::setRevokedCleanupTimer() {
  PM_LOG(LOG_INFO, "%s()", "SIP::PresenceManagerImpl::setRevokedCleanupTimer");
  cancelTimer(m_clearRevokedTimer);
  armTimer(m_clearRevokedTimer, 1000);
}

// Deletes contacts that have been on the revoked list for Presence.MaxRevokedTime seconds, 3600 by
// default. It removes one per run and otherwise arms the timer for the moment the oldest remaining
// entry is due.
void PresenceManagerImpl::cleanupRevoked() {
  const int64_t limit = ConfigurationStore::getInt("Presence.MaxRevokedTime", 3600);
  Services s = services();
  SAL::SmartPtr<SIPStackIdentity> id = s.client ? s.client->getIdentity() : nullptr;
  if (!s.xdms || !s.client || !id) return;
  BuddyListEntryPtr tree = s.xdms->getResourceLists(id->getUri());
  if (!tree) return;
  BuddyListEntryPtr revoked = tree->findList(kRevokedList);
  if (!revoked) return;
  // Ages on the timer manager's clock when it is virtual (tests), else the wall clock.
  SAL::Timeval now;
  if (s.timers && s.timers->isVirtual()) {
    // The virtual clock counts milliseconds: 1500 becomes 1 second and 500000 microseconds.
    const int64_t ms = s.timers->now();
    now.tv_sec = ms / 1000;
    now.tv_usec = int32_t((ms % 1000) * 1000);
  } else {
    SAL::Time::getTimeOfDay(now);
  }
  int64_t largest = 0;
  SAL::Array<BuddyListEntryPtr> children;
  revoked->getChildren(children);
  for (int i = 0; i < children.size(); ++i) {
    SAL::Timeval modified;
    // Without a time of change the age cannot be told, so the entry stays and does not affect the
    // timer.
    if (!children[i]->getLastModified(modified)) continue;
    const Uri uri = children[i]->getUri();
    // Calculated in microseconds and cut to whole seconds: from 98.9 to 100.2 it is 1300000
    // microseconds, hence 1. Subtracting the seconds alone would give 2. A time of change in the
    // future gives a negative or zero age, which the code below leaves out.
    const int64_t age =
        ((now.tv_sec - modified.tv_sec) * 1000000 + (int64_t(now.tv_usec) - int64_t(modified.tv_usec))) / 1000000;
    if (age >= limit) {
      PM_LOG(LOG_INFO, "%s(): %s has been revoked for %d seconds, removing", "SIP::PresenceManagerImpl::cleanupRevoked",
             uri.getAddress(true).c_str(), int(age));
      s.xdms->deleteContact(id, uri, revoked, nullptr);
      // The run ends after one deletion, since the list just walked is being changed. The change
      // is reported to onListChanged, which arms the timer for the next run.
      return;
    }
    if (age > 0 && age >= largest) largest = age;
    PM_LOG(LOG_INFO, "%s(): %s has been revoked for %d seconds", "SIP::PresenceManagerImpl::cleanupRevoked",
           uri.getAddress(true).c_str(), int(age));
  }
  if (largest == 0) return;
  PM_LOG(LOG_INFO, "%s(): Setting revoked cleanup timer for %d seconds", "SIP::PresenceManagerImpl::cleanupRevoked",
         int(limit - largest));
  // With ages of 3000 and 600 and the limit 3600, the largest is 3000 and the timer is set to 600
  // seconds, that is 600000 ms. The difference is positive here, because an entry that reached the
  // limit has already ended the method above.
  armTimer(m_clearRevokedTimer, uint32_t((limit - largest) * 1000));
}

}  // namespace SIP
