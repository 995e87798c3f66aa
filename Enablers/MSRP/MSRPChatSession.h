#pragma once
// SIP::MSRPChatSession: the MSRP media session of one-to-one and group chat.
// It offers and answers a chat "message" line, opens the MSRP connection,
// sends chat messages as SEND requests (plain or wrapped in CPIM, RFC 3862),
// reassembles received chunks into whole messages, dispatches them by
// content type (plain text, CPIM with its notifications and is-composing
// payloads, bare is-composing documents), tracks which SENDs were answered,
// and runs the is-composing exchange (RFC 3994).
//
// Received chunks are placed at their Byte-Range position; a message is
// whole once its last chunk came and every one of its bytes arrived. A
// message over "MSRP.Chat.MaxMessageSize" (1 MiB by default), a range past
// the declared size, or a message beyond the 16 kept incomplete gets 413
// and is dropped.
//
// Any 2xx answers an outstanding SEND (a relay answers hop by hop, RFC
// 4976); an unknown or repeated one is only logged.
//
// In a one-to-one session the sender of a CPIM message is the dialog's peer
// (the CPIM From is the sender's own claim); in a group the CPIM From names
// the participant.
//
// Threads: onConnection and onMessage on the socket-queue thread; the send
// operations, setIsComposing and setDisplayName on the enabler's thread; the
// is-composing callbacks on the timer thread or in the caller of
// setIsComposing. m_chatLock guards the pending sends and the partial
// messages; it is never held while the handler is called (the empty SEND
// leaves under it, so that its identifier is kept before its 200 is read).
//
// Log channel "sip.media.msrp.chat".
#include <cstdint>
#include <map>
#include <string>

#include "Enablers/MSRP/MSRPMediaSession.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/Map.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Types/IsComposing.h"

namespace SIP {

class MSRPChatSession : public MSRPMediaSession, public IsComposingStateMachine {
 public:
  typedef SAL::Map<aString, aString> Parameters;
  // Default of "MSRP.Chat.MaxMessageSize" and the incomplete messages kept.
  static constexpr int32_t kDefaultMaxMessageSize = 1024 * 1024;
  static constexpr int kMaxIncompleteMessages = 16;

  // Makes the session (into out) and its offer.
  static void create(SAL::SmartPtr<MSRPChatSession>& out, MediaDialog* dialog, int32_t offerArgument,
                     int32_t mediaIndex, const Parameters& parameters);
  MSRPChatSession(SAL::SmartPtr<MSRPChatSession>& out, MediaDialog* dialog, int32_t mediaIndex,
                  const Parameters& parameters);
  ~MSRPChatSession() override;

  // ---- media session ----
  aString getFeatureTags(bool forAnswer, int32_t method, int32_t statusCode) override;
  void startMedia() override;
  int32_t handleOffer(const SDPMediaDescription& offer) override;
  void teardownMedia() override;
  void onConferenceInfo(const ConferenceInfo& info, MessagePtr& notify) override;
  int32_t generateOffer(int32_t option) override;
  void quit() override;

  // ---- MSRP session ----
  aString getSessionClassName() override { return aString("MSRPChatSession"); }
  aString sendMessage(const SimpleMessage& message, bool wrapInCpim, bool forceReports) override;
  aString sendCpimMessage(const CPIMMessage& cpim, const aString& messageId, aString* transactionId) override;
  void setIsComposing(bool active) override;
  void setDisplayName(const char* name) override;

  // ---- MSRPTransportHandler ----
  void onConnection(bool incoming) override;
  void onMessage(MSRPMessage& message) override;

  // ---- IsComposingStateMachine ----
  void getTimerManager(SAL::SmartPtr<SAL::TimerManager>& manager) override;
  void sendIsComposing(const Uri& peer, bool active, uint32_t refresh) override;
  void notifyRemoteIsComposing(const Uri& peer, bool composing) override;

  bool isGroupSession() const;
  int getPendingSendCount();
  int getIncompleteMessageCount();

 protected:
  // For a subclass, which puts the session into its own smart pointer.
  MSRPChatSession(MediaDialog* dialog, int32_t mediaIndex, const Parameters& parameters);

 private:
  struct PendingSend {
    aString transactionId;
    aString messageId;
  };
  // A message whose chunks are still arriving.
  struct Partial {
    std::string content;
    // Covered byte ranges [from, to) of content.
    std::map<uint64_t, uint64_t> covered;
    uint64_t coveredBytes = 0;
    uint64_t total = MSRPByteRange::kUnknown;
    uint64_t lastEnd = 0;  // the end of the last chunk, 0 while it has not come
  };
  enum ChunkResult { CHUNK_DROP, CHUNK_WAIT, CHUNK_COMPLETE, CHUNK_TOO_LARGE };

  // Places the SEND's body; the whole content when the message is complete.
  ChunkResult addChunk(const MSRPMessage& message, std::string& content);
  static void cover(Partial& partial, uint64_t from, uint64_t to);
  void dispatch(const MSRPMessage& message, const aString& content);
  void receiveCpim(const aString& messageId, aString content);
  Uri cpimSender(const CPIMMessage& cpim);
  // The CPIM text of a wrapped payload (inner text) for the dialog's peer.
  bool wrapInCpim(const aString& inner, aString& out);
  // A SEND with the transport's paths and the whole body in one chunk.
  bool buildSend(MSRPMessage& send, const aString& contentType, const aString& body, const aString& messageId);
  void addPending(const aString& transactionId, const aString& messageId);
  // sendMessage; transactionId (when given) gets the SEND's transaction
  // identifier once the SEND went.
  aString sendChatMessage(const SimpleMessage& message, bool wrapInCpim, bool forceReports, aString* transactionId);

  SAL::Mutex m_chatLock;
  SAL::List<PendingSend> m_pendingSends SAL_GUARDED_BY(m_chatLock);
  std::map<std::string, Partial> m_partialContent SAL_GUARDED_BY(m_chatLock);
  aString m_displayName SAL_GUARDED_BY(m_chatLock);
  bool m_bReports = false;
  aString m_initialSendTransactionId SAL_GUARDED_BY(m_chatLock);
  bool m_bGroupParameter = false;
};

typedef SAL::SmartPtr<MSRPChatSession> MSRPChatSessionPtr;

}  // namespace SIP
