// The command slots whose services the observer does not reach yet (chat,
// block list, image and video share, service discovery and contacts): each
// traces its call and answers false, 0 or nothing.
#include <string>

#include "RcseService/RcseObserver.h"
#include "RcseService/RcseTrace.h"

namespace {
// Writes the entry line and the exit line together, so the pair does not bracket any work. A slot
// that is given a body must trace "-->" and "<--" around that body itself, or both lines will
// appear before the work starts.
void traceCall(const char* method) {
  RCSE_TRACE_TEXT(method, "-->");
  RCSE_TRACE_TEXT(method, "<--");
}
}  // namespace

// The parameters are unnamed because none of them is read, so a null pointer is accepted here.
void RcseObserver::SendMessageW(const char*, const char*, int32_t) { traceCall("RcseObserver::SendMessageW"); }

void RcseObserver::NotifyMessageRead(const char*, const char*) { traceCall("RcseObserver::NotifyMessageRead"); }

void RcseObserver::GoOffline(const char*) { traceCall("RcseObserver::GoOffline"); }

void RcseObserver::NotifyTyping(const char*) { traceCall("RcseObserver::NotifyTyping"); }

void RcseObserver::NotifyMessageReadSilent(const char*, const char*) { traceCall("RcseObserver::NotifyMessageReadSilent"); }

void RcseObserver::CancelChatMessage(const char*, const char*) { traceCall("RcseObserver::CancelChatMessage"); }

void RcseObserver::AddToBlockedList(const char*) { traceCall("RcseObserver::AddToBlockedList"); }

void RcseObserver::RemoveFromBlockedList(const char*) { traceCall("RcseObserver::RemoveFromBlockedList"); }

// Answers false for any number, also for one just passed to AddToBlockedList, because neither slot
// keeps a list.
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

// Keeps no session state, so the answer stays false after ShareVideo or AcceptVideoShare.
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

// False comes back without the number being looked at, so it says nothing about what the remote
// side supports.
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

// Returns 0 as the service mask and an empty user part. userPartOut may be null; otherwise it must
// have room for at least one byte.
uint32_t RcseObserver::GetCurrentRcseServices(const char* phoneNumber, char* userPartOut) {
  (void)phoneNumber;
  // Ends the caller's buffer at its first byte, so that it reads as an empty string and not as
  // whatever it held before.
  if (userPartOut) userPartOut[0] = '\0';
  traceCall("RcseObserver::GetCurrentRcseServices");
  return 0;
}

// This overload takes the number alone and only traces. The overload with a change count and a
// last flag is the one that works on the contact store.
void RcseObserver::OnContactAdded(const char*) { traceCall("RcseObserver::OnContactAdded"); }

void RcseObserver::OnContactDeleted(const char*) { traceCall("RcseObserver::OnContactDeleted"); }

void RcseObserver::OnNotifyWindowStatus(const char*, int32_t) { traceCall("RcseObserver::OnNotifyWindowStatus"); }
