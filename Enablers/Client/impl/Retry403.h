#pragma once
// SIP::Retry403: a final 403 to a session or a request treated as transient.
// The decision functions tell whether the 403 may be retried (each user keeps
// its own counter of consecutive 403s); the object waits for the client's
// next successful registration and then calls retry(true), or gives up with
// retry(false) when none comes within 5 seconds. Only the first of the two
// acts.
//
// The decision functions run on the thread that reports the final response;
// onRegistrationSuccessful comes from the client, onTimer from the timer
// manager's thread. There is no lock of its own: the users take their held
// objects out before acting, so a second call of retry does nothing.
#include <atomic>
#include <cstdint>

#include "Enablers/Client/impl/SIPClient.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/TimerManager.h"
#include "SIP/Types/SipMessage.h"

namespace SIP {

class Retry403 : public ClientStateListener, public SAL::TimerHandler {
 public:
  // How long the object waits for a registration.
  static constexpr uint32_t kWaitMs = 5000;
  // The consecutive 403 that is final.
  static constexpr int32_t kMaxCount = 5;

  // True when a dialog that ended with this reason and final response is to
  // be retried after the next registration; count is the user's counter.
  static bool shouldRetry403Dialog(int32_t reason, const MessagePtr& response, int32_t& count);
  // The same for a request outside a dialog.
  static bool shouldRetry403Transaction(const MessagePtr& response, int32_t& count);

  // Keeps the client and its timer manager. Without them the object is
  // inert: retry is never called.
  explicit Retry403(SIPClient* client);
  // Registers the object with the client and arms its 5000 ms timer; called
  // by the maker once the object is whole (a registration reported on
  // another thread reaches it from here on).
  void start();
  ~Retry403() override;

  void onClientStateChange(int32_t oldState, int32_t newState) override;
  void onRegistrationSuccessful(int32_t expires, int32_t reserved) override;
  // true: the client has registered again; false: give up.
  virtual void retry(bool registered) = 0;

  void onTimer(uint64_t timerId, void* arg, const SAL::aString& timerName) override;
  void onTimerCancel(uint64_t timerId, void* arg, const SAL::aString& timerName) override;

  // Fires the retry; only the first call acts (the timer's cancel, which
  // removing the timer reports, and a registration racing the timer come
  // too late).
  void triggerRetry(bool registered);

 private:
  static bool shouldRetry(const char* function, const MessagePtr& response, int32_t& count);

  SAL::SmartPtr<SIPClient> m_client;               // null once fired
  SAL::SmartPtr<SAL::TimerManager> m_timerManager;  // null once fired
  std::atomic<bool> m_fired{false};
};

}  // namespace SIP
