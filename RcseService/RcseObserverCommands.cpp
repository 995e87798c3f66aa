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

