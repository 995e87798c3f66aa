// Which participant events a sequence of conference-info documents gives:
// each case is a fresh chat created with B and C (both invited by this
// device), then documents merged as the media dialog merges them, with the
// events expected after each one.
#include "tests/Enablers/RCS/GroupChatFixture.h"

namespace {

using namespace grouptest;
using SAL::aString;

const std::string A = "sip:+15550001@rcs.test";
const std::string B = "sip:+15550002@rcs.test";
const std::string C = "sip:+15550003@rcs.test";
const std::string D = "sip:+15550004@rcs.test";

struct Step {
  const char* state;
  std::vector<std::string> users;
  std::vector<std::string> events;  // "change <uri> <change> <data>" or "list [...]"
  std::vector<std::string> add = {};  // participants added before the document
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

class GroupChatParticipantTable : public GroupChatFixture {};

TEST_F(GroupChatParticipantTable, EventsPerDocument) {
  const Case cases[] = {
      {"first full: invited connected joins, pending changes, own entry left out",
       {{"full",
         {user(A, "connected", "", "", true), user(B, "connected"), user(C, "pending")},
         {"change " + B + " 0 0", "change " + C + " 2 1", "list [" + B + "=2," + C + "=1]"}},
        {"partial", {user(C, "connected")}, {"change " + C + " 0 0"}},
        {"partial", {user(B, "disconnected", "failed", "SIP;cause=603;text=\"Decline\"")}, {"change " + B + " 1 0"}}}},
      {"missing from the first full becomes departed; from a later full disconnected",
       {{"full", {user(B, "connected")}, {"change " + B + " 0 0", "change " + C + " 2 3", "list [" + B + "=2]"}},
        {"full", {user(D, "connected")}, {"change " + D + " 0 0", "change " + B + " 2 0"}},
        {"full", {user(D, "connected")}, {}}}},
      {"partial never marks the absent; an unknown user joins at once",
       {{"partial", {user(D, "pending")}, {"change " + D + " 0 0"}},
        {"partial", {user(B, "disconnected", "failed", "SIP;cause=486")}, {}}}},
      {"a known participant not invited here changes connectivity when it connects",
       {{"partial", {user(D, "pending")}, {"change " + D + " 0 0"}},
        {"partial", {user(D, "connected")}, {"change " + D + " 2 2"}}}},
      {"own entry without the yourown mark, as a tel URI, left out",
       {{"full",
         {user("tel:+15550001", "connected"), user(B, "connected"), user(C, "pending")},
         {"change " + B + " 0 0", "change " + C + " 2 1", "list [" + B + "=2," + C + "=1]"}},
        {"partial", {user("tel:+15550001", "disconnected", "booted")}, {}}}},
      {"departed and unchanged is removed silently; departed and unknown is not added",
       {{"partial", {user(B, "disconnected", "departed")}, {"change " + B + " 1 0"}},
        {"partial", {user(B, "disconnected", "departed")}, {}, {B}},
        {"partial", {user(D, "disconnected", "departed")}, {}}}},
  };
  startA(false);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SAL::Array<SIP::Uri> invitees;
    invitees.add(bUri);
    invitees.add(cUri);
    SAL::Map<aString, aString> options;
    options.setAt(aString("ContributionId"), aString(("case" + std::to_string(index++)).c_str()));
    aString cid;
    m_enabler->createGroupChat(invitees, cid, &options);
    SAL::SmartPtr<RCS::MyGroupChat> group = chat(str(cid));
    ASSERT_TRUE(group);
    SIP::ConferenceInfoNotifyImpl merged;
    for (const Step& step : c.steps) {
      if (!step.add.empty()) {
        SAL::Array<SIP::Uri> more;
        for (const auto& u : step.add) more.add(SIP::SipUri(u.c_str()));
        group->addParticipants(more);
      }
      m_listener->clear();
      const SIP::ConferenceInfoNotifyImpl previous(merged);
      ASSERT_TRUE(merged.parseBody(aString(conferenceInfo(step.state, step.users).c_str())));
      SAL::Array<SIP::Uri> changed;
      merged.getChangedUsers(previous.getConferenceInfo(), changed);
      group->appendParticipants(merged.getConferenceInfo(), m_identity.get(), true, changed);
      std::vector<std::string> expected;
      for (const auto& e : step.events) {
        const size_t space = e.find(' ');
        expected.push_back(e.substr(0, space) + " " + str(cid) + e.substr(space));
      }
      std::vector<std::string> got;
      for (const auto& e : m_listener->events())
        if (e.rfind("change ", 0) == 0 || e.rfind("list ", 0) == 0) got.push_back(e);
      EXPECT_EQ(expected, got) << step.state;
    }
    // The own identity never becomes a participant.
    for (const RCS::GroupParticipant& p : group->getParticipants()) EXPECT_NE(A, addr(p.uri));
  }
}

TEST_F(GroupChatParticipantTable, EndpointStates) {
  struct Row {
    const char* status;
    const char* method;
    const char* reason;
    int32_t state;
  } rows[] = {
      {"connected", "", "", RCS::CHAT_CONNECTED},
      {"pending", "", "", RCS::CHAT_JOINING},
      {"disconnected", "departed", "", RCS::CHAT_DEPARTED},
      {"disconnected", "failed", "SIP;cause=603", RCS::CHAT_DEPARTED},
      {"disconnected", "failed", "declined 603 by user", RCS::CHAT_DEPARTED},
      {"disconnected", "failed", "SIP;cause=486", RCS::CHAT_DISCONNECTED},
      {"disconnected", "booted", "", RCS::CHAT_DISCONNECTED},
      {"alerting", "", "", RCS::CHAT_DISCONNECTED},
  };
  for (const Row& r : rows) {
    SIP::ConferenceInfoNotifyImpl info;
    ASSERT_TRUE(info.parseBody(aString(conferenceInfo("full", {user(B, r.status, r.method, r.reason)}).c_str())));
    ASSERT_EQ(1, info.getConferenceInfo().getUserCount());
    EXPECT_EQ(r.state, RCS::MyGroupChat::participantState(*info.getConferenceInfo().getUser(0)))
        << r.status << " " << r.method << " " << r.reason;
  }
}

}  // namespace
