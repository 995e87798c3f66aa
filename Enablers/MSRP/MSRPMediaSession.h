#pragma once
// SIP::MSRPMediaSession: the media session of an SDP "message" line that
// carries MSRP over TCP or TLS (RFC 4975, connection model of RFC 6135). It
// answers and makes the MSRP part of an offer (path, setup, accept-types,
// accept-wrapped-types), owns the session's MSRP transport, decides whether
// this side connects or waits, starts, tears down and removes the media, and
// reports MSRP events to the enabler through SIP::MSRPHandler. The chat,
// file and large-message sessions derive from it.
//
// Also here: SIP::MSRPHandler (the enabler's MSRP events) and
// TransportGraveyard, which keeps a finished transport open a while so that
// responses and REPORTs still in flight are absorbed, then closes it.
//
// An "a=setup:active" offer is answered "a=setup:passive" (RFC 4145): two
// active ends would never connect.
//
// Threads: the SDP operations run on the thread of the SIP dialog's event or
// of the enabler's command, the transport callbacks on the socket-queue
// thread, the timers on the stack's timer thread. m_handler and m_transport
// are guarded by the session's lock and used through counted copies taken
// under it; the lock is never held while the handler or the transport is
// called.
//
// Log channels "sip.media.msrp" and "sip.media.msrp.graveyard".
#include <atomic>
#include <cstdint>

#include "Enablers/MSRP/MSRPMediaSessionTransport.h"
#include "Enablers/MSRP/MSRPMessage.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/ContentType.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"
#include "SIP/UA/MediaSessions/MediaSession.h"

namespace SIP {

class MSRPMediaSession;

// The enabler's MSRP events. Every slot has an empty default. Called on the
// thread of the triggering event: the socket-queue thread for network
// events, the stack's timer thread for timers, the caller's thread for
// commands.
class MSRPHandler : public virtual RefCounter {
 public:
  ~MSRPHandler() override = default;
  virtual void onMSRPMessageSuccessful(MSRPMediaSession* session, const aString& messageId,
                                       const aString& transactionId) {
    (void)session, (void)messageId, (void)transactionId;
  }
  virtual bool reservedQuery1(MSRPMediaSession* session) {
    (void)session;
    return false;
  }
  virtual void onMSRPMessageFailed(MSRPMediaSession* session, const aString& messageId, const aString& transactionId) {
    (void)session, (void)messageId, (void)transactionId;
  }
  virtual bool reservedQuery3(MSRPMediaSession* session) {
    (void)session;
    return false;
  }
  virtual void onMSRPConnected(MSRPMediaSession* session) { (void)session; }
  virtual void onMSRPMessage(MSRPMediaSession* session, const aString& messageId, const SimpleMessage& message) {
    (void)session, (void)messageId, (void)message;
  }
  virtual void onMSRPIsComposing(MSRPMediaSession* session, const Uri& uri, bool active) {
    (void)session, (void)uri, (void)active;
  }
  virtual void onMSRPIsComposingSent(bool active) { (void)active; }
  virtual void onMSRPCPIM(MSRPMediaSession* session, const aString& messageId, const CPIMMessage& message) {
    (void)session, (void)messageId, (void)message;
  }
  virtual void onMSRPMultipart(MSRPMediaSession* session, const SimpleMessage& message) {
    (void)session, (void)message;
  }
  virtual void onMSRPSendProgress(MSRPMediaSession* session, const aString& messageId, uint64_t sent, uint64_t total) {
    (void)session, (void)messageId, (void)sent, (void)total;
  }
  virtual void onMSRPSendComplete(MSRPMediaSession* session, const aString& messageId, const aString& fileName,
                                  uint64_t size) {
    (void)session, (void)messageId, (void)fileName, (void)size;
  }
  virtual void onMSRPReceiveProgress(MSRPMediaSession* session, const aString& messageId, uint64_t received,
                                     uint64_t total) {
    (void)session, (void)messageId, (void)received, (void)total;
  }
  virtual void onMSRPReceiveComplete(MSRPMediaSession* session, const aString& messageId, const aString& text,
                                     const aString& fileName, const aString& path) {
    (void)session, (void)messageId, (void)text, (void)fileName, (void)path;
  }
  // reason: 0 a negative response, 1 a local abort.
  virtual void onMSRPTransferAborted(MSRPMediaSession* session, const aString& messageId, int32_t reason) {
    (void)session, (void)messageId, (void)reason;
  }
  // messageId and message are empty for a transport error.
  virtual void onMSRPError(MSRPMediaSession* session, const aString& messageId, const MSRPMessage& message) {
    (void)session, (void)messageId, (void)message;
  }
};

// Keeps a transport that its session let go open for a delay, with no
// handler, then closes it. The armed timer keeps the graveyard alive.
// Touched at creation and on the timer thread.
class TransportGraveyard : public SAL::TimerHandler, public virtual RefCounter {
 public:
  static SAL::SmartPtr<TransportGraveyard> create(SAL::TimerManager* timers, MSRPMediaSessionTransport* transport,
                                                  int32_t delayMs);
  ~TransportGraveyard() override;

  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  void onTimerCancel(uint64_t timerId, void* arg, const aString& timerName) override;
  // Closes the transport (when still held) and drops both references.
  void quit();

 private:
  TransportGraveyard(SAL::TimerManager* timers, MSRPMediaSessionTransport* transport, int32_t delayMs);

  SAL::Mutex m_lock;
  SAL::SmartPtr<SAL::TimerManager> m_timers SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<MSRPMediaSessionTransport> m_transport SAL_GUARDED_BY(m_lock);
  SAL::TimerToken m_token;
};

class MSRPMediaSession : public MediaSession, public MSRPTransportHandler, public SAL::TimerHandler {
 public:
  // Delays of the session's timers and of its graveyards, in milliseconds.
  static constexpr int32_t kRemoveMediaDelayMs = 3000;
  static constexpr int32_t kRemovedTransportDelayMs = 6000;
  static constexpr int32_t kHangupDelayMs = 2500;

  ~MSRPMediaSession() override;

  // ---- MediaSession ----
  aString getMediaType() override { return aString("msrp"); }
  aString getAcceptContact() override;
  bool regenerateOffer() override { return false; }
  void startMedia() override;
  void removeFromResponse() override;
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  bool handleAnswer(const SDPMediaDescription& answer) override;
  void teardownMedia() override;
  int32_t generateOffer(int32_t option) override;
  void quit() override;
  // Under the SDP lock (the relay's path may complete them meanwhile).
  SDPMediaDescription copyLocalSDPOffer() override;
  SDPMediaDescription copyLocalSDPAnswer() override;
  SDPMediaDescription copyLocalSDP() override;
  void onMuteChanged(bool muted, int32_t value) override { (void)muted, (void)value; }
  void onAuxiliaryFlagChanged(bool flag, int32_t value) override { (void)flag, (void)value; }

  // ---- the MSRP session interface ----
  virtual aString getSessionClassName() = 0;
  virtual aString sendMessage(const SimpleMessage& message, bool wrapInCpim, bool forceReports);
  virtual aString sendCpimMessage(const CPIMMessage& cpim, const aString& messageId, aString* transactionId);
  virtual void setIsComposing(bool active);
  virtual void onFinalResponse(const MessagePtr& response) { (void)response; }
  virtual aString getFileName() { return aString(); }
  virtual aString getFilePath() { return aString(); }
  virtual aString getFileContentType() { return aString(); }
  virtual uint64_t getFileSize() { return 0; }
  virtual void setDisplayName(const char* name) { (void)name; }

  // ---- MSRPTransportHandler ----
  void onRelayPathReady(MSRPMediaSessionTransport* transport) override;
  void onTransportError(int32_t code) override;
  void onWriteReady() override {}

  // ---- timers (the stack's timer thread) ----
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  void onTimerCancel(uint64_t timerId, void* arg, const aString& timerName) override {
    (void)timerId, (void)arg, (void)timerName;
  }

  // ---- own operations ----
  // The caller stores the handler; a session already connected reports
  // onMSRPConnected at once.
  void setMSRPHandler(MSRPHandler* handler);
  SAL::SmartPtr<MSRPHandler> getMSRPHandler() const;
  bool isConnected() const;
  bool isTransportReady() const;
  // The peer's accepted types, read by the application's sends while an
  // offer or answer taken on the network's thread rewrites them: under
  // m_remoteTypesLock, given out as copies.
  bool remoteAcceptsCpim() const SAL_EXCLUDES(m_remoteTypesLock);
  SAL::List<ContentType> getRemoteAcceptTypes() const SAL_EXCLUDES(m_remoteTypesLock);
  SAL::List<ContentType> getRemoteAcceptWrappedTypes() const SAL_EXCLUDES(m_remoteTypesLock);
  bool remoteAcceptsWrappedIsComposing() const SAL_EXCLUDES(m_remoteTypesLock);
  bool isActiveConnect() const { return m_bActiveConnect; }
  int32_t getLastTransportError() const { return m_lastTransportError.load(); }
  SAL::SmartPtr<MSRPMediaSessionTransport> getTransport() const;
  // Installs the transport (the dialog manager makes it for the offer).
  void setTransport(MSRPMediaSessionTransport* transport);
  // Accepts the dialog's pending offer now, or, while a relay has not yet
  // granted the session's path (an answer made now would decline the
  // line), as soon as it has; false when the acceptance waits.
  bool acceptWhenPathReady();
  // The Accept-Contact value the session asks for (empty: its default).
  void setAcceptContact(const aString& value) { m_acceptContact = value; }
  // Holds a request or response until the relay granted its path: false
  // when it can go now (the path is known, or the transport is ready),
  // true when the session keeps it and sends it once the path comes. A
  // message whose SDP was made before the path came has it made again.
  bool holdUntilPathKnown(const MessagePtr& message);

  // The class name of the session for an incoming offer ("" none).
  static aString getOfferSessionType(const SDPMediaDescription& remote, MediaDialog* dialog);
  // The INVITE of the dialog comes from the network's deferred-messaging
  // function (by its P-Asserted-Identity).
  static bool isDeferredInvite(MediaDialog* dialog);
  // The INVITE looks like a store-and-forward delivery. A hint only: the
  // sender's identity still rests on the P-Asserted-Identity or the peer.
  static bool isStandfwInvite(MediaDialog* dialog);
  // The same tests on the INVITE itself.
  static bool isDeferredInvite(const MessagePtr& invite);
  static bool isStandfwInvite(const MessagePtr& invite);
  // One of the INVITE's Accept-Contact values, split at ";" with blanks
  // trimmed, has the token "+g.oma.sip-im": with a send-only line it is a
  // one-way chat session delivering messages, whoever asserts it.
  static bool hasSipImAcceptContact(const MessagePtr& invite);
  // The same tests on this session's dialog.
  bool isDeferredInvite();
  bool isStandfwInvite();

  // Removes the media after a delay while the transport stays a little longer.
  void removeMediaDelayed();

  // Changes the local offer under the SDP lock (the enabler's additions to
  // an offer whose path a relay may be writing meanwhile).
  template <class Edit>
  void editLocalSDPOffer(Edit edit) {
    SAL::MutexLock lock(m_sdpLock);
    edit(m_LocalSDPOffer);
  }

  // The directions, read on the socket-queue thread (whether a chunked
  // session receives) while the dialog's thread accepts new descriptions:
  // under the SDP lock.
  int32_t getLocalDirection() override;
  int32_t getRemoteDirection() override;

  // The peer's accept-types and accept-wrapped-types of a description, in
  // place of the ones kept; an offer's also tell whether the peer takes a
  // wrapped is-composing.
  void readRemoteTypes(const SDPMediaDescription& remote, bool offer) SAL_EXCLUDES(m_remoteTypesLock);

  // Content-type lists as written into and read from SDP.
  static aString joinTypes(const SAL::List<ContentType>& types);
  static void readTypes(const aString& text, SAL::List<ContentType>& out);

 protected:
  // dialog and index as for every media session.
  MSRPMediaSession(MediaDialog* dialog, int32_t mediaIndex);

  // Counted copies of the guarded fields.
  SAL::SmartPtr<MSRPHandler> handler() const { return getMSRPHandler(); }
  // The transport and the handler, both dropped; the transport returned.
  SAL::SmartPtr<MSRPMediaSessionTransport> takeTransport();
  void armTimer(SAL::TimerToken& token, int32_t delayMs);
  // The SDP of the message (its SDP part when multipart) holds the text.
  static bool sdpCarries(const MessagePtr& message, const aString& text);
  // The relay's path into the session's local offer and answer.
  void writeRelayPath(MSRPMediaSessionTransport* transport);
  // The message's SDP made again by the dialog, in place.
  static void rewriteSdp(MediaDialog* dialog, const MessagePtr& message);
  // The local host of the dialog's stack.
  SAL::Host localHost();
  // Hands the transport to a graveyard or closes it; drops transport and
  // handler (the base teardown).
  void teardownTransport();
  // "REMOVE_MEDIA_DELAYED" fired: the dialog drops this media, hanging up
  // when it was the last one.
  virtual void removeMediaFromDialog(MediaDialog* dialog);

  void acceptDescriptions() override;

  mutable SAL::Mutex m_sessionLock;
  // Guards the local offer and answer (the base's m_LocalSDPOffer and
  // m_LocalSDPAnswer, and the active copy made of them): every reader and
  // writer of this kind takes it, as onRelayPathReady completes them on the
  // socket-queue thread while the caller's or the dialog's thread makes,
  // answers or prints them (a relay may grant the path at any time). Taken
  // before m_sessionLock and the transport's lock; the handler and the
  // dialog's listener are never called under it.
  SAL::Mutex m_sdpLock;
  SAL::SmartPtr<MSRPHandler> m_handler SAL_GUARDED_BY(m_sessionLock);
  SAL::SmartPtr<MSRPMediaSessionTransport> m_transport SAL_GUARDED_BY(m_sessionLock);
  bool m_bActiveConnect = true;
  SAL::List<ContentType> m_localAcceptTypes;
  SAL::List<ContentType> m_localAcceptWrappedTypes;
  // A leaf: nothing is called while it is held.
  mutable SAL::Mutex m_remoteTypesLock;
  bool m_bRemoteAcceptsWrappedIsComposing SAL_GUARDED_BY(m_remoteTypesLock) = false;
  SAL::List<ContentType> m_remoteAcceptTypes SAL_GUARDED_BY(m_remoteTypesLock);
  SAL::List<ContentType> m_remoteAcceptWrappedTypes SAL_GUARDED_BY(m_remoteTypesLock);
  SAL::TimerToken m_removeMediaTimer;
  SAL::TimerToken m_hangupTimer;
  bool m_bRemoveDelayed = false;
  MessagePtr m_pendingMessage SAL_GUARDED_BY(m_sessionLock){nullptr};
  aString m_acceptContact;
  bool m_acceptOnPath SAL_GUARDED_BY(m_sessionLock) = false;
  bool m_relayPathInSdp SAL_GUARDED_BY(m_sessionLock) = false;  // the relay's path is in the local SDP
  // Set where the transport reports its error (the socket-queue thread,
  // a resolver's or the session's own) and read by the dialog's owner on
  // its thread, often when the dialog ends.
  std::atomic<int32_t> m_lastTransportError{0};
};

typedef SAL::SmartPtr<MSRPMediaSession> MSRPMediaSessionPtr;

}  // namespace SIP
