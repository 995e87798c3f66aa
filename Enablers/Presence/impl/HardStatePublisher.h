#pragma once
// The hard state: the part of the user's own presence that outlives a
// registration (display name, note, status icon with its entity tag, home
// page and the other person fields, and optionally the position), kept on
// the XDMS as the user's pidf-manipulation document. The publisher holds the
// last known hard state and the document being published, compares a new
// presence with the known one, writes, downloads and deletes the document and
// keeps a copy in a cache file.
//
// Threads: the operations run on the caller's thread; the results of the
// XCAP requests (storing the hard state, the cache file, the retry) on the
// thread the XCAP client delivers them on. m_stateLock guards the known and
// the pending hard state (an answer replaces them while an application
// thread publishes or downloads); m_refLock guards the client and stack
// references. Neither is held while a request is sent or a listener told.
#include <atomic>

#include "Enablers/Presence/impl/UserPresence.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/ThreadSafety.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/SIPStackIdentity.h"
#include "SIP/UA/XCAPAuthenticatingClient.h"

namespace SIP {

// Results of hard-state requests, on the thread of the XCAP answer.
class HardStateListener : public virtual RefCounter {
 public:
  virtual void onGetHardState(UserPresence* document) = 0;
  virtual void onHardStateFailure() = 0;
  virtual void onPutHardState(UserPresence*) {}
  virtual void onPutHardStateFailure() {}
};

class HardStatePublisher : public virtual RefCounter {
 public:
  virtual void shutdown() = 0;
  virtual void setGeoPrivEnabled(bool enabled) = 0;
  virtual bool isGeoPrivEnabled() = 0;
  // Publishes the hard state of the document when it differs from the known
  // one; false when nothing was sent.
  virtual bool PublishHardState(UserPresence* document, SAL::SmartPtr<SIPStackIdentity> identity,
                                HardStateListener* listener) = 0;
};

class HardStatePublisherImpl : public HardStatePublisher, public XCAPResponseListener {
 public:
  static SAL::SmartPtr<HardStatePublisherImpl> createInstance(SIPStack* stack, XCAPAuthenticatingClient* xcap);
  ~HardStatePublisherImpl() override;

  void shutdown() override;
  void setGeoPrivEnabled(bool enabled) override { m_bGeoPriv = enabled; }
  bool isGeoPrivEnabled() override { return m_bGeoPriv; }
  bool PublishHardState(UserPresence* document, SAL::SmartPtr<SIPStackIdentity> identity,
                        HardStateListener* listener) override;
  virtual bool UnublishHardState(SAL::SmartPtr<SIPStackIdentity> identity);
  virtual bool DownloadHardState(SAL::SmartPtr<SIPStackIdentity> identity, HardStateListener* listener);
  virtual void updateHardState(UserPresence* document);
  virtual bool isDownloadedOnce() { return m_bDownloadedOnce; }
  virtual void resetDownloadedOnce() { m_bDownloadedOnce = false; }
  virtual SAL::SmartPtr<UserPresence> loadCachedHardState(SAL::SmartPtr<SIPStackIdentity> identity);
  virtual void getDocumentUri(HttpUri& out, const Uri& identityUri);
  // The answer to the PUT of `published`: on success it becomes the known
  // hard state. Publications may overlap (each one's document is its own),
  // so the one answered is named rather than taken as the latest.
  virtual void onPutHardState(bool success, const SAL::SmartPtr<UserPresence>& published = nullptr)
      SAL_EXCLUDES(m_stateLock);

  // XCAPResponseListener (the DELETE of an un-publication has no listener;
  // these only log).
  void onXCAPResponse(HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity> identity, HTTPMessage& response,
                      TiXmlDocument& document, int userValue) override;
  void onXCAPError(const char* error, HTTPMessage& request, SAL::SmartPtr<SIPStackIdentity> identity,
                   int userValue) override;

  // The hard state as on the server (tests and the presence manager).
  SAL::SmartPtr<UserPresence> getHardState() SAL_EXCLUDES(m_stateLock);
  // The PUT body of a document: its presence content without timestamp and
  // contact elements; the caller owns it.
  TiXmlDocument* buildDocument(UserPresence& document);
  // The hard state of a downloaded document: its person read into a new
  // document for the identity; null without presence root, person, or when
  // the person does not read.
  static SAL::SmartPtr<UserPresence> readDownloadedHardState(const Uri& identityUri, const TiXmlDocument& document);
  // "<cache>/pres/<md5 of the user>-hardstate.xml".
  static aString cacheFilePath(const Uri& entity);

 private:
  friend class HardStateListenerWrapper;
  HardStatePublisherImpl(SIPStack* stack, XCAPAuthenticatingClient* xcap);
  void writeCache() SAL_EXCLUDES(m_stateLock);
  // Keeps a copy of a downloaded document as the known hard state.
  void storeDownloaded(UserPresence& document) SAL_EXCLUDES(m_stateLock);
  // False when it was not sent (no XCAP client any more).
  bool sendGet(SAL::SmartPtr<SIPStackIdentity> identity, XCAPResponseListener* listener);

  // Set by the publishing threads and read by the one of the answers.
  std::atomic<bool> m_bGeoPriv{false};
  std::atomic<bool> m_bDownloadedOnce{false};
  SAL::Mutex m_stateLock;
  SAL::SmartPtr<UserPresence> m_pHardState SAL_GUARDED_BY(m_stateLock);
  SAL::SmartPtr<UserPresence> m_pPending SAL_GUARDED_BY(m_stateLock);
  // The client, or null after shutdown (answers may still arrive then).
  SAL::SmartPtr<XCAPAuthenticatingClient> xcap();

  // Guards the two references: shutdown on the caller's thread may meet a
  // request made from an XCAP answer.
  SAL::Mutex m_refLock;
  SAL::SmartPtr<SIPStack> m_pStack SAL_GUARDED_BY(m_refLock);
  SAL::SmartPtr<XCAPAuthenticatingClient> m_pXcapClient SAL_GUARDED_BY(m_refLock);
};

}  // namespace SIP
