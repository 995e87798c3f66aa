#pragma once
// SIP::MediaSessionTrackerImpl: the process-wide record of running media
// sessions that the client consults and listens to. This is the part the
// client needs: the circuit-switched-call test, the remote URIs of the
// sessions of a kind, the forced disconnection of a kind, and the session
// events. The media sessions report into it as they start and end.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/HandlerList.h"
#include "SAL/Containers/RefCounter.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/OS/Mutex.h"
#include "SIP/Types/Uri.h"

namespace SIP {

// Session kinds.
enum MediaSessionKind : int32_t {
  MEDIA_SESSION_FILE_TRANSFER = 0,
  MEDIA_SESSION_DISCONNECT_KIND_1 = 1,
  MEDIA_SESSION_DISCONNECT_KIND_2 = 2,
  MEDIA_SESSION_SHARE = 3,
};

// Event kinds.
enum MediaSessionEventKind : int32_t {
  MEDIA_EVENT_FT_FAILED = 1,
  MEDIA_EVENT_CALL_FAILED = 2,
  MEDIA_EVENT_CALL_FAILED_2 = 5,
  MEDIA_EVENT_REMOTE_ONLINE = 6,
  MEDIA_EVENT_REMOTE_OFFLINE = 7,
};

struct MediaSessionEvent {
  int32_t kind = 0;
  Uri remoteUri;
};

// Told of session events; called on the thread of the session that raised
// the event (socket-queue or media thread).
class MediaSessionEventListener : public virtual RefCounter {
 public:
  ~MediaSessionEventListener() override = default;
  virtual void onMediaSessionEvent(const MediaSessionEvent& event) = 0;
};

// Thread-safe: its lock guards the session list and the call count; the
// listeners have their own.
class MediaSessionTrackerImpl : public virtual RefCounter {
 public:
  // The process-wide tracker, created on first use.
  static SAL::SmartPtr<MediaSessionTrackerImpl> getInstance();
  // Drops the process-wide tracker; the next getInstance creates a new one.
  static void releaseInstance();

  void addListener(MediaSessionEventListener* listener) { m_listeners.add(listener); }
  void removeListener(MediaSessionEventListener* listener) { m_listeners.remove(listener); }
  // Tells every listener.
  void notifyEvent(const MediaSessionEvent& event);

  // Circuit-switched calls, counted by their start and stop notifications.
  void onCsCallStarted();
  void onCsCallStopped();
  bool isCsCallActive();

  // A session of a kind with its remote URI starts or ends.
  void addSession(int32_t kind, const Uri& remoteUri);
  void removeSession(int32_t kind, const Uri& remoteUri);
  // The remote URIs of the running sessions of a kind.
  void getSessionUris(int32_t kind, SAL::Array<Uri>& uris);
  // Ends the sessions of the kind ("Forced disconnect due to change in
  // coverage"); the number ended.
  int32_t disconnectSessions(int32_t kind);

 private:
  struct Session {
    SAL_RELOCATABLE(Session)
    int32_t kind = 0;
    Uri remoteUri;
  };
  SAL::Handlers<MediaSessionEventListener> m_listeners;
  SAL::Mutex m_lock;
  SAL::Array<Session> m_sessions SAL_GUARDED_BY(m_lock);
  int32_t m_csCalls SAL_GUARDED_BY(m_lock) = 0;
};

}  // namespace SIP
