// Image share and video share commands. An image share is a file transfer
// of type 1 and is accepted, cancelled and refused like a file; video share
// goes to the context's video-share interface, when it has one.
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"

void RcseObserver::ShareImage(const char* remote, const char* path, int32_t localId, const char* thumbnail) {
  static constexpr const char* Method = "RcseObserver::ShareImage";
  (void)path;
  (void)thumbnail;
  RCSE_TRACE_ENTRY(Method);
  RcseObserverContext* context = m_context.load();
  const bool ready = context && context->Client() && context->Chat();
  if (!ready) RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
  // Without a transfer record (no file-transfer service yet) the
  // application drops the pending share as for a failed guard.
  RCSE_TRACE_LINE(Method, "Failed to map local id " << localId << " remote=" << (remote ? remote : "") << " type=" << 4);
  m_chatApp->OnFailedToMapLocalId(4, remote, static_cast<uint32_t>(localId));
}

void RcseObserver::AcceptImageShare(const char* sessionId, const char* path) { AcceptFileTransfer(sessionId, path); }

void RcseObserver::CancelImageShare(const char* sessionId) { CancelFileTransfer(sessionId); }

void RcseObserver::RejectImageShare(const char* sessionId) { RejectFileTransfer(sessionId); }

// The video-share interface is not created by the context yet: after their
// guard the video-share commands do nothing, silently.
void RcseObserver::ShareVideo(const char*, int32_t) { Ready("RcseObserver::ShareVideo", Guard::Chat); }

void RcseObserver::AcceptVideoShare(const char*) { Ready("RcseObserver::AcceptVideoShare", Guard::CapsManager); }

void RcseObserver::TerminateVideoShare(const char*) { Ready("RcseObserver::TerminateVideoShare", Guard::Chat); }

void RcseObserver::RejectVideoShare(const char*) { Ready("RcseObserver::RejectVideoShare", Guard::Chat); }

bool RcseObserver::IsVsActive() {
  Ready("RcseObserver::IsVsActive", Guard::CapsManager);
  return false;
}

void RcseObserver::ClientDisconnected() {
  if (!Ready("RcseObserver::ClientDisconnected", Guard::CapsManager)) return;
  IsVsActive();
}

void RcseObserver::ClientConnected() {
  if (!Ready("RcseObserver::ClientConnected", Guard::CapsManager)) return;
  IsVsActive();
}

void RcseObserver::SetSendingRotation(int32_t) { Ready("RcseObserver::SetSendingRotation", Guard::Chat); }
