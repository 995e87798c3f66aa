#pragma once
// The CPM MSRP sessions and their interfaces towards the CPM enablers: the
// large-message session, the CPM forms of the file and chat sessions (they
// differ from the RCS forms only in the service identifier of their
// Accept-Contact and Contact feature tags), the incoming-session factories
// an enabler registers with the MSRP dialog manager, and the CPM form of
// the one-to-one chat service.
//
// SIP::CpmFinalResponseListener: told once of the final response to the
// INVITE of a large-message session, with the session identifier the enabler
// gave the session (it matches its stored message by it). Called on the
// socket-queue thread; nothing of its result is used.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "Enablers/MSRP/MSRPChatSession.h"
#include "Enablers/MSRP/MSRPChunkedSession.h"
#include "Enablers/MSRP/MSRPFileSession.h"
#include "Enablers/RCS/impl/ChatImpl.h"
#include "SAL/OS/Mutex.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/aString.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class CpmFinalResponseListener : public virtual RefCounter {
 public:
  ~CpmFinalResponseListener() override = default;
  virtual void onDialogFinalResponse(MSRPMediaSession* session, const aString& sessionId,
                                     const MessagePtr& response) = 0;
};

// SIP::CpmLargeSession: one CPM standalone message in large mode, a whole
// CPIM message sent over MSRP in its own INVITE dialog. It follows the file
// session with the message held in memory: offer and answer with a
// "size:" file-selector, chunks paced by the transport, acknowledgements,
// abort. Received chunks are kept by their Byte-Range position (memory
// follows the bytes received, not the size declared) and joined once the
// '$' chunk has come and every declared byte has arrived; a repeated byte
// counts once. A chunk past the declared size gets 413 and the message is
// dropped. Sending, acknowledgements, abort and the
// transfer timers are those of SIP::MSRPChunkedSession.
//
// Threads: transport callbacks on the socket-queue thread, timers on the
// stack's timer thread, the enabler's calls on its thread. m_largeLock
// guards the received chunks and message and the final-response listener; it is never
// held while the handler, the listener, the dialog or the transport is
// called.
//
// Log channel "sip.media.msrp.large".
class CpmLargeSession : public MSRPChunkedSession {
 public:
  static constexpr int64_t kProgressIntervalMs = 251;

  CpmLargeSession(SAL::SmartPtr<CpmLargeSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                  const aString& message, const aString& sessionId);
  ~CpmLargeSession() override;
  static void create(SAL::SmartPtr<CpmLargeSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                     const aString& message, const aString& sessionId);
  // The media-session factory for an incoming large-message INVITE.
  static void createLargeSessionForOffer(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType,
                                         int32_t mediaIndex, const SDPMediaDescription& offer);

  // ---- media session ----
  aString getAcceptContact() override;
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  int32_t generateOffer(int32_t option) override;
  void quit() override;

  // ---- MSRP session ----
  aString getSessionClassName() override { return aString("CpmLargeSession"); }
  void onFinalResponse(const MessagePtr& response) override;
  aString getContactFeatureTag();

  void setFinalResponseListener(CpmFinalResponseListener* listener);
  // The received message (once whole) and the content type found inside
  // it.
  aString getReceivedMessage();
  aString getContentType();
  uint64_t getMessageSize() const { return m_nFileSize; }

 protected:
  // ---- the chunked transfer's parts ----
  bool beginTransfer(bool& sending) override;
  // Only a session made with a message sends (a receiving one knows the
  // size from the offer), and only once its transfer has begun: a write
  // event of a connection to a relay that has not yet granted its path
  // comes before the far end's path is known.
  bool hasMoreToSend() override {
    return m_bSendBegun && !m_message.isEmpty() && m_nBytesTransferred < m_nFileSize;
  }
  bool readChunk(uint64_t from, uint64_t length, aString& body) override;
  aString chunkContentType() override { return aString("message/CPIM"); }
  void receiveChunk(MSRPMessage& message, MSRPMediaSessionTransport* transport, MSRPHandler* events) override;
  int32_t readFileSelector(const SDPMediaDescription& media) override { return parseFileSelector(media); }
  void removeCompletedMedia(MediaDialog* dialog) override;

 private:
  int32_t parseFileSelector(const SDPMediaDescription& media);

  aString m_message;  // the message to send
  std::atomic<bool> m_bSendBegun{false};
  int64_t m_lastProgressTime = 0;
  SAL::Mutex m_largeLock;
  // Received chunks by their first byte, until the message is whole.
  std::map<uint64_t, std::string> m_chunks SAL_GUARDED_BY(m_largeLock);
  std::string m_receivedMessage SAL_GUARDED_BY(m_largeLock);
  uint64_t m_receivedBytes SAL_GUARDED_BY(m_largeLock) = 0;
  aString m_contentType SAL_GUARDED_BY(m_largeLock);
  bool m_bReceiveDone SAL_GUARDED_BY(m_largeLock) = false;
  // The chunk with '$' came (maybe before others: a relay may reorder).
  bool m_bLastChunkReceived SAL_GUARDED_BY(m_largeLock) = false;
  SAL::SmartPtr<CpmFinalResponseListener> m_finalResponseListener SAL_GUARDED_BY(m_largeLock);
  aString m_sessionId;
};

typedef SAL::SmartPtr<CpmLargeSession> CpmLargeSessionPtr;

// The service identifiers of CPM file transfer and of CPM chat sessions.
extern const char kCpmFileTransferTag[];
extern const char kCpmSessionTag[];

// SIP::CpmFileSession: the file session of a CPM file transfer. Its
// Accept-Contact is always the CPM file-transfer tag (a render disposition
// changes nothing); its class name and log channel are the file session's.
class CpmFileSession : public MSRPFileSession {
 public:
  // Parameters "file" (path given) and "disposition" (given), then the
  // offer.
  static void create(SAL::SmartPtr<CpmFileSession>& out, MediaDialog* dialog, int32_t mediaIndex, const char* path,
                     const char* disposition);
  CpmFileSession(SAL::SmartPtr<CpmFileSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                 const Parameters& parameters);

  aString getAcceptContact() override;
  int32_t generateOffer(int32_t option) override;
  aString getContactFeatureTag(bool useRemote) override;
};

typedef SAL::SmartPtr<CpmFileSession> CpmFileSessionPtr;

// SIP::CpmChatSession: the chat session of a CPM session; only its
// Accept-Contact differs from the chat session's.
class CpmChatSession : public MSRPChatSession {
 public:
  CpmChatSession(SAL::SmartPtr<CpmChatSession>& out, MediaDialog* dialog, int32_t mediaIndex);

  aString getAcceptContact() override;
};

typedef SAL::SmartPtr<CpmChatSession> CpmChatSessionPtr;

// The media-session factories of incoming CPM file transfers and CPM chat
// sessions (SIP::MSRPDialogManager::SessionFactory): a session only for a
// "message" line offered sendonly (file) or sendrecv (chat) in an INVITE
// whose first Accept-Contact value holds the service's tag; otherwise out
// stays empty. Called on the socket-queue thread.
void createCpmFileSessionForOffer(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType,
                                  int32_t mediaIndex, const SDPMediaDescription& offer);
void createCpmChatSessionForOffer(MediaSessionPtr& out, MediaDialog* dialog, const aString& mediaType,
                                  int32_t mediaIndex, const SDPMediaDescription& offer);

}  // namespace SIP

namespace RCS {

// RCS::CpmChatImpl: the one-to-one chat service in its CPM form. It
// registers the CPM chat factory and the CPM session tag (INVITE and
// REFER) with the MSRP dialog manager, accepts sessions at once and equips
// new outgoing dialogs with CPM chat sessions.
class CpmChatImpl : public ChatImpl {
 public:
  explicit CpmChatImpl(SIP::MSRPDialogManager* msrpManager);

  int32_t getSessionStartMode() override { return 3; }
  bool addChatMedia(SIP::MSRPMediaDialog* dialog) override;
};

}  // namespace RCS
