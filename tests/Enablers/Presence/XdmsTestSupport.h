/*
 * Turns the callbacks of the XDMS tasks and list changes into one ordered list of text lines, so
 * that a test can wait for a number of events and then compare them. The callbacks format their
 * arguments and hand the text to add(), and the test reads back through waitFor(), events() and
 * tree(). One mutex guards both the lines and the tree, so callbacks may come from another thread
 * than the waiting one. Lines are appended and not cleared, so counts run over the recorder's
 * whole life.
 */
#pragma once
// What the XDMS tests share: a recorder of every task result and list change.
#include <mutex>
#include <string>
#include <vector>

#include "Enablers/Presence/impl/GLMSClientImpl.h"
#include "PresenceTestSupport.h"
#include "support/WaitUntil.h"

namespace xdmtest {

using namespace SIP;
using presencetest::str;

// Every result of every task, as lines like "download ok" or
// "add failed sip:bob@example.com rcs".
class Recorder : public DownloadContactsListener,
                 public CreateListListener,
                 public AddContactListener,
                 public DeleteContactListener,
                 public DeleteListListener,
                 public XdmsListListener {
 public:
  void onDownloadContactsSucceeded(IdentityPtr, BuddyListEntryPtr tree) override {
    add("download ok");
    // add() locks this same non-recursive mutex, so the lock is taken only after add() has
    // returned.
    std::lock_guard<std::mutex> g(m_mutex);
    m_tree = tree;
  }
  void onDownloadContactsFailed(IdentityPtr, const char* text) override { add(std::string("download failed ") + text); }
  void onCreateListSucceeded(IdentityPtr, BuddyListEntryPtr list) override { add("create ok " + str(list->getName())); }
  void onCreateListFailed(IdentityPtr, BuddyListEntryPtr list) override { add("create failed " + str(list->getName())); }
  void onAddContactSucceeded(IdentityPtr, const Uri& uri, BuddyListEntryPtr list) override {
    add("add ok " + str(uri.getUriText()) + " " + str(list->getName()));
  }
  void onAddContactFailed(IdentityPtr, const Uri& uri, BuddyListEntryPtr list) override {
    add("add failed " + str(uri.getUriText()) + (list ? " " + str(list->getName()) : std::string()));
  }
  void onDeleteContactSucceeded(IdentityPtr, const Uri& uri, BuddyListEntryPtr list) override {
    add("delete ok " + str(uri.getUriText()) + " " + str(list->getName()));
  }
  void onDeleteContactFailed(IdentityPtr, const Uri& uri, BuddyListEntryPtr list) override {
    add("delete failed " + str(uri.getUriText()) + (list ? " " + str(list->getName()) : std::string()));
  }
  void onDeleteListSucceeded(IdentityPtr, BuddyListEntryPtr list) override { add("dellist ok " + str(list->getName())); }
  void onDeleteListFailed(IdentityPtr, BuddyListEntryPtr list) override { add("dellist failed " + str(list->getName())); }
  void onListChanged(IdentityPtr, const Uri& uri, BuddyListEntryPtr list) override {
    add("changed " + str(uri.getUriText()) + " " + str(list->getName()));
  }

  // Counts all lines so far, not new ones: after two events, waiting for one more is waitFor(3).
  bool waitFor(size_t n) {
    return testsupport::waitUntil([&] { return events().size() >= n; }, 15000);
  }
  // Returns a copy, so the caller can walk it without the lock while callbacks append.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events;
  }
  BuddyListEntryPtr tree() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_tree;
  }

 private:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_events.push_back(event);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_events;
  // Null until a download succeeds; a failed one leaves the earlier tree.
  BuddyListEntryPtr m_tree;
};

}  // namespace xdmtest
