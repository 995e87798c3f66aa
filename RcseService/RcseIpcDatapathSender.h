#pragma once
// The application event producers' sender and media path over the
// process-wide datapath: a record is written as one command event (encoded,
// let through the event gate, written once), media frames and the camera
// observer go to the datapath's uplink and downlink.
//
// Threads: any producer's thread; the datapath serialises what it must.
#include "RcseService/RcseIpcEventSender.h"

class RcseIpcDatapathSender final : public RcseIpcEventSender, public RcseIpcMediaPath {
 public:
  // The one instance (it has no state of its own).
  static RcseIpcDatapathSender& Instance();

  bool Enqueue(IpcArgRecord& record) override;
  bool IsAppRunning() override;
  bool WriteMedia(const uint8_t* bytes, uint32_t length) override;
  bool SetMediaObserver(IPenlarkUplinkMediaObserver* observer) override;
  bool ClearMediaObserver(IPenlarkUplinkMediaObserver* observer) override;
};
