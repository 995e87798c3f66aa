// Image share and video share commands. An image share is a file transfer
// of type 1 and is accepted, cancelled and refused like a file; video share
// goes to the context's video-share interface, when it has one.
#include <string>

#include "Enablers/RCS/impl/FileTransferImpl.h"
#include "RcseService/RcseObserver.h"
#include "RcseService/RcseObserverContext.h"
#include "RcseService/RcseTrace.h"
#include "RcseService/RcseVsInterface.h"

namespace {

// The context's video-share interface; none without a context or before
// its configuration is used.
SAL::SmartPtr<RcseVsInterface> vsInterfaceOf(RcseObserverContext* context) {
  if (!context || !context->HasVsInterface()) return SAL::SmartPtr<RcseVsInterface>();
  return context->VsInterface();
}

}  // namespace

void RcseObserver::ShareImage(const char* remote, const char* path, int32_t localId, const char* thumbnail) {
  static constexpr const char* Method = "RcseObserver::ShareImage";
  RCSE_TRACE_ENTRY(Method);
  SAL::SmartPtr<RcseObserverContext> context = Context();
  RCS::FileTransferRecordPtr record;
  if (context && context->Client() && context->Chat())
    record = DoTransferFile(remote, path, localId, RCS::FileTransferTypeImageShare, thumbnail);
  else
    RCSE_TRACE_TEXT(Method, "SANITY CHECK FAILED: !Chat()");
  // No transfer record (services not ready, a refused path, or a service
  // that made none): the application drops the pending share.
  if (!record) {
    RCSE_TRACE_LINE(Method, "Failed to map local id " << localId << " remote=" << (remote ? remote : "") << " type=" << 4);
    m_chatApp->OnFailedToMapLocalId(4, remote, static_cast<uint32_t>(localId));
    return;
  }
  const SAL::aString id = record->getSessionId();
  m_vsApp->OnImageShareFileQueued(remote, static_cast<uint32_t>(localId), id.c_str(), record->isStoreAndForward());
  RCSE_TRACE_EXIT(Method);
}

void RcseObserver::AcceptImageShare(const char* sessionId, const char* path) { AcceptFileTransfer(sessionId, path); }

void RcseObserver::CancelImageShare(const char* sessionId) { CancelFileTransfer(sessionId); }

void RcseObserver::RejectImageShare(const char* sessionId) { RejectFileTransfer(sessionId); }

void RcseObserver::ShareVideo(const char* remote, int32_t localId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::ShareVideo", Guard::Chat, context)) return;
  if (SAL::SmartPtr<RcseVsInterface> vs = vsInterfaceOf(context.get()))
    vs->startVsOut(remote, static_cast<uint32_t>(localId));
}

// The one incoming share is accepted or refused whatever id comes with the
// command.
void RcseObserver::AcceptVideoShare(const char*) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::AcceptVideoShare", Guard::CapsManager, context)) return;
  if (SAL::SmartPtr<RcseVsInterface> vs = vsInterfaceOf(context.get())) vs->acceptVsIn();
}

void RcseObserver::TerminateVideoShare(const char* sessionId) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::TerminateVideoShare", Guard::Chat, context)) return;
  if (SAL::SmartPtr<RcseVsInterface> vs = vsInterfaceOf(context.get())) vs->stopVs(sessionId);
}

void RcseObserver::RejectVideoShare(const char*) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::RejectVideoShare", Guard::Chat, context)) return;
  if (SAL::SmartPtr<RcseVsInterface> vs = vsInterfaceOf(context.get())) vs->rejectVsIn();
}

bool RcseObserver::IsVsActive() {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::IsVsActive", Guard::CapsManager, context)) return false;
  SAL::SmartPtr<RcseVsInterface> vs = vsInterfaceOf(context.get());
  return vs && vs->IsActiveSession();
}

void RcseObserver::ClientDisconnected() {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::ClientDisconnected", Guard::CapsManager, context)) return;
  if (!IsVsActive()) return;
  if (SAL::SmartPtr<RcseVsInterface> vs = vsInterfaceOf(context.get())) vs->ClientDisconnected();
}

void RcseObserver::ClientConnected() {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::ClientConnected", Guard::CapsManager, context)) return;
  if (!IsVsActive()) return;
  if (SAL::SmartPtr<RcseVsInterface> vs = vsInterfaceOf(context.get())) vs->ClientConnected();
}

void RcseObserver::SetSendingRotation(int32_t rotation) {
  SAL::SmartPtr<RcseObserverContext> context;
  if (!Ready("RcseObserver::SetSendingRotation", Guard::Chat, context)) return;
  if (SAL::SmartPtr<RcseVsInterface> vs = vsInterfaceOf(context.get())) vs->SetSendingRotation(rotation);
}
