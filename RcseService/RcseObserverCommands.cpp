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

void RcseObserver::SendMessageW(const char*, const char*, int32_t) { traceCall("RcseObserver::SendMessageW"); }

void RcseObserver::NotifyMessageRead(const char*, const char*) { traceCall("RcseObserver::NotifyMessageRead"); }

void RcseObserver::GoOffline(const char*) { traceCall("RcseObserver::GoOffline"); }

void RcseObserver::NotifyTyping(const char*) { traceCall("RcseObserver::NotifyTyping"); }

void RcseObserver::NotifyMessageReadSilent(const char*, const char*) { traceCall("RcseObserver::NotifyMessageReadSilent"); }

void RcseObserver::CancelChatMessage(const char*, const char*) { traceCall("RcseObserver::CancelChatMessage"); }

void RcseObserver::TransferFile(const char*, const char*, int32_t, const char*) { traceCall("RcseObserver::TransferFile"); }

void RcseObserver::AcceptFileTransfer(const char*, const char*) { traceCall("RcseObserver::AcceptFileTransfer"); }

void RcseObserver::CancelFileTransfer(const char*) { traceCall("RcseObserver::CancelFileTransfer"); }

void RcseObserver::RejectFileTransfer(const char*) { traceCall("RcseObserver::RejectFileTransfer"); }

void RcseObserver::DownloadDeferredFile(const char*, const char*, const char*, const char*, const char*, int64_t) { traceCall("RcseObserver::DownloadDeferredFile"); }

void RcseObserver::ResumeFileTransfer(const char*, const char*) { traceCall("RcseObserver::ResumeFileTransfer"); }

void RcseObserver::TransferGroupChatFile(const char*, const char*, int32_t, const char*) { traceCall("RcseObserver::TransferGroupChatFile"); }

void RcseObserver::EstablishGroupChat(const char*, const char*, int32_t, const char*) { traceCall("RcseObserver::EstablishGroupChat"); }

void RcseObserver::SendGroupChatMessage(const char*, const char*, int32_t) { traceCall("RcseObserver::SendGroupChatMessage"); }

void RcseObserver::NotifyGroupChatTyping(const char*) { traceCall("RcseObserver::NotifyGroupChatTyping"); }

void RcseObserver::NotifyGroupChatMessageRead(const char*, const char*, const char*) { traceCall("RcseObserver::NotifyGroupChatMessageRead"); }

void RcseObserver::CancelGroupChatMessage(const char*, const char*) { traceCall("RcseObserver::CancelGroupChatMessage"); }

void RcseObserver::TerminateGroupChatSession(const char*) { traceCall("RcseObserver::TerminateGroupChatSession"); }

void RcseObserver::AddParticipantsToGroupChat(const char*, const char*) { traceCall("RcseObserver::AddParticipantsToGroupChat"); }

void RcseObserver::AcceptGroupChat(const char*) { traceCall("RcseObserver::AcceptGroupChat"); }

void RcseObserver::RejectGroupChat(const char*) { traceCall("RcseObserver::RejectGroupChat"); }

void RcseObserver::RejoinGroupChat(int32_t, const char*) { traceCall("RcseObserver::RejoinGroupChat"); }

void RcseObserver::QueryAllGroupChats() {
  traceCall("RcseObserver::QueryAllGroupChats");
}

void RcseObserver::QueryGroupChat(const char*) { traceCall("RcseObserver::QueryGroupChat"); }

void RcseObserver::SuppressGroupChatNotifications(const char*) { traceCall("RcseObserver::SuppressGroupChatNotifications"); }

void RcseObserver::UnSuppressGroupChatNotifications(const char*) { traceCall("RcseObserver::UnSuppressGroupChatNotifications"); }

void RcseObserver::ShareLocation(const char*, const char*, double, double, double, int32_t, int32_t, int32_t) { traceCall("RcseObserver::ShareLocation"); }

void RcseObserver::ShareLocationToGroup(const char*, const char*, double, double, double, int32_t, int32_t, int32_t) { traceCall("RcseObserver::ShareLocationToGroup"); }

void RcseObserver::AcceptInCallLocationShare(const char*) { traceCall("RcseObserver::AcceptInCallLocationShare"); }

void RcseObserver::RejectInCallLocationShare(const char*) { traceCall("RcseObserver::RejectInCallLocationShare"); }

void RcseObserver::AddToBlockedList(const char*) { traceCall("RcseObserver::AddToBlockedList"); }

void RcseObserver::RemoveFromBlockedList(const char*) { traceCall("RcseObserver::RemoveFromBlockedList"); }

bool RcseObserver::IsBlocked(const char* remote) {
  (void)remote;
  traceCall("RcseObserver::IsBlocked");
  return false;
}

void RcseObserver::ShareImage(const char*, const char*, int32_t, const char*) { traceCall("RcseObserver::ShareImage"); }

void RcseObserver::AcceptImageShare(const char*, const char*) { traceCall("RcseObserver::AcceptImageShare"); }

void RcseObserver::CancelImageShare(const char*) { traceCall("RcseObserver::CancelImageShare"); }

void RcseObserver::RejectImageShare(const char*) { traceCall("RcseObserver::RejectImageShare"); }

void RcseObserver::ShareVideo(const char*, int32_t) { traceCall("RcseObserver::ShareVideo"); }

void RcseObserver::AcceptVideoShare(const char*) { traceCall("RcseObserver::AcceptVideoShare"); }

void RcseObserver::TerminateVideoShare(const char*) { traceCall("RcseObserver::TerminateVideoShare"); }

void RcseObserver::RejectVideoShare(const char*) { traceCall("RcseObserver::RejectVideoShare"); }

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

void RcseObserver::SetSendingRotation(int32_t) { traceCall("RcseObserver::SetSendingRotation"); }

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

int32_t RcseObserver::OnContactAdded(const char*, int32_t*, bool) {
  traceCall("RcseObserver::OnContactAdded");
  return 0;
}

void RcseObserver::OnContactDeleted(const char*, int32_t*, bool) { traceCall("RcseObserver::OnContactDeleted"); }

void RcseObserver::OnNotifyWindowStatus(const char*, int32_t) { traceCall("RcseObserver::OnNotifyWindowStatus"); }
