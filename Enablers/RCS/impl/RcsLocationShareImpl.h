#pragma once
// RCS::RcsLocationShareImpl: the location share enabler. It pushes the
// user's location to a contact (in a chat message or as a small file sent
// by file transfer) or to a group chat, asks a contact for his location (a
// location pull), answers such requests, and turns received location
// documents into calls of the RCS::RcsLocationListener. It owns no protocol
// of its own: messages go through the one-to-one and group chat enablers,
// files through the file transfer manager, whose listener it is for the
// location push and pull types.
//
// Location files are made in the temporary folder ("local/Temp/"), created
// new (0600, never through a link) as "<seconds>-location-push.xml" or
// "<seconds>-location-pull.xml", or with "-2", "-3"... before ".xml" while
// that name is taken. Only the files it made itself are ever deleted by it.
// A location file offered by a peer is taken only below 10240 bytes; a
// received one that grows beyond that is hung up, and no more than that is
// read of it.
//
// Threads: commands on the phone side's command thread; messages and
// transfer events on the socket-queue thread. m_lock guards the references
// (set by attach, dropped by quit) and the set of files made here; no other
// service nor the listener is called under it.
//
// Log channel "rcs.locationshare".
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "Enablers/Client/impl/ClientConfigurationObject.h"
#include "Enablers/RCS/impl/FileTransferApi.h"
#include "Enablers/RCS/impl/RcsLocationPushXml.h"
#include "Enablers/RCS/impl/RcsServicesApi.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Types/CpimMessage.h"
#include "SIP/Types/SimpleMessage.h"
#include "SIP/Types/Uri.h"

namespace RCS {

class FileTransferManagerImpl;

class RcsLocationShareImpl : public RcsLocationShare, public FileTransferListener {
 public:
  static constexpr uint64_t kMaxLocationFileBytes = 10240;

  static SAL::SmartPtr<RcsLocationShareImpl> create();
  ~RcsLocationShareImpl() override;

  // ---- the location share interface ----
  void quit() override;
  void setListener(RcsLocationListener* listener) override;
  // position: latitude and longitude in degrees.
  FileTransferRecordPtr pushLocationByFile(FileTransferRecordPtr& out, const SIP::Uri& entity, const SIP::Uri& remote,
                                           double radius, const char* label, std::pair<double, double> position,
                                           int64_t retentionSeconds, const SAL::aString& callerText) override;
  SAL::aString pushLocationByChat(SAL::aString& messageId, const SIP::Uri& entity, const SIP::Uri& remote,
                                  const RcsLocation& location) override;
  bool canPushLocationByChat(const SIP::Uri& remote) override;
  SAL::aString pushLocationToGroup(SAL::aString& messageId, const SIP::Uri& entity, const SAL::aString& contributionId,
                                   const RcsLocation& location) override;
  // unused: not read.
  FileTransferRecordPtr requestLocationPull(FileTransferRecordPtr& out, const SAL::aString& unused,
                                            const SIP::Uri& remote, const SAL::aString& callerText) override;
  bool acceptLocationPush(const SAL::aString& sessionId) override;
  bool acceptLocationPull(const SAL::aString& sessionId, const SIP::Uri& entity, const char* label, double radius,
                          std::pair<double, double> position, int64_t retentionSeconds) override;
  void rejectLocation(const SAL::aString& sessionId) override;
  // Takes file transfer, chat, group chat and the client's configuration
  // from the facade and listens to the location transfer types.
  virtual void attach(RcsServices* services);
  void handleGroupChatMessage(const SIP::Uri& sender, const SIP::CPIMMessage& cpim, const SIP::SimpleMessage& message,
                              const SAL::aString& contributionId) override;
  void handleChatMessage(const SIP::Uri& sender, const SIP::CPIMMessage& cpim,
                         const SIP::SimpleMessage& message) override;

  static SAL::SmartPtr<RcsLocation> createLocation();

  // ---- RCS::FileTransferListener ----
  bool onIncomingFT(const FileTransferRecordPtr& record) override;
  bool onIncomingGroupFT(const FileTransferRecordPtr& record) override;
  void onFTStart(const FileTransferRecordPtr& record) override;
  void onFTStartDeferred(const FileTransferRecordPtr& record) override;
  void onFTEstablished(const FileTransferRecordPtr& record) override;
  void onFTProgress(const FileTransferRecordPtr& record, uint64_t bytes) override;
  void onFTSuccessful(const FileTransferRecordPtr& record) override;
  void onFTFailed(const FileTransferRecordPtr& record, int32_t reason) override;
  void onFTDeferredAvailable(const FileTransferRecordPtr& record) override;
  void onThumbLoaded(const FileTransferRecordPtr& record) override;
  void onThumbLoadFailed(const FileTransferRecordPtr& record) override;
  bool onIncomingFTPull(const FileTransferRecordPtr& record) override;

  // A new file "<seconds>-<kind>.xml" (else "-2", "-3"... before ".xml") in
  // the temporary folder holding text; its path, or "" when none could be
  // made. The file counts as made here.
  SAL::aString makeLocationFile(const char* kind, const SAL::aString& text);

 private:
  // A push or pull offer: to the listener when small enough, else rejected.
  bool offerLocation(const FileTransferRecordPtr& record, const char* method,
                     bool (RcsLocationListener::*ask)(const FileTransferRecordPtr&));
  RcsLocationShareImpl() = default;

  struct Refs {
    SAL::SmartPtr<RcsLocationListener> listener;
    SAL::SmartPtr<FileTransferManager> fileTransfer;
    SAL::SmartPtr<Chat> chat;
    SAL::SmartPtr<GroupChat> groupChat;
    SAL::SmartPtr<SIP::ClientConfigurationObject> configuration;
  };
  Refs refs();
  SAL::SmartPtr<RcsLocationListener> listener();
  // The location's document as text; "" when it cannot be written.
  SAL::aString documentText(const RcsLocation& location, const SIP::Uri& entity,
                            SIP::ClientConfigurationObject* configuration);
  // Deletes the file when this enabler made it.
  void removeOwnFile(const SAL::aString& path);
  bool parseInto(const SAL::aString& text, RcsLocation& location, const char* function);

  SAL::Mutex m_lock;
  SAL::SmartPtr<RcsLocationListener> m_listener SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<FileTransferManager> m_fileTransfer SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<Chat> m_chat SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<GroupChat> m_groupChat SAL_GUARDED_BY(m_lock);
  SAL::SmartPtr<SIP::ClientConfigurationObject> m_configuration SAL_GUARDED_BY(m_lock);
  std::set<std::string> m_ownFiles SAL_GUARDED_BY(m_lock);
};

}  // namespace RCS
