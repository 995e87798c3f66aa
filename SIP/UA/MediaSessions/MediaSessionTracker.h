#pragma once
// SIP::MediaSessionTrackerImpl: the process-wide record of who the user is
// in contact with: the media dialogs of the services, the conversation
// windows the phone application has open and the circuit-switched calls the
// phone reports. It answers whether a user is in a session and which users
// are in sessions of a kind, hangs up the sessions of a kind when coverage
// changes, and turns these facts into media-session events for its
// listeners (the SIP client, the video-share and file-transfer managers).
//
// Thread-safe: its lock guards the three maps, the listener list has its
// own, and both are left before a listener or a dialog is called.
// Callers come from the socket-queue thread, timer threads and the
// application's command thread. Log channel "sip.session.tracker".
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/Map.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Types/Uri.h"

namespace SIP {

class MediaDialog;

// Session kinds.
enum MediaSessionKind : int32_t {
  MEDIA_SESSION_FILE_TRANSFER = 0,
  MEDIA_SESSION_DISCONNECT_KIND_1 = 1,
  MEDIA_SESSION_DISCONNECT_KIND_2 = 2,
  // The active circuit-switched calls (getSessionUris only).
  MEDIA_SESSION_SHARE = 3,
};

// Event kinds.
enum MediaSessionEventKind : int32_t {
  MEDIA_EVENT_FT_FAILED = 1,         // a file transfer with the user ended short
  MEDIA_EVENT_CALL_FAILED = 2,       // media with the user failed
  MEDIA_EVENT_CS_STARTED = 3,        // a circuit-switched call started
  MEDIA_EVENT_CS_STOPPED = 4,        // a circuit-switched call ended
  MEDIA_EVENT_CALL_FAILED_2 = 5,     // a tracked session ended abnormally
  MEDIA_EVENT_REMOTE_ONLINE = 6,     // activity of a user in a session
  MEDIA_EVENT_REMOTE_OFFLINE = 7,    // inactivity of a user in a session
};

struct MediaSessionEvent {
  int32_t kind = 0;
  SipUri remoteUri;  // scheme "sip" when no URI is known
};

// Told of session events; called on the thread that raised the event, with
// no tracker lock held.
class MediaSessionEventListener : public virtual RefCounter {
 public:
  ~MediaSessionEventListener() override = default;
  virtual void onMediaSessionEvent(const MediaSessionEvent& event) = 0;
};

// The tracker as the phone side reports into it.
class MediaSessionTracker : public virtual RefCounter {
 public:
  ~MediaSessionTracker() override = default;
  virtual void onWindowOpened(const Uri& uri, int32_t kind) = 0;
  virtual void onWindowClosed(const Uri& uri) = 0;
  virtual void onCsCallStarted(const Uri& uri) = 0;
  virtual void onCsCallStopped(const Uri& uri) = 0;
  virtual bool isCsCallActive() = 0;
};

class MediaSessionTrackerImpl : public MediaSessionTracker {
 public:
  // The process-wide tracker, created on first use.
  static SAL::SmartPtr<MediaSessionTrackerImpl> getInstance();
  static SAL::SmartPtr<MediaSessionTracker> getTracker();
  // Drops the process-wide tracker; the next getInstance creates a new one.
  static void releaseInstance();

  void addListener(MediaSessionEventListener* listener) { m_listeners.add(listener); }
  void removeListener(MediaSessionEventListener* listener) { m_listeners.remove(listener); }
  // Tells every listener, in order.
  void notifyEvent(const MediaSessionEvent& event);

  // MediaSessionTracker
  void onWindowOpened(const Uri& uri, int32_t kind) override;
  void onWindowClosed(const Uri& uri) override;
  void onCsCallStarted(const Uri& uri) override;
  void onCsCallStopped(const Uri& uri) override;
  // True while a circuit-switched call is known.
  bool isCsCallActive() override;

  // A dialog of a kind (the first kind recorded stays).
  void addSession(MediaDialog* dialog, int32_t kind);
  void removeSession(MediaDialog* dialog);
  // Forgets the dialog; a recorded one with a valid URI raises event 5.
  void endSession(MediaDialog* dialog, const Uri& uri);
  void notifyFileTransferFailed(const Uri& uri);
  void notifyMediaFailed(const Uri& uri);
  void notifyUserActive(const Uri& uri);
  void notifyUserInactive(const Uri& uri);
  bool isUserInSession(const Uri& uri);
  // The users in sessions of a kind, appended (kind 3: the active
  // circuit-switched calls).
  void getSessionUris(int32_t kind, SAL::Array<Uri>& uris);
  // Hangs up the sessions of the kind with 503 ("Forced disconnect due to
  // change in coverage"); the number hung up.
  int32_t disconnectSessions(int32_t kind);

  // Circuit-switched calls by identifier.
  void deactivateCsCall(const Uri& uri);
  void setCsCallId(const aString& id);
  void activateCsCall(const aString& id);
  void stopCsCall(const aString& id);

 private:
  struct Session {
    SAL::SmartPtr<MediaDialog> dialog;
    int32_t kind = 0;
  };
  struct CsCall {
    aString id;
    bool active = false;
  };
  void raise(int32_t kind, const Uri& uri);
  void collectUsers(int32_t kind, SAL::Array<Uri>& uris) SAL_REQUIRES(m_lock);

  SAL::Handlers<MediaSessionEventListener> m_listeners;
  SAL::Mutex m_lock;
  SAL::Map<MediaDialog*, Session> m_sessions SAL_GUARDED_BY(m_lock){17};
  UriAddressMap<int32_t> m_windows SAL_GUARDED_BY(m_lock){17};
  UriAddressMap<CsCall> m_csCalls SAL_GUARDED_BY(m_lock){17};
};

}  // namespace SIP
