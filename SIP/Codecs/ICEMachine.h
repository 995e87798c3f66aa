#pragma once
// A reduced ICE for one RTP stream with two components (RTP 1, RTCP 2):
// host candidates from the device's IPv4 addresses plus the address a STUN
// server reports, written into the local SDP with the user fragment and
// password; connectivity checks (USERNAME "remote:local", MESSAGE-INTEGRITY
// under the remote password, FINGERPRINT) to every remote candidate; the
// first answering candidate of each component is reported, or after the
// give-up time the SDP's default addresses.
//
// Invariant checks here stop the program (programming errors only).
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SAL/OS/Mutex.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Codecs/STUNTransport.h"

namespace SIP {

class SDPMediaDescription;
class RtpRtcpTransport;

struct ICECandidate {
  enum Type : uint32_t { Host = 1, Srflx = 2, Prflx = 3, Relay = 4 };
  enum : uint32_t { Transport_UDP = 1 };

  uint32_t foundation = 1;
  uint32_t componentId = 1;
  uint32_t transport = Transport_UDP;
  uint32_t priority = 1;
  SAL::Host address;
  uint32_t type = Host;
  SAL::Host relatedAddress;

  // One a=candidate value; false when it does not read.
  bool parse(const char* text);
  aString toSdpText() const;
  bool isDuplicate(const ICECandidate& other) const;
  static const char* typeName(uint32_t type);
};

// The media session's side; called on the thread that reads the media
// sockets, the timer thread or the session's thread (see each operation).
class ICEListener {
 public:
  virtual ~ICEListener() = default;
  // Gathering finished: the SDP can be written (modifySDP).
  virtual void onSDPReady() = 0;
  // The remote RTP and RTCP addresses to use.
  virtual void onICECompleted(const SAL::Host& rtpAddress, const SAL::Host& rtcpAddress) = 0;
  virtual void reserved() {}
};

class ICEMachine : public SAL::TimerHandler {
 public:
  typedef bool (*AddressSource)(SAL::Array<SAL::Host>& out);

  static void create(SAL::SmartPtr<ICEMachine>& out);
  ICEMachine();
  ~ICEMachine() override;

  static bool hasValidCandidates(const SDPMediaDescription& media);
  static bool parseCandidates(const SDPMediaDescription& media, std::map<uint32_t, std::vector<ICECandidate>>& out);
  // Test seam: where local addresses come from (null: the device's IPv4
  // unicast addresses of interfaces that are up, loopback excluded).
  static void setAddressSource(AddressSource source);

  bool init(const SDPMediaDescription* remoteMedia, uint16_t localPort, const SAL::Host& remoteAddress,
            const SDPMediaDescription* mediaDescription, SAL::TimerManager* timerManager,
            RtpRtcpTransport* transport, ICEListener* listener);
  void activate();
  bool onRemoteAnswer(const SDPMediaDescription& remoteMedia, const SAL::Host& remoteAddress);
  void modifySDP(void* unused, SDPMediaDescription& media);
  void onTimer(uint64_t timerId, void* arg, const aString& timerName) override;
  void onPickedRemoteCandidate(const ICECandidate& candidate);
  void stop();

  aString getLocalUfrag() const { return m_localUfrag; }
  aString getLocalPwd() const { return m_localPwd; }
  bool isCompleted() const { return m_completed; }
  bool isSdpReady() const { return m_sdpReady; }
  std::vector<ICECandidate> getLocalCandidates(uint32_t component);

  // The STUN handler installed on a component's UDP transport.
  class MySTUNHandler : public STUNHandler {
   public:
    MySTUNHandler(STUNClient* client, ICEMachine* machine) : m_client(client), m_machine(machine) {}
    void detach();
    void onBindingRequest(const SAL::Host& source, const STUNMessage& message) override;
    void onBindingFailed(const SAL::Host& source, const aString& transactionId) override;
    void onBindingSucceeded(const SAL::Host& source, const aString& transactionId, const SAL::Host& mapped,
                            const STUNMessage& message) override;

   private:
    SAL::Mutex m_lock;  // guards m_machine; held while calling into it
    SAL::SmartPtr<STUNClient> m_client;
    ICEMachine* m_machine;
  };

 private:
  struct Pending {
    uint32_t component = 0;
    size_t index = 0;
  };

  void handleBindingSucceeded(const aString& transactionId, const SAL::Host& mapped, const STUNMessage& message);
  void startChecks(const SAL::Host& rtp, const SAL::Host& rtcp);
  void sendCheck(const ICECandidate& candidate, const aString& id);
  void sendServerBinding(uint32_t component);
  STUNTransport* transportOf(uint32_t component);
  void deliverSdpReady();

  SAL::SmartPtr<STUNClient> m_stunClient[2];
  SAL::SmartPtr<MySTUNHandler> m_stunHandler[2];
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;
  SAL::SmartPtr<RtpRtcpTransport> m_transport;
  bool m_isAnswerer = false;
  bool m_iceInactive = false;
  bool m_completed = false;
  bool m_sdpReady = false;
  bool m_haveDefaults = false;
  SAL::Host m_defaultRtp;
  SAL::Host m_defaultRtcp;
  std::set<uint32_t> m_pendingHolePunches;
  std::map<uint32_t, aString> m_serverTransactions;  // component -> id of its server binding
  SAL::Host m_stunServer;
  std::map<uint32_t, ICECandidate> m_pickedRemote;
  aString m_localUfrag;
  aString m_localPwd;
  aString m_remoteUfrag;
  aString m_remotePwd;
  uint64_t m_tieBreaker = 0;
  std::map<uint32_t, std::vector<ICECandidate>> m_remoteComponentsById;
  std::map<uint32_t, std::vector<ICECandidate>> m_localComponentsById;
  std::map<aString, Pending> m_pendingTransactions;
  double m_checksStartTime = -1.0;
  std::map<uint32_t, SAL::Host> m_defaultsById;
  SAL::Array<SAL::Host> m_localAddresses;
  ICEListener* m_listener = nullptr;
  SAL::Mutex m_lock;  // guards everything above
  SAL::TimerToken m_timer{"ICE"};
  SAL::TimerToken m_latencyTimer{"Simulated STUN Server latency"};
  int m_retransmitMs = 200;
  double m_giveUpSeconds = 2.0;
};

}  // namespace SIP
