#include "RcseService/RcseServiceStandIns.h"

#include "RcseService/RcseIpcDatapath.h"
#include "RcseService/RcseTrace.h"

namespace {

void sendRegistrationEvent(int32_t code, int32_t status) {
  RcseIpcCommandEvent event(RcseIpcDatapath::GetInstance());
  event.Record().SetCode(code);
  event.Record().SetNumber7(status);
  event.Enqueue();
}

}  // namespace

void RcseChatApplicationStandIn::OnLocalRegistered(int32_t status) { sendRegistrationEvent(83, status); }

void RcseChatApplicationStandIn::OnLocalUnRegistered(int32_t status) { sendRegistrationEvent(84, status); }
