// fuzz-links: presence client
// Feeds one input to a presence manager in Ready: the first byte picks the
// way in. 0: a presence NOTIFY of a contact's own subscription; 1: a list
// NOTIFY body (multipart/related, boundary "b") split into its parts, the RLMI
// ones and the PIDF ones handed over as the subscription manager does; 2: the
// text of a contact's cache file, read back when the client registers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Enablers/Client/impl/SIPClientImpl.h"
#include "Enablers/Presence/impl/BuddyListEntry.h"
#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "Enablers/Presence/impl/PresenceManagerImpl.h"
#include "SAL/Log/Logger.h"
#include "SAL/OS/File.h"
#include "SAL/OS/TimerManager.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Types/Multipart.h"

namespace {

using namespace SIP;

// Lists held in memory; nothing goes to a server.
class Lists : public PresenceXdmsClientImpl {
 public:
  // Builds a root holding one list, "rcs", with bob as its single entry. That is the URI of the
  // `single` subscription, of the NOTIFY's From header and of the cache file below, so those
  // inputs concern a contact the lists contain; change them together.
  explicit Lists(XCAPAuthenticatingClient* xcap) : PresenceXdmsClientImpl(xcap) {
    m_tree = BuddyListEntry::createRoot();
    BuddyListEntryPtr list = BuddyListEntry::createList("rcs");
    list->addEntry(SipUri("sip:bob@example.com"));
    m_tree->addChild(list);
  }
  // Reports success from inside the call, before returning true, so the caller must cope with its
  // listener running while it is still in this function. The identity is passed through unchanged.
  bool downloadContacts(IdentityPtr identity, DownloadContactsListener* listener, bool) override {
    if (listener) listener->onDownloadContactsSucceeded(identity, m_tree);
    return true;
  }
  BuddyListEntryPtr getResourceLists(const Uri&) override { return m_tree; }
  BuddyListEntryPtr loadCachedResourceList(const Uri&) override { return m_tree; }
  BuddyListEntryPtr m_tree;
};

// Built once and never freed, so whatever one input leaves in the manager is still there for the
// next; a failure may depend on earlier inputs as well as the last one.
struct World {
  SAL::SmartPtr<SAL::TimerManager> timers;
  SAL::SmartPtr<SIPClient> client;
  SAL::SmartPtr<PresenceManagerImpl> manager;
  SAL::SmartPtr<Subscription> single;
  SAL::SmartPtr<Subscription> list;
};

World* g_world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SAL::Logger::setLevel(SAL::Logger::getRootLogger(), SAL::LOG_FATAL);
  // A writable array, since mkdtemp replaces the X's in place. setenv copies the value, so the
  // array may go out of scope afterwards.
  char pattern[] = "/tmp/presmgr-fuzz-XXXXXX";
  if (const char* root = mkdtemp(pattern)) setenv("RCSE_DATA_ROOT", root, 1);
  SAL::ConfigurationStore::setInt("Client.Presence", 1);
  SAL::ConfigurationStore::setInt("Client.PresenceCache", 1);
  SAL::ConfigurationStore::setInt("Client.Presence.Publish", 0);
  SAL::ConfigurationStore::setString("Presence.Mode", "rcs4");
  g_world = new World;
  // The clock is virtual and no input advances it here, so time stays out of the results.
  g_world->timers = SAL::TimerManager::createVirtual(1000000);
  g_world->client = SIPClientImpl::create("", g_world->timers.get());
  auto* client = static_cast<SIPClientImpl*>(g_world->client.get());
  SAL::SmartPtr<SIPStackIdentity> identity = client->getStack()->createIdentity(SipUri("sip:alice@example.com"));
  client->setIdentity(identity);
  XCAPClient::registerAuids();
  client->getXcapClient()->setBaseURI(HttpUri("http://127.0.0.1:9/xcap-root"));
  SAL::SmartPtr<Lists> lists;
  lists.attach(new Lists(dynamic_cast<XCAPAuthenticatingClient*>(client->getXcapClient().get())));
  (new PresenceManagerImpl(g_world->manager, client))->release();
  // The in-memory lists go in before init() and before the client becomes registered, so that list
  // requests made from then on are answered locally.
  g_world->manager->setXdmsClient(lists);
  g_world->manager->init();
  client->setState(CLIENT_REGISTERED);
  g_world->single.attach(new Subscription(identity, SipUri("sip:bob@example.com"), "presence", "", "c1", nullptr));
  g_world->list.attach(new Subscription(identity, SipUri("sip:alice_rcs@example.com"), "presence", "", "c2", nullptr));
  g_world->list->setRLS(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is the selector, so one byte is the minimum and gives an empty body. The upper
  // limit also keeps the int casts of the length in range.
  if (size < 1 || size > 200000) return 0;
  PresenceManagerImpl& manager = *g_world->manager;
  const SAL::aString body(reinterpret_cast<const char*>(data + 1), int(size - 1));
  // The remainder gives every byte value a case: 7 % 3 = 1 takes the list path.
  switch (data[0] % 3) {
    case 0: {
      MessagePtr notify = MessagePtr::createEmpty();
      notify->setHeader("Event", "presence");
      notify->setHeader("From", "<sip:bob@example.com>;tag=1");
      notify->setHeader("Content-Type", "application/pidf+xml");
      notify->setBody(body, true);
      manager.onNotify(g_world->single.get(), notify);
      break;
    }
    case 1: {
      Mime mime;
      if (!mime.parseBody(SAL::aString("b"), body.c_str(), body.getLength())) break;
      for (int i = 0; i < mime.getPartCount(); ++i) {
        const SimpleMessage& part = mime.partAt(i);
        const SAL::aString& type = part.getHeader("Content-Type");
        // A prefix match, so parameters after the type do not matter. Parts go over in body order,
        // and any other type is treated as presence.
        if (type.startsWithNoCase("application/rlmi+xml")) {
          manager.onRLMINotify(g_world->list.get(), part);
        } else {
          SAL::aString id = part.getHeader("Content-ID");
          id.trimLeft("<");
          id.trimRight(">");
          manager.onRLSNotify(g_world->list.get(), SipUri(id), part);
        }
      }
      break;
    }
    default: {
      const SAL::aString file = manager.cacheFileName(SipUri("sip:bob@example.com"));
      SAL::File::writeReplacing(file.c_str(), body.c_str(), body.getLength());
      manager.loadCachedPresence(static_cast<SIPClientImpl*>(g_world->client.get())->getIdentity());
    }
  }
  return 0;
}
