// The command slots whose services the observer does not reach yet (chat,
// file transfer, group chat, location, block list, image and video share,
// service discovery and contacts): each traces its call and answers false,
// 0 or nothing.
#include <string>

#include "RcseService/RcseObserver.h"
#include "RcseService/RcseTrace.h"

namespace {
void traceCall(const char* method) {
  RCSE_TRACE_TEXT(method, "-->");
  RCSE_TRACE_TEXT(method, "<--");
}
}  // namespace

void RcseObserver::SendMessageW(const char* remote, const char* text, int32_t localId) {
  (void)remote;
  (void)text;
  (void)localId;
  traceCall("RcseObserver::SendMessageW");
}

void RcseObserver::NotifyMessageRead(const char* remote, const char* messageId) {
  (void)remote;
  (void)messageId;
  traceCall("RcseObserver::NotifyMessageRead");
}

void RcseObserver::GoOffline(const char* remote) {
  (void)remote;
  traceCall("RcseObserver::GoOffline");
}

void RcseObserver::NotifyTyping(const char* remote) {
  (void)remote;
  traceCall("RcseObserver::NotifyTyping");
}

void RcseObserver::NotifyMessageReadSilent(const char* remote, const char* messageId) {
  (void)remote;
  (void)messageId;
  traceCall("RcseObserver::NotifyMessageReadSilent");
}

void RcseObserver::CancelChatMessage(const char* remote, const char* messageId) {
  (void)remote;
  (void)messageId;
  traceCall("RcseObserver::CancelChatMessage");
}

void RcseObserver::TransferFile(const char* remote, const char* path, int32_t localId, const char* thumbnail) {
  (void)remote;
  (void)path;
  (void)localId;
  (void)thumbnail;
  traceCall("RcseObserver::TransferFile");
}

void RcseObserver::AcceptFileTransfer(const char* sessionId, const char* path) {
  (void)sessionId;
  (void)path;
  traceCall("RcseObserver::AcceptFileTransfer");
}

void RcseObserver::CancelFileTransfer(const char* sessionId) {
  (void)sessionId;
  traceCall("RcseObserver::CancelFileTransfer");
}

void RcseObserver::RejectFileTransfer(const char* sessionId) {
  (void)sessionId;
  traceCall("RcseObserver::RejectFileTransfer");
}

void RcseObserver::DownloadDeferredFile(const char* sessionId, const char* remote, const char* path, const char* url, const char* imdnMessageId, int64_t size) {
  (void)sessionId;
  (void)remote;
  (void)path;
  (void)url;
  (void)imdnMessageId;
  (void)size;
  traceCall("RcseObserver::DownloadDeferredFile");
}

void RcseObserver::ResumeFileTransfer(const char* sessionId, const char* thumbnail) {
  (void)sessionId;
  (void)thumbnail;
  traceCall("RcseObserver::ResumeFileTransfer");
}

void RcseObserver::TransferGroupChatFile(const char* contributionId, const char* path, int32_t localId, const char* thumbnail) {
  (void)contributionId;
  (void)path;
  (void)localId;
  (void)thumbnail;
  traceCall("RcseObserver::TransferGroupChatFile");
}

void RcseObserver::EstablishGroupChat(const char* participants, const char* subject, int32_t localId, const char* contributionId) {
  (void)participants;
  (void)subject;
  (void)localId;
  (void)contributionId;
  traceCall("RcseObserver::EstablishGroupChat");
}

void RcseObserver::SendGroupChatMessage(const char* contributionId, const char* text, int32_t localId) {
  (void)contributionId;
  (void)text;
  (void)localId;
  traceCall("RcseObserver::SendGroupChatMessage");
}

void RcseObserver::NotifyGroupChatTyping(const char* contributionId) {
  (void)contributionId;
  traceCall("RcseObserver::NotifyGroupChatTyping");
}

void RcseObserver::NotifyGroupChatMessageRead(const char* contributionId, const char* remote, const char* messageId) {
  (void)contributionId;
  (void)remote;
  (void)messageId;
  traceCall("RcseObserver::NotifyGroupChatMessageRead");
}

void RcseObserver::CancelGroupChatMessage(const char* contributionId, const char* messageId) {
  (void)contributionId;
  (void)messageId;
  traceCall("RcseObserver::CancelGroupChatMessage");
}

void RcseObserver::TerminateGroupChatSession(const char* contributionId) {
  (void)contributionId;
  traceCall("RcseObserver::TerminateGroupChatSession");
}

void RcseObserver::AddParticipantsToGroupChat(const char* contributionId, const char* participants) {
  (void)contributionId;
  (void)participants;
  traceCall("RcseObserver::AddParticipantsToGroupChat");
}

void RcseObserver::AcceptGroupChat(const char* contributionId) {
  (void)contributionId;
  traceCall("RcseObserver::AcceptGroupChat");
}

void RcseObserver::RejectGroupChat(const char* contributionId) {
  (void)contributionId;
  traceCall("RcseObserver::RejectGroupChat");
}

void RcseObserver::RejoinGroupChat(int32_t localId, const char* contributionId) {
  (void)localId;
  (void)contributionId;
  traceCall("RcseObserver::RejoinGroupChat");
}

void RcseObserver::QueryAllGroupChats() {
  traceCall("RcseObserver::QueryAllGroupChats");
}

void RcseObserver::QueryGroupChat(const char* contributionId) {
  (void)contributionId;
  traceCall("RcseObserver::QueryGroupChat");
}

void RcseObserver::SuppressGroupChatNotifications(const char* contributionId) {
  (void)contributionId;
  traceCall("RcseObserver::SuppressGroupChatNotifications");
}

void RcseObserver::UnSuppressGroupChatNotifications(const char* contributionId) {
  (void)contributionId;
  traceCall("RcseObserver::UnSuppressGroupChatNotifications");
}

void RcseObserver::ShareLocation(const char* remote, const char* place, double latitude, double longitude, double radius, int32_t expires, int32_t type, int32_t localId) {
  (void)remote;
  (void)place;
  (void)latitude;
  (void)longitude;
  (void)radius;
  (void)expires;
  (void)type;
  (void)localId;
  traceCall("RcseObserver::ShareLocation");
}

void RcseObserver::ShareLocationToGroup(const char* contributionId, const char* place, double latitude, double longitude, double radius, int32_t expires, int32_t type, int32_t localId) {
  (void)contributionId;
  (void)place;
  (void)latitude;
  (void)longitude;
  (void)radius;
  (void)expires;
  (void)type;
  (void)localId;
  traceCall("RcseObserver::ShareLocationToGroup");
}

void RcseObserver::AcceptInCallLocationShare(const char* shareId) {
  (void)shareId;
  traceCall("RcseObserver::AcceptInCallLocationShare");
}

void RcseObserver::RejectInCallLocationShare(const char* shareId) {
  (void)shareId;
  traceCall("RcseObserver::RejectInCallLocationShare");
}

void RcseObserver::AddToBlockedList(const char* remote) {
  (void)remote;
  traceCall("RcseObserver::AddToBlockedList");
}

void RcseObserver::RemoveFromBlockedList(const char* remote) {
  (void)remote;
  traceCall("RcseObserver::RemoveFromBlockedList");
}

bool RcseObserver::IsBlocked(const char* remote) {
  (void)remote;
  traceCall("RcseObserver::IsBlocked");
  return false;
}

void RcseObserver::ShareImage(const char* remote, const char* path, int32_t localId, const char* thumbnail) {
  (void)remote;
  (void)path;
  (void)localId;
  (void)thumbnail;
  traceCall("RcseObserver::ShareImage");
}

void RcseObserver::AcceptImageShare(const char* sessionId, const char* path) {
  (void)sessionId;
  (void)path;
  traceCall("RcseObserver::AcceptImageShare");
}

void RcseObserver::CancelImageShare(const char* sessionId) {
  (void)sessionId;
  traceCall("RcseObserver::CancelImageShare");
}

void RcseObserver::RejectImageShare(const char* sessionId) {
  (void)sessionId;
  traceCall("RcseObserver::RejectImageShare");
}

void RcseObserver::ShareVideo(const char* remote, int32_t localId) {
  (void)remote;
  (void)localId;
  traceCall("RcseObserver::ShareVideo");
}

void RcseObserver::AcceptVideoShare(const char* sessionId) {
  (void)sessionId;
  traceCall("RcseObserver::AcceptVideoShare");
}

void RcseObserver::TerminateVideoShare(const char* sessionId) {
  (void)sessionId;
  traceCall("RcseObserver::TerminateVideoShare");
}

void RcseObserver::RejectVideoShare(const char* sessionId) {
  (void)sessionId;
  traceCall("RcseObserver::RejectVideoShare");
}

bool RcseObserver::IsVsActive() {
  traceCall("RcseObserver::IsVsActive");
  return false;
}

void RcseObserver::ClientDisconnected() {
  traceCall("RcseObserver::ClientDisconnected");
}

void RcseObserver::ClientConnected() {
  traceCall("RcseObserver::ClientConnected");
}

void RcseObserver::SetSendingRotation(int32_t rotation) {
  (void)rotation;
  traceCall("RcseObserver::SetSendingRotation");
}

bool RcseObserver::DiscoverRcseServices(const char* phoneNumber) {
  (void)phoneNumber;
  traceCall("RcseObserver::DiscoverRcseServices");
  return false;
}

bool RcseObserver::DiscoverRcseVideoSharing(const char* phoneNumber, void* callState, int32_t bearer) {
  (void)phoneNumber;
  (void)callState;
  (void)bearer;
  traceCall("RcseObserver::DiscoverRcseVideoSharing");
  return false;
}

uint32_t RcseObserver::GetCurrentRcseServices(const char* phoneNumber, char* userPartOut) {
  (void)phoneNumber;
  if (userPartOut) userPartOut[0] = '\0';
  traceCall("RcseObserver::GetCurrentRcseServices");
  return 0;
}

void RcseObserver::OnContactAdded(const char* contacts) {
  (void)contacts;
  traceCall("RcseObserver::OnContactAdded");
}

void RcseObserver::OnContactDeleted(const char* contacts) {
  (void)contacts;
  traceCall("RcseObserver::OnContactDeleted");
}

void RcseObserver::OnNotifyWindowStatus(const char* remote, int32_t command) {
  (void)remote;
  (void)command;
  traceCall("RcseObserver::OnNotifyWindowStatus");
}
