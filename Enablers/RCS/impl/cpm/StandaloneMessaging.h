#pragma once
// RCS::CpmStandaloneMessagingImpl: OMA CPM standalone messaging. Every
// one-to-one message travels by itself: a short one in pager mode as the
// CPIM body of one SIP MESSAGE, a long one in large mode over an MSRP
// session of its own. It answers the one-to-one chat interface and reports
// through the same listener.
//
// Threads: requests, responses and timeouts on the socket-queue and timer
// threads, commands on the phone side's thread. m_lock guards the two maps
// and is never held while the listener is called.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "Enablers/Client/impl/SIPClient.h"
#include "Enablers/MSRP/MSRPDialogManager.h"
#include "Enablers/MSRP/MSRPMediaDialog.h"
#include "Enablers/RCS/impl/cpm/CpmSessions.h"
#include "Enablers/RCS/impl/ChatApi.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/Transaction.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Types/Imdn.h"

namespace RCS {

// The client of the network's message store, which keeps a copy of every
// CPM message. Large mode asks it to synchronise when the remote cancelled
// a large-mode session (what was cut off may be in the store). Called on
// the socket-queue thread.
class MessageStoreHandler : public virtual RefCounter {
 public:
  ~MessageStoreHandler() override = default;
  virtual void synchronize() = 0;
};

class CpmStandaloneMessagingImpl : public Chat, public ImdnSender, public SIP::TransactionHandler,
                                   public SIP::TransactionListener, public SIP::MediaDialogHandler,
                                   public SIP::MediaDialogListener, public SIP::MSRPHandler,
                                   public SIP::CpmFinalResponseListener {
 public:
  static constexpr int32_t kDefaultMaxPagerMode = 1300;

  // stack: only where there is no client (tests of the wire).
  static void create(SAL::SmartPtr<CpmStandaloneMessagingImpl>& out, SIP::SIPClient* client,
                     SIP::MSRPDialogManager* msrpManager, SIP::SIPStack* stack = nullptr);
  ~CpmStandaloneMessagingImpl() override;

  // ---- RCS::Chat ----
  void quit() override;
  void setListener(ChatListener* listener) override;
  SAL::aString sendMessage(SAL::aString& messageId, const SIP::Uri& remote, const SIP::SimpleMessage& message,
                           uint32_t* requested, uint32_t* disposition, const char* requestedId) override;
  int32_t setReceivedMessageDisposition(const SIP::Uri& remote, const char* messageId, uint32_t disposition) override;
  void setIsComposing(const SIP::Uri&, bool) override {}
  void chatOpened(const SIP::Uri&) override {}
  void endChat(const SIP::Uri&, bool) override {}
  bool cancelQueuedMessage(const SIP::Uri&, const char*) override { return false; }
  bool getBlockedList(SAL::Array<SIP::Uri>&) override { return false; }
  bool getChatList(SAL::Array<SIP::Uri>&) override { return false; }
  bool isBlocked(const SIP::Uri&) override { return false; }
  bool addToBlockedList(const SIP::Uri&) override { return false; }
  bool removeFromBlockedList(const SIP::Uri&) override { return false; }
  bool extendToRcsGroupChat(SAL::aString& contributionId, const SIP::Uri&, const SAL::Array<SIP::Uri>&,
                            const char*) override {
    contributionId.empty();
    return false;
  }
  void setServices(RcsServices*) override {}
  bool isContentTypeAccepted(const SIP::Uri&, const char*) override { return false; }

  // ---- own ----
  virtual SAL::aString createCpim(SAL::aString& messageId, SIP::CPIMMessage& cpim, const SIP::Uri& remote,
                                  const SIP::SimpleMessage& content, uint32_t* requested);
  virtual SAL::aString sendPagerMode(SAL::aString& messageId, const SIP::Uri& remote,
                                     const SIP::SimpleMessage& content, uint32_t* requested);
  virtual SAL::aString sendLargeMode(SAL::aString& messageId, const SIP::Uri& remote,
                                     const SIP::SimpleMessage& content, uint32_t* requested);

  // ---- RCS::ImdnSender: nothing here ----
  void sendImdn(const SIP::Uri&, const char*, const SIP::CPIMMessage&) override {}

  // ---- transactions ----
  bool onTransactionStart(SIP::MessagePtr& request, SAL::SmartPtr<SIP::Transaction>& transaction) override;
  bool onTransactionResponse(SIP::MessagePtr& message, SIP::MessagePtr& request,
                             SAL::SmartPtr<SIP::Transaction>& transaction) override;
  void onTransactionTimeout(SIP::MessagePtr& message, int state) override;

  // ---- large mode ----
  bool onDialogStart(SIP::MediaDialog* dialog, SIP::MessagePtr& request) override;
  void onDialogEnded(SIP::MediaDialog* dialog, int32_t endReason, int32_t code, SIP::MessagePtr& message) override;
  void onMSRPReceiveProgress(SIP::MSRPMediaSession* session, const SAL::aString& messageId, uint64_t received,
                             uint64_t total) override;
  void onMSRPReceiveComplete(SIP::MSRPMediaSession* session, const SAL::aString& messageId,
                             const SAL::aString& contentType, const SAL::aString& fileName,
                             const SAL::aString& path) override;
  void onDialogFinalResponse(SIP::MSRPMediaSession* session, const SAL::aString& sessionId,
                             const SIP::MessagePtr& response) override;

  void setSentMessageDisposition(const SIP::Uri& remote, const SAL::aString& messageId, uint32_t disposition);
  uint32_t getSentMessageDisposition(const SAL::aString& messageId);
  // sender, id for file parts, Content-Type, body, Call-ID; true when handled.
  bool processIncomingCpim(const SIP::Uri& sender, const SAL::aString& fileId, const SAL::aString& contentType,
                           const SAL::aString& body, const SAL::aString& callId);
  SAL::aString mapCallIdToToMsgId(const SAL::aString& callId, bool remove);
  // The message-store client (null: none; quit drops it).
  void setImapHandler(MessageStoreHandler* handler);

  // The Conversation-ID of two addresses: MD5 of their texts, 32 hex digits.
  static SAL::aString conversationId(const SIP::Uri& local, const SIP::Uri& remote);

 private:
  CpmStandaloneMessagingImpl(SAL::SmartPtr<CpmStandaloneMessagingImpl>& out, SIP::SIPClient* client,
                             SIP::MSRPDialogManager* msrpManager, SIP::SIPStack* stack);
  SAL::SmartPtr<ChatListener> listener();
  SIP::Uri localUriFor(const SIP::Uri& remote);
  void answer(const SIP::MessagePtr& request, int status);
  void saveFilePart(const SIP::Uri& sender, const SAL::aString& fileId, const SIP::SimpleMessage& part);
  // The stored id is the Conversation-ID and the UID of the message; a
  // network answer need not repeat the Conversation-ID, which then comes
  // from the request it answers (`sent`).
  void reportStored(const SIP::Uri& remote, const SAL::aString& messageId, const SIP::MessagePtr& message,
                    const SIP::MessagePtr& sent = SIP::MessagePtr());

  SAL::Mutex m_refsLock;
  SAL::SmartPtr<ChatListener> m_listener SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPClient> m_client SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::SIPStack> m_stack SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::TransactionManager> m_transactions SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<MessageStoreHandler> m_imapHandler SAL_GUARDED_BY(m_refsLock);
  SAL::SmartPtr<SIP::IMDN> m_imdn;
  SAL::SmartPtr<SIP::MSRPDialogManager> m_msrpManager;
  std::atomic<uint32_t> m_cseq{0};
  bool m_quit SAL_GUARDED_BY(m_refsLock) = false;

  // The session id of a large session (its message id).
  SAL::aString sessionIdOf(SIP::MSRPMediaSession* session);

  SAL::Mutex m_lock;
  std::map<const void*, std::string> m_sessionIds SAL_GUARDED_BY(m_lock);
  // Outgoing large sessions whose store report came with their INVITE's answer.
  std::set<const void*> m_storedTold SAL_GUARDED_BY(m_lock);
  std::map<std::string, uint32_t> m_sentDispositions SAL_GUARDED_BY(m_lock);
  std::map<std::string, std::string> m_callIds SAL_GUARDED_BY(m_lock);
  // The contact each sent message went to, by message id: a notification
  // about a message is taken from that contact only.
  std::map<std::string, SIP::Uri> m_sentTo SAL_GUARDED_BY(m_lock);
  void recordRecipient(const SAL::aString& messageId, const SIP::Uri& remote);
  // setSentMessageDisposition for a notification received from `sender`,
  // unless the message it names went to another contact.
  void applyNotification(const SIP::Uri& sender, const SAL::aString& messageId, uint32_t disposition);
};

}  // namespace RCS
