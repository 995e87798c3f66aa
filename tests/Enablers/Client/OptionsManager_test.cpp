// The OPTIONS capability exchange: feature-parameter parsing and
// normalisation, the tags offered per contact, and two options managers
// asking each other through kamailio on loopback (kamailio routes by user
// and asserts the caller's identity).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "Enablers/Client/impl/CapabilityManagers.h"
#include "SAL/Utils/ConfigurationStore.h"
#include "SIP/Stack/SIPStack.h"
#include "SIP/Stack/TransactionManager.h"
#include "SIP/Codecs/H264SDP.h"
#include "tests/support/ExternalProgram.h"
#include "tests/support/SipOptions.h"
#include "tests/support/WaitUntil.h"

namespace {

using SAL::aString;
using RCS::OptionsManagerImpl;
namespace tags = RCS::tags;

SAL::Array<aString> tagList(std::initializer_list<const char*> texts) {
  SAL::Array<aString> out;
  for (const char* text : texts) out.add(aString(text));
  return out;
}

// Standard vectors compare by element and are printed by gtest on a mismatch, so the tests convert
// before comparing.
std::vector<std::string> toVector(const SAL::Array<aString>& list) {
  std::vector<std::string> out;
  for (const aString& item : list) out.emplace_back(item.c_str());
  return out;
}

// The store is shared by the whole process. Clearing it on both sides keeps a service scheme or
// folder set by one test from changing the tags offered in another.
class OptionsTags : public ::testing::Test {
 protected:
  void SetUp() override { SAL::ConfigurationStore::clear(); }
  void TearDown() override { SAL::ConfigurationStore::clear(); }
};

// Parsing and normalising are two steps: the parser splits the parameters and comma lists into
// single tags, then normalizeTag brings each one to the spelling of the tags constants. The
// expected lists are compared in order.
TEST_F(OptionsTags, ContactParametersSplitAndNormalise) {
  struct Case {
    const char* contact;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      // One IARI parameter with two URNs, then "video": three tags.
      {"<sip:+15550002@127.0.0.1:5060>;+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,"
       "urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.ft\";video",
       {tags::kIm, tags::kFt, "video"}},
      // Plain colons and no quotes become the quoted %3A form.
      {"<sip:b@h>;+g.3gpp.iari-ref=urn:urn-7:3gpp-application.ims.iari.rcse.im", {tags::kIm}},
      // An encoded comma splits too; lower-case %3a is upper-cased.
      {"<sip:b@h>;+g.3gpp.iari-ref=\"urn%3aurn-7%3a3gpp-application.ims.iari.rcse.im%2Curn%3Aurn-7%3A3gpp-"
       "application.ims.iari.rcse.ft\"",
       {tags::kIm, tags::kFt}},
      // No parameters, no tags; a semicolon inside the brackets is no parameter.
      {"<sip:b@h;transport=tcp>", {}},
      {"sip:b@h", {}},
  };
  for (const Case& c : cases) {
    SAL::Array<aString> out;
    OptionsManagerImpl::parseContactParameters(aString(c.contact), out);
    for (aString& tag : out) tag = OptionsManagerImpl::normalizeTag(tag);
    EXPECT_EQ(toVector(out), c.tags) << c.contact;
  }
  SAL::SmartPtr<OptionsManagerImpl> manager;
  // A manager without a stack is enough here, since translating tags to bits sends nothing.
  manager.attach(new OptionsManagerImpl(nullptr));
  // The comparison is exact: the chat tag alone must set the chat bit and no other.
  EXPECT_EQ(manager->capsFromTags(tagList({tags::kIm})), uint32_t(RCS::CAP_CHAT_SESSION));
}

// A peer may write a feature parameter's name in any letter case and put
// white space around its "=" (SIP parameter names are case-insensitive, and
// EQUAL allows white space on both sides): the tags and the capability bits
// are the same as for the usual spelling. The values keep their case.
TEST_F(OptionsTags, ContactParametersInOtherSpellings) {
  struct Case {
    const char* contact;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"<sip:b@h>;+g.3gpp.iari-ref = \"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im\"", {tags::kIm}},
      {"<sip:b@h>;+g.3gpp.iari-ref=\t\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,"
       "urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.ft\" ; video",
       {tags::kIm, tags::kFt, "video"}},
      {"<sip:b@h>;+g.3gpp.icsi-ref =urn:urn-7:3gpp-service.ims.icsi.mmtel", {tags::kMmtel}},
      {"<sip:b@h>;+G.3GPP.IARI-REF=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im\";VIDEO",
       {tags::kIm, "video"}},
      {"<sip:b@h>;+G.3gpp.Icsi-Ref = \"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel,"
       "urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.msg\"",
       {tags::kMmtel, tags::kCpmMsg}},
  };
  SAL::SmartPtr<OptionsManagerImpl> manager;
  manager.attach(new OptionsManagerImpl(nullptr));
  for (const Case& c : cases) {
    SAL::Array<aString> out;
    OptionsManagerImpl::parseContactParameters(aString(c.contact), out);
    for (aString& tag : out) tag = OptionsManagerImpl::normalizeTag(tag);
    EXPECT_EQ(toVector(out), c.tags) << c.contact;
    // The reference list is built from the constants, so a spelling that parsed into a slightly
    // different tag would also show up as different capability bits.
    SAL::Array<aString> expected;
    for (const std::string& tag : c.tags) expected.add(aString(tag.c_str()));
    EXPECT_EQ(manager->capsFromTags(out), manager->capsFromTags(expected)) << c.contact;
  }
  // The same in an Accept-Contact value.
  SAL::Array<aString> out;
  OptionsManagerImpl::parseFeatureParameters(
      aString("*;+G.3GPP.ICSI-REF = \"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\""), out);
  for (aString& tag : out) tag = OptionsManagerImpl::normalizeTag(tag);
  EXPECT_EQ(toVector(out), (std::vector<std::string>{tags::kMmtel}));
}

TEST_F(OptionsTags, AcceptContactSkipsTheStarAndKeepsOtherTags) {
  SAL::Array<aString> out;
  // A comma list becomes one tag per value, with the name repeated and each value quoted again. A
  // parameter without a value stays a bare name, and the blanks and the tab around the semicolons
  // are dropped.
  OptionsManagerImpl::parseFeatureParameters(aString("*; +g.3gpp.cs-voice ;\t+g.3gpp.icsi-ref=\"a,b\""), out);
  EXPECT_EQ(toVector(out), (std::vector<std::string>{"+g.3gpp.cs-voice", "+g.3gpp.icsi-ref=\"a\"",
                                                    "+g.3gpp.icsi-ref=\"b\""}));
  // Normalisation leaves quoted values and texts with two "=" alone.
  EXPECT_STREQ(OptionsManagerImpl::normalizeTag(aString("a=\"x:y\"")).c_str(), "a=\"x%3Ay\"");
  // With two "=" signs there is no clear split into name and value, so the text comes back as it
  // was.
  EXPECT_STREQ(OptionsManagerImpl::normalizeTag(aString("a=b=c")).c_str(), "a=b=c");
  // Stray quotes are removed before the value is quoted once, so b followed by two quotes ends up
  // as a single quoted b.
  EXPECT_STREQ(OptionsManagerImpl::normalizeTag(aString("a=b\"\"")).c_str(), "a=\"b\"");
}

TEST_F(OptionsTags, OfferedTagsPerContact) {
  SAL::SmartPtr<OptionsManagerImpl> manager;
  manager.attach(new OptionsManagerImpl(nullptr));
  const SIP::SipUri peer("sip:+15550002@rcs.test");
  SAL::Array<aString> offered;
  // Starts as true so that the check below proves the call wrote false, instead of passing on a
  // leftover value.
  bool sdp = true;
  manager->applyIndividual(peer, offered, sdp);
  EXPECT_FALSE(sdp);
  // Ten tags, and their order is part of the check. They are what a manager offers with an empty
  // store and no record for the contact; the size check further down counts from this list.
  std::vector<std::string> expected{tags::kIm,       tags::kFt,    tags::kMmtel,    "video",         tags::kVsExt,
                                    tags::kBeVoiceVideo, tags::kGeoPush, tags::kFtThumb, tags::kGeoPullFt,
                                    tags::kFtHttp};
  EXPECT_EQ(toVector(offered), expected);

  // Image share for this contact only; a tag the device does not offer is ignored.
  SAL::Array<aString> include = tagList({tags::kGsmaIs, tags::kGsmaVs});
  manager->setIndividualCaps(peer, &include, nullptr);
  // The host differs from the one the record was stored under, yet the record applies: a contact
  // is matched by its user part. Image share is also what switches the SDP on.
  manager->applyIndividual(SIP::SipUri("sip:+15550002@other.test"), offered, sdp);
  EXPECT_TRUE(sdp);
  EXPECT_EQ(toVector(offered).back(), tags::kGsmaIs);
  // Another number has no record, so the SDP flag must go back to false although the previous call
  // left it true.
  manager->applyIndividual(SIP::SipUri("sip:+15550003@rcs.test"), offered, sdp);
  EXPECT_FALSE(sdp);

  // Exclusions apply; nothing to include or exclude removes the record.
  SAL::Array<aString> exclude = tagList({tags::kFt});
  // Passing no include list drops the earlier one. With image share gone and file transfer
  // excluded, 10 - 1 = 9 tags remain. The count also shows that applyIndividual replaces the
  // contents of the array it is given, which has been used for several calls by now.
  manager->setIndividualCaps(peer, nullptr, &exclude);
  manager->applyIndividual(peer, offered, sdp);
  EXPECT_EQ(toVector(offered).size(), expected.size() - 1);
  SAL::Array<aString> none;
  manager->setIndividualCaps(peer, &none, &none);
  // False means that there is no record for the contact, which is the state two empty lists have
  // to lead to.
  EXPECT_FALSE(manager->getIndividualCaps(peer, nullptr, nullptr));
}

TEST_F(OptionsTags, VoLte20SchemeOffersNothing) {
  // The scheme is the one difference from the test above, where the same kind of contact gets ten
  // tags.
  SAL::ConfigurationStore::setString("ServiceScheme", "VoLTE2012");
  SAL::SmartPtr<OptionsManagerImpl> manager;
  manager.attach(new OptionsManagerImpl(nullptr));
  SAL::Array<aString> offered;
  bool sdp = false;
  manager->applyIndividual(SIP::SipUri("sip:+15550002@rcs.test"), offered, sdp);
  EXPECT_EQ(offered.size(), 0);
}

TEST_F(OptionsTags, LowDiskLeavesOutFileTransferAndImageShare) {
  // A folder whose volume cannot be asked counts as full.
  SAL::ConfigurationStore::setString("Client.IncomingFilesFolder", "/nonexistent-folder/incoming");
  SAL::SmartPtr<OptionsManagerImpl> manager;
  manager.attach(new OptionsManagerImpl(nullptr));
  // Image share is not offered unless it is included for a contact. Without this record its
  // absence below would prove nothing about the disk.
  SAL::Array<aString> include = tagList({tags::kGsmaIs});
  const SIP::SipUri peer("sip:+15550002@rcs.test");
  manager->setIndividualCaps(peer, &include, nullptr);
  SAL::Array<aString> offered;
  bool sdp = true;
  manager->applyIndividual(peer, offered, sdp);
  for (const char* gone : {tags::kFt, tags::kFtThumb, tags::kGsmaIs})
    EXPECT_EQ(offered.find(aString(gone)), -1) << gone;
  // The flag entered the call as true. Since image share is left out, the SDP that goes with it
  // must be left out as well.
  EXPECT_FALSE(sdp);
}

// ---------------------------------------------------------------- two managers through kamailio

struct Discovery {
  std::string uri;
  std::vector<std::string> tags;
  int code = 0;  // 0: onServiceDiscovery
};

// Puts discoveries and failures into one list in order of arrival, so a test can follow several
// queries by index. Callbacks may come on the stack's thread, hence the lock.
class RecordingListener : public RCS::OptionsListener {
 public:
  void onServiceDiscovery(const SIP::Uri& contact, const SAL::Array<aString>& tags, int64_t) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({contact.getAddress(true).c_str(), toVector(tags), 0});
  }
  // A failure is stored with an empty tag list and its result as the code. It stays
  // distinguishable from a discovery as long as the result is not 0.
  void onServiceDiscoveryFailed(const SIP::Uri& contact, int32_t result, int64_t) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({contact.getAddress(true).c_str(), {}, result});
  }
  // Returns a copy made under the lock, so a test can go through it while further events are still
  // being added.
  std::vector<Discovery> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<Discovery> m_events;
};

// Every SIP message a stack sends or receives, as text.
class MessageLog : public SIP::SipMessageListener {
 public:
  // Keeps the text and not the message, so what is examined later is how it looked at this moment.
  // The text is produced before taking the lock, which keeps the time under the lock short.
  void onSipMessage(const SIP::MessagePtr& message, bool received) override {
    aString text;
    message->toString(text);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back({received, text.c_str()});
  }
  // The received (or sent) messages whose start line begins with the text.
  std::vector<std::string> find(bool received, const std::string& start) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    // The comparison covers just the beginning of the text, so a search for "OPTIONS " finds
    // requests and not answers, whose start line begins with SIP/2.0.
    for (const auto& [in, text] : m_messages)
      if (in == received && text.compare(0, start.size(), start) == 0) out.push_back(text);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<bool, std::string>> m_messages;
};

// The line break in front keeps Contact from matching inside Accept-Contact. Each new search
// starts two characters on, past the line break of the last match, so the same header is not
// counted twice.
int headerCount(const std::string& message, const std::string& name) {
  int count = 0;
  for (size_t at = message.find("\r\n" + name + ":"); at != std::string::npos;
       at = message.find("\r\n" + name + ":", at + 2))
    ++count;
  return count;
}

// Adds 3 to the name's length for the line break and the colon, then skips blanks, so it reads a
// header with or without a space after the colon. It gives the first match alone; where a header
// must be unique, headerCount checks that. A missing header gives an empty string.
std::string headerValue(const std::string& message, const std::string& name) {
  const size_t at = message.find("\r\n" + name + ":");
  if (at == std::string::npos) return std::string();
  size_t start = at + name.size() + 3;
  while (start < message.size() && message[start] == ' ') ++start;
  return message.substr(start, message.find("\r\n", start) - start);
}

// One user agent with everything that belongs to it. Members are destroyed in reverse order, so
// the stack's pointer is the last to be let go.
struct Party {
  SAL::SmartPtr<SIP::SIPStack> stack;
  SAL::SmartPtr<SIP::SIPStackIdentity> identity;
  SAL::SmartPtr<OptionsManagerImpl> options;
  SAL::SmartPtr<RecordingListener> listener;
  SAL::SmartPtr<MessageLog> log;
};

// Two complete user agents, A and B, in one process. Both use kamailio as their proxy, so a query
// from A travels over loopback to kamailio, from there to B's port, and the answer comes back the
// same way. The settings store is shared by both, so a setting made in a test applies to A and B
// alike. What each side learned is read from its listener, and what was on the wire from its
// message log.
class OptionsKamailio : public ::testing::Test {
 protected:
  // The order resolves a mutual dependency. The routing script needs the local ports of the two
  // stacks, so these start first; the stacks need kamailio's port for their proxy, so that is set
  // last.
  void SetUp() override {
    SAL::ConfigurationStore::clear();
    startParty(m_a, "sip:+15550001@rcs.test");
    startParty(m_b, "sip:+15550002@rcs.test");
    const std::string dir = m_kamailio.dir().path();
    // The first function writes the configuration for the port it is handed and returns the
    // command line. The second tells whether the server is up, by sending an OPTIONS; the script's
    // first rule answers such requests when they name no user.
    m_port = m_kamailio.startWithPort(
        [&](int port) {
          // The stream is a temporary that is closed at the end of this statement, so the file is
          // complete before the command is returned. The script answers +15550077 itself, relays
          // the numbers of A and B to their ports, and answers 404 for other users. Relayed
          // requests get a P-Asserted-Identity made from the From address, which is where B takes
          // the caller from.
          std::ofstream(dir + "/kamailio.cfg")
              << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\nauto_aliases=no\n"
              << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n"
              << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
              << "loadmodule \"kex.so\"\nloadmodule \"corex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\n"
              << "loadmodule \"pv.so\"\nloadmodule \"textops.so\"\n"
              << "request_route {\n"
              << "  if (is_method(\"OPTIONS\") && $rU == $null) { sl_send_reply(\"200\", \"OK\"); exit; }\n"
              // A peer that writes its feature parameters in upper case with
              // white space around "=".
              << "  if ($rU == \"+15550077\") {\n"
              << "    append_to_reply(\"Contact: <sip:+15550077@127.0.0.1>;+G.3GPP.IARI-REF = "
              << "\\\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.ft"
              << "\\\" ;VIDEO\\r\\n\");\n"
              << "    sl_send_reply(\"200\", \"OK\"); exit;\n  }\n"
              << "  if ($rU == \"+15550001\") $du = \"sip:127.0.0.1:" << m_a.stack->getLocalPort()
              << ";transport=udp\";\n"
              << "  else if ($rU == \"+15550002\") $du = \"sip:127.0.0.1:" << m_b.stack->getLocalPort()
              << ";transport=udp\";\n"
              << "  else { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
              << "  append_hf(\"P-Asserted-Identity: <$fu>\\r\\n\");\n"
              << "  t_relay();\n}\n";
          // Kamailio stays in the foreground and logs to stderr, so the test can stop it and show
          // its output. The runtime directory, process id file and working directory all point to
          // the test's own folder, which keeps parallel runs apart.
          return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", dir + "/kamailio.cfg", "-Y", dir, "-P",
                                          dir + "/kamailio.pid", "-w", dir, "-m", "64", "-M", "8"};
        },
        [](int port) { return testsupport::sipOptionsAnswered(port, false); }, testsupport::PORT_BOTH, 15000);
    ASSERT_NE(m_port, 0) << m_kamailio.describe();
    for (Party* party : {&m_a, &m_b}) {
      aString proxy;
      proxy.format("sip:127.0.0.1:%d;transport=udp", m_port);
      ASSERT_TRUE(party->stack->setProxy(SIP::SipUri(proxy)));
    }
  }

  // The managers stop before the stacks they use, and the message log is detached before its stack
  // quits. The null checks cover a SetUp that ended early, in which case a party may be only
  // partly filled.
  void TearDown() override {
    for (Party* party : {&m_a, &m_b}) {
      if (party->options) party->options->quit();
      if (party->stack) {
        party->stack->setSipMessageListener(nullptr);
        party->stack->quit();
      }
    }
    m_kamailio.stop();
    SAL::ConfigurationStore::clear();
  }

  void startParty(Party& party, const char* uri) {
    party.stack = SIP::SIPStackImpl::create(nullptr);
    ASSERT_TRUE(party.stack->initializeTransport(0, 5, 0, 0));
    // The port can be read only after the transport has been set up. Forcing loopback keeps the
    // addresses written into messages reachable by kamailio on the same machine.
    party.stack->forceLocalAddress(SAL::Host("127.0.0.1", party.stack->getLocalPort()));
    party.identity = party.stack->createIdentity(SIP::SipUri(uri));
    party.stack->setDefaultIdentityUri(SIP::SipUri(uri));
    // There is no registrar in this setup, so the registered state is set by hand.
    party.identity->setRegistered(true);
    party.options.attach(new OptionsManagerImpl(party.stack.get()));
    party.options->setIdentity(party.identity);
    party.listener.attach(new RecordingListener);
    // The handler and the message log go in as plain pointers; the party's own members hold on to
    // both objects for the length of the test.
    party.options->setHandler(party.listener.get());
    party.log.attach(new MessageLog);
    party.stack->setSipMessageListener(party.log.get());
  }

  // Prepares the two media descriptions that an answer with SDP is built from: H.264 video over
  // RTP and an MSRP message line for files. The format parameters come from the codec class, so
  // they follow its own notation. Neither a port nor an address is set here; the image share test
  // checks what the answer puts in their place.
  static void setAnswerMedia(OptionsManagerImpl& options) {
    SIP::SDPMediaDescription video;
    video.setMediaType("video");
    video.setTransport("RTP/AVP");
    SIP::H264SDP h264;
    h264.packetizationMode = 1;
    SIP::H264SDP::setLevel(h264, 101);
    aString fmtp;
    SIP::H264SDP::addToSdp(h264, fmtp);
    video.addFormat("H264/90000", -1, fmtp.c_str());
    options.setMediaA(video);
    SIP::SDPMediaDescription message;
    message.setMediaType("message");
    message.setTransport("TCP/MSRP");
    message.addAnyFormat();
    message.addAttribute("accept-types", "*");
    message.addAttribute("file-selector");
    options.setMediaB(message);
  }

  // The count is the total since the start, so a second query is awaited with 2. After 10 seconds
  // it records a failure and still returns what has arrived, which may be fewer entries than asked
  // for.
  std::vector<Discovery> waitEvents(Party& party, size_t count) {
    EXPECT_TRUE(testsupport::waitUntil([&] { return party.listener->events().size() >= count; }, 10000))
        << m_kamailio.describe();
    return party.listener->events();
  }

  testsupport::ExternalProgram m_kamailio;
  int m_port = 0;
  Party m_a, m_b;
};

// One query informs both sides: A learns B's tags from the answer, and B learns A's from the
// request. The rest of the test checks the messages themselves, on A's side and, where kamailio or
// the parser may have changed the form, on B's.
TEST_F(OptionsKamailio, QueryAnsweredWithTheOfferedTags) {
  ASSERT_TRUE(m_a.options->sendOptions(SIP::SipUri("sip:+15550002@rcs.test")));
  std::vector<Discovery> events = waitEvents(m_a, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(events[0].uri, "sip:+15550002@rcs.test");
  EXPECT_EQ(m_a.options->capsFromTags(tagList({tags::kIm})) & RCS::CAP_CHAT_SESSION, uint32_t(RCS::CAP_CHAT_SESSION));
  SAL::Array<aString> got;
  for (const std::string& tag : events[0].tags) got.add(aString(tag.c_str()));
  // Comparing with the whole mask requires both of its bits; a plain test for non-zero would be
  // content with one.
  EXPECT_EQ(m_a.options->capsFromTags(got) & 0x60u, 0x60u);

  // B heard A's tags from the request, under A's asserted identity.
  std::vector<Discovery> heard = waitEvents(m_b, 1);
  EXPECT_EQ(heard[0].uri, "sip:+15550001@rcs.test");
  EXPECT_EQ(heard[0].code, 0);

  // Taken from A's own log, so this is the request before kamailio added anything to it. Exactly
  // one is expected for one call.
  const std::vector<std::string> sent = m_a.log->find(false, "OPTIONS ");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(headerValue(sent[0], "Accept"), "application/sdp");
  // rfind with position 0 looks at the start of the text alone, so this asks whether the value
  // begins with the star.
  EXPECT_EQ(headerValue(sent[0], "Accept-Contact").rfind("*;", 0), 0u) << sent[0];
  EXPECT_NE(headerValue(sent[0], "Accept-Contact").find(
                "+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,"),
            std::string::npos);
  // The blank line that ends the headers must also be the end of the message.
  EXPECT_EQ(sent[0].find("\r\n\r\n") + 4, sent[0].size()) << "no body";

  const std::vector<std::string> answers = m_a.log->find(true, "SIP/2.0 200");
  ASSERT_EQ(answers.size(), 1u);
  const std::string& answer = answers[0];
  // The tags have to be parameters of the one Contact header, not of a second one beside it.
  EXPECT_EQ(headerCount(answer, "Contact"), 1);
  const std::string contact = headerValue(answer, "Contact");
  EXPECT_NE(contact.find(";+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,urn%3Aurn-7%3A3gpp-"
                         "application.ims.iari.rcse.ft,"),
            std::string::npos)
      << contact;
  // As B wrote it (a received comma list is written back joined without spaces).
  const std::vector<std::string> written = m_b.log->find(false, "SIP/2.0 200");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(headerValue(written[0], "Allow"),
            "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO");
  // B has no image share record for A in this test, so its answer must come without an SDP body.
  EXPECT_EQ(answer.find("Content-Type"), std::string::npos);
}

// An answer whose Contact spells the feature parameters in upper case with
// white space around "=" is the same answer: chat, file transfer and video.
TEST_F(OptionsKamailio, AnswerInAnotherSpellingGivesTheSameTags) {
  // Kamailio answers this number itself with a fixed Contact, so B is not involved and the reply's
  // spelling is fully controlled by the script.
  ASSERT_TRUE(m_a.options->sendOptions(SIP::SipUri("sip:+15550077@rcs.test")));
  std::vector<Discovery> events = waitEvents(m_a, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(events[0].tags, (std::vector<std::string>{tags::kIm, tags::kFt, "video"}));
  SAL::Array<aString> got;
  for (const std::string& tag : events[0].tags) got.add(aString(tag.c_str()));
  EXPECT_EQ(m_a.options->capsFromTags(got),
            uint32_t(RCS::CAP_CHAT_SESSION | RCS::CAP_FILE_TRANSFER | RCS::CAP_VOIP_VIDEO));
}

TEST_F(OptionsKamailio, ImageShareForOneContactAddsTheSdp) {
  setAnswerMedia(*m_b.options);
  SAL::Array<aString> include = tagList({tags::kGsmaIs});
  // The record is stored at B under A's number, because B, the side that answers, decides what to
  // offer to this caller.
  m_b.options->setIndividualCaps(SIP::SipUri("sip:+15550001@rcs.test"), &include, nullptr);
  ASSERT_TRUE(m_a.options->sendOptions(SIP::SipUri("sip:+15550002@rcs.test")));
  // The events are not needed; waiting for one makes sure that the answer is in A's log before it
  // is searched.
  waitEvents(m_a, 1);
  const std::vector<std::string> answers = m_a.log->find(true, "SIP/2.0 200");
  ASSERT_EQ(answers.size(), 1u);
  const std::string& answer = answers[0];
  EXPECT_EQ(headerValue(answer, "Content-Type"), "application/sdp");
  EXPECT_NE(answer.find("m=video "), std::string::npos) << answer;
  EXPECT_NE(answer.find("H264/90000"), std::string::npos);
  EXPECT_NE(answer.find("m=message 0 TCP/MSRP"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=accept-types:*"), std::string::npos);
  EXPECT_NE(answer.find("a=file-selector"), std::string::npos);
  EXPECT_NE(answer.find("c=IN IP4 192.0.2.1"), std::string::npos);
}

TEST_F(OptionsKamailio, FailuresGiveTheirCodes) {
  // kamailio answers 404 for an unknown user: no RCS user.
  ASSERT_TRUE(m_a.options->sendOptions(SIP::SipUri("sip:+15550009@rcs.test")));
  std::vector<Discovery> events = waitEvents(m_a, 1);
  // Code 3 stands for no RCS user. The 404 here and the 200 without a chat tag below lead to the
  // same code.
  EXPECT_EQ(events[0].code, 3);
  EXPECT_EQ(events[0].uri, "sip:+15550009@rcs.test");

  // A 200 without the chat tag counts as no RCS user unless chat is not required.
  SAL::Array<aString> onlyFt = tagList({tags::kFt});
  // Replaces B's whole tag list, so its next answer is a valid 200 that offers file transfer but
  // not chat.
  m_b.options->setOwnTags(onlyFt);
  ASSERT_TRUE(m_a.options->sendOptions(SIP::SipUri("sip:+15550002@rcs.test")));
  events = waitEvents(m_a, 2);
  EXPECT_EQ(events[1].code, 3);
  // Set while the managers are already running, and it must take effect with the next query. B
  // still answers with the same tags; just A's judgement of them changes, from code 3 to a
  // discovery.
  SAL::ConfigurationStore::setString("RCS.Options.RequireChat", "0");
  ASSERT_TRUE(m_a.options->sendOptions(SIP::SipUri("sip:+15550002@rcs.test")));
  events = waitEvents(m_a, 3);
  EXPECT_EQ(events[2].code, 0);
  EXPECT_EQ(events[2].tags, std::vector<std::string>{tags::kFt});
}

// A raw OPTIONS straight to a stack; its answer.
std::string rawOptionsAnswer(int port, const std::string& extraHeaders, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without a limit a stack that does not answer would block the test for good. After five seconds
  // recv fails and the function returns an empty string.
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string status;
  // Connecting a UDP socket sends nothing. It fixes the destination and gives the socket its local
  // port, which getsockname reads next for the Via header, so that the answer finds its way back.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // Branch and Call-ID get random parts so that a second request is not taken for a repetition
    // of an earlier one and answered from its transaction. The extra headers are inserted as they
    // are, so each must end with its own line break.
    const std::string text = "OPTIONS sip:+15550002@rcs.test SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                             std::to_string(ntohs(local.sin_port)) +
                             ";branch=z9hG4bK-raw" + std::to_string(rand()) +
                             "\r\nFrom: <sip:+15550001@rcs.test>;tag=1\r\nTo: <sip:+15550002@rcs.test>\r\n"
                             "Call-ID: raw-" + std::to_string(rand()) +
                             "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n" + extraHeaders +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    char buffer[4096];
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size())) {
      // One read takes one datagram, so this is the first answer to arrive. Size and count come
      // from recv, so the buffer needs no terminator.
      const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
      if (n > 0) status = std::string(buffer, size_t(n));
    }
  }
  close(fd);
  return status;
}

// The status line of the answer to a raw OPTIONS.
std::string rawOptions(int port, const std::string& extraHeaders, const std::string& body) {
  // For an empty answer find() gives npos and the result is empty too, so a missing reply shows up
  // as a failed comparison in the test.
  const std::string answer = rawOptionsAnswer(port, extraHeaders, body);
  return answer.substr(0, answer.find("\r\n"));
}

// These requests go straight to B's port, not through kamailio, so no asserted identity is added
// and the headers are exactly those given here.
TEST_F(OptionsKamailio, RequestsWeCannotAnswer) {
  const int port = m_b.stack->getLocalPort();
  // The first 11 characters are the version, a space and the three-digit status; the reason phrase
  // is left open.
  EXPECT_EQ(rawOptions(port, "Content-Type: text/plain\r\n", "hello").substr(0, 11), "SIP/2.0 415");
  // The answer has already arrived at this point. A refused request must not be reported to the
  // listener as a contact's capabilities.
  EXPECT_TRUE(m_b.listener->events().empty());
  // The refusal names the body type that is taken (RFC 3261 8.2.3).
  const std::string refused = rawOptionsAnswer(port, "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(refused.substr(0, 11), "SIP/2.0 415") << refused;
  EXPECT_EQ(headerValue(refused, "Accept"), "application/sdp") << refused;
  EXPECT_TRUE(m_b.listener->events().empty());

  // Neither Accept-Contact nor Contact: 200 without tags, contact unreachable.
  EXPECT_EQ(rawOptions(port, "", "").substr(0, 11), "SIP/2.0 200");
  std::vector<Discovery> events = waitEvents(m_b, 1);
  // This is the first entry in the list because the two refused requests before it left none.
  EXPECT_EQ(events[0].code, 2);

  // Before the identity is set: 480, not left unanswered.
  m_b.options->setIdentity(SAL::SmartPtr<SIP::SIPStackIdentity>());
  // A Contact is included this time, so its absence cannot be the cause of the refusal.
  EXPECT_EQ(rawOptions(port, "Contact: <sip:+15550001@127.0.0.1>\r\n", "").substr(0, 11), "SIP/2.0 480");
}

}  // namespace

namespace {

// The contact's record changes on another thread while OPTIONS from that
// contact are answered on the socket queue's thread.
TEST_F(OptionsKamailio, IndividualCapsChangeWhileAnswering) {
  // With the media set, answers composed while the image share record exists can carry the SDP, so
  // that path runs against the changes as well.
  setAnswerMedia(*m_b.options);
  std::atomic<bool> done{false};
  // Runs without pause until done is set. Odd rounds store a record for A, even rounds remove it.
  // Reading B's own tags and writing them back leaves the offer as it was but exercises that list
  // from a second thread too.
  std::thread changer([&] {
    const SIP::SipUri alice("sip:+15550001@rcs.test");
    SAL::Array<aString> include = tagList({tags::kGsmaIs, tags::kCsVoice});
    SAL::Array<aString> exclude = tagList({tags::kFt});
    for (int i = 0; !done.load(); ++i) {
      if (i % 2)
        m_b.options->setIndividualCaps(alice, &include, &exclude);
      else
        m_b.options->setIndividualCaps(alice, nullptr, nullptr);
      SAL::Array<aString> own;
      m_b.options->getOwnTags(own);
      m_b.options->setOwnTags(own);
    }
  });
  const size_t rounds = 8;
  for (size_t i = 0; i < rounds; ++i) {
    ASSERT_TRUE(m_a.options->sendOptions(SIP::SipUri("sip:+15550002@rcs.test")));
    // Waits for the result of each round before the next query, so there is one request under way
    // at a time while the changes go on beside it.
    waitEvents(m_a, i + 1);
  }
  // The thread works on local variables of this test by reference and on B's manager, so it has to
  // end before the function returns and TearDown stops the manager.
  done.store(true);
  changer.join();
  // Whether a query met the record or not, it must succeed: the record adds image share and voice
  // and takes away file transfer, but the chat tag is always offered.
  for (const Discovery& event : m_a.listener->events()) EXPECT_EQ(event.code, 0);
}

}  // namespace
