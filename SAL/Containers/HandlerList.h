#pragma once
// Publishing events to listeners whose number and lifetime the publisher does
// not control.
//
// SAL::Handlers<T>: an ordered, thread-safe set of reference-counted handlers
// of one interface T. A manager embeds one, lets other objects register and
// unregister, and dispatches a call to every handler (notifyAll) or offers an
// event to the handlers one after another until one takes it (firstTaker).
// - Each registered handler is held by exactly one SAL::SmartPtr, so it stays
//   alive while registered; identity is the object pointer as registered, and
//   no handler is in the list twice.
// - The list is guarded by a recursive lock that is never held during a
//   callback: a dispatch calls the handlers of a snapshot taken under the
//   lock. A handler may therefore add or remove handlers (itself included)
//   from inside a callback: every handler of the snapshot is still called in
//   that dispatch (one removed meanwhile is kept alive by the snapshot), and
//   one added meanwhile is first called by the next dispatch.
// - Dispatch order is list order: handlers added with bFirst (newest first),
//   then those added at the tail (in registration order).
//
// SAL::HandlerHolder<T>: a slot for at most one handler, used as a base class
// (or a member) by every object that has exactly one listener. No lock: the
// owner serialises setHandler, removeHandler and calls.
#include <functional>
#include <type_traits>
#include <utility>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/List.h"
#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Assert.h"
#include "SAL/OS/Mutex.h"

namespace SAL {

template <class T>
class Handlers {
 public:
  using HandlerPtr = SmartPtr<T>;
  using HandlerList = List<HandlerPtr>;
  using Snapshot = Array<HandlerPtr>;

  Handlers() = default;
  ~Handlers() { removeAll(); }
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // Registers the handler at the tail (at the head when bFirst is true),
  // unless it is registered already (its place then does not change). A null
  // handler is reported and ignored.
  void add(T* handler, bool bFirst = false) {
    SAL_ASSERT(handler);
    if (!handler) return;
    HandlerPtr held(handler);  // referenced before the lock is taken
    MutexLock lock(m_lock);
    if (findLocked(handler)) return;
    if (bFirst) {
      m_list.addHead(held);
    } else {
      m_list.addTail(held);
    }
  }
  void add(const HandlerPtr& handler, bool bFirst = false) { add(handler.get(), bFirst); }

  // Unregisters the handler; no effect when it is not registered. The list's
  // reference is dropped under the lock, after the list is consistent again.
  void remove(T* handler) {
    if (!handler) return;
    MutexLock lock(m_lock);
    HandlerPtr dropped;  // destroyed before the lock is left
    for (auto pos = m_list.getHeadPosition(); pos;) {
      const auto current = pos;
      HandlerPtr& element = m_list.getNext(pos);
      if (element.get() == handler) {
        dropped.swap(element);
        m_list.removeAt(current);
        break;
      }
    }
  }
  void remove(const HandlerPtr& handler) { remove(handler.get()); }

  // Appends a counted copy of every handler to the array, in list order; the
  // array is not emptied first.
  void getHandlers(Snapshot& handlers) const {
    MutexLock lock(m_lock);
    for (auto pos = m_list.getHeadPosition(); pos;) handlers.add(m_list.getNext(pos));
  }

  // Unregisters every handler. The list is exchanged with an empty one under
  // the lock; the handlers are released after the lock is left, so their
  // destructors may call remove on this list.
  void removeAll() {
    HandlerList released;
    {
      MutexLock lock(m_lock);
      m_list.swap(released);
    }
  }

  int size() const {
    MutexLock lock(m_lock);
    return m_list.size();
  }
  bool isEmpty() const { return size() == 0; }
  bool contains(T* handler) const {
    MutexLock lock(m_lock);
    return findLocked(handler);
  }

  // Offers a call to each handler of a snapshot, in order: adapter(handler,
  // args...) answers true to go on, false to stop. The handler at which the
  // adapter stopped, else null. Arguments are passed as lvalues, so a handler
  // operation that takes one by value gets its own copy on every call.
  template <class Adapter, class... Args>
  HandlerPtr forEach(Adapter&& adapter, Args&&... args) const {
    Snapshot snapshot;
    getHandlers(snapshot);
    for (int i = 0; i < snapshot.size(); ++i) {
      if (!std::invoke(adapter, snapshot[i].get(), args...)) return snapshot[i];
    }
    return HandlerPtr();
  }

  // Notify-all: calls the operation on every handler; nothing is returned.
  template <class Op, class... Args>
  void notifyAll(Op&& op, Args&&... args) const {
    forEach(
        [&op](T* handler, auto&... a) {
          std::invoke(op, handler, a...);
          return true;
        },
        args...);
  }

  // First-taker: calls the operation on each handler until one answers true
  // (took the event); that handler, or null when none took it.
  template <class Op, class... Args>
  HandlerPtr firstTaker(Op&& op, Args&&... args) const {
    return forEach([&op](T* handler, auto&... a) { return !static_cast<bool>(std::invoke(op, handler, a...)); },
                   args...);
  }

  // For owners that walk the list themselves: they hold getLock() around the
  // walk (or, better, use getHandlers).
  Mutex& getLock() const SAL_RETURN_CAPABILITY(m_lock) { return m_lock; }
  const HandlerList& getList() const SAL_REQUIRES(m_lock) { return m_list; }

 private:
  bool findLocked(T* handler) const SAL_REQUIRES(m_lock) {
    for (auto pos = m_list.getHeadPosition(); pos;) {
      if (m_list.getNext(pos).get() == handler) return true;
    }
    return false;
  }

  mutable Mutex m_lock;
  HandlerList m_list SAL_GUARDED_BY(m_lock);
};

// A slot for at most one handler. The slot may be set on one thread while
// another reads it, so every access takes the slot's lock; a handler is
// released outside it.
template <class T>
class HandlerHolder {
 public:
  using HandlerPtr = SmartPtr<T>;

  HandlerHolder() = default;
  explicit HandlerHolder(T* handler) : m_handler(handler) {}
  virtual ~HandlerHolder() = default;

  // Replaces the handler (the new one gains its reference before the old one
  // loses its reference); null clears the slot.
  virtual void setHandler(T* pHandler) {
    HandlerPtr incoming(pHandler);
    {
      MutexLock lock(m_handlerLock);
      m_handler.swap(incoming);
    }
  }
  // A counted copy of the handler (null when the slot is empty).
  virtual HandlerPtr getHandler() const {
    MutexLock lock(m_handlerLock);
    return m_handler;
  }
  virtual bool hasHandler() const {
    MutexLock lock(m_handlerLock);
    return m_handler.get() != nullptr;
  }

  // Clears the slot; reports a held handler other than pHandler (and clears
  // it all the same). Silent on an empty slot.
  void removeHandler(T* pHandler) {
    HandlerPtr outgoing;
    {
      MutexLock lock(m_handlerLock);
      outgoing.swap(m_handler);
    }
    SAL_ASSERT_MSG(!outgoing || outgoing.get() == pHandler, "!m_handler || m_handler == pHandler");
  }
  // The older name of removeHandler.
  void remove(T* pHandler) { removeHandler(pHandler); }

 protected:
  mutable Mutex m_handlerLock;
  HandlerPtr m_handler;
};

}  // namespace SAL
