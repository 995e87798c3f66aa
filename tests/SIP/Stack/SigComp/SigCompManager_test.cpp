// The SigComp manager: stream quoting, compartments and their state memory,
// and whole SIP messages compressed by one manager and decompressed by another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "SIP/Stack/SigComp/SigCompManager.h"
#include "tests/support/LogCapture.h"

using namespace SIP;

namespace {

std::string request(const char* method, const char* viaParams, const char* extra = "") {
  return std::string(method) + " sip:registrar.example.net SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bK776asdhds" + viaParams + "\r\n" +
         "Max-Forwards: 70\r\nFrom: <sip:alice@example.net>;tag=1928301774\r\nTo: <sip:alice@example.net>\r\n" +
         "Call-ID: a84b4c76e66710\r\nCSeq: 1 " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// A SigComp message carrying the text, made by a manager of its own.
std::vector<uint8_t> sigcomp(const std::string& text, bool stream = false) {
  SigCompManagerImpl sender;
  sender.createCompartment("sender");
  std::vector<uint8_t> out;
  sender.compressBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "sender", out, stream);
  return out;
}

UdvmStateOperation create(uint8_t tag, uint16_t priority) {
  UdvmStateOperation op;
  op.create = true;
  op.length = 8;
  op.address = 512;
  op.minimumAccessLength = 6;
  op.retentionPriority = priority;
  op.value.assign(8, tag);
  UdvmState::computeIdentifier(8, 512, 0, 6, op.value.data(), 8, op.identifier);
  return op;
}

}  // namespace

TEST(SigCompQuoting, RecordMarkingVectors) {
  const std::vector<uint8_t> input{0xF8, 0xFF, 0x01, 0x02, 0xFF, 0x03};
  std::vector<uint8_t> quoted;
  SigCompManagerImpl::quote(input.data(), input.size(), quoted);
  EXPECT_EQ(quoted, (std::vector<uint8_t>{0xF8, 0xFF, 0x03, 0x01, 0x02, 0xFF, 0x03, 0xFF, 0xFF}));
  std::vector<uint8_t> back;
  size_t consumed = 0;
  ASSERT_TRUE(SigCompManagerImpl::unquote(quoted.data(), quoted.size(), back, &consumed));
  EXPECT_EQ(back, input);
  EXPECT_EQ(consumed, quoted.size());

  // A count byte of 0x80 to 0xFE makes the record invalid.
  for (int count : {0x80, 0x81, 0xC0, 0xFE}) {
    const std::vector<uint8_t> bad{0xF8, 0xFF, uint8_t(count), 0x01, 0xFF, 0xFF};
    EXPECT_FALSE(SigCompManagerImpl::unquote(bad.data(), bad.size(), back)) << count;
    EXPECT_TRUE(back.empty());
  }
  // A literal run longer than the bytes present, or no delimiter, is no record.
  const std::vector<uint8_t> shortRun{0xF8, 0xFF, 0x05, 0x01};
  EXPECT_FALSE(SigCompManagerImpl::unquote(shortRun.data(), shortRun.size(), back));
  const std::vector<uint8_t> open{0xF8, 0x01};
  EXPECT_FALSE(SigCompManagerImpl::unquote(open.data(), open.size(), back));
}

TEST(SigCompQuoting, RoundTripsAnyBytes) {
  uint32_t seed = 7;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> input(size_t(round * 7 % 600));
    for (uint8_t& b : input) {
      seed = seed * 1103515245 + 12345;
      b = (seed >> 16) % 3 == 0 ? 0xFF : uint8_t(seed >> 8);
    }
    std::vector<uint8_t> quoted, back;
    SigCompManagerImpl::quote(input.data(), input.size(), quoted);
    ASSERT_TRUE(SigCompManagerImpl::unquote(quoted.data(), quoted.size(), back));
    ASSERT_EQ(back, input) << round;
  }
}

TEST(SigCompQuoting, StreamReaderSplitsArrivingBytes) {
  const std::string a = request("OPTIONS", ";comp=sigcomp;sigcomp-id=x"), b = request("INFO", "");
  std::vector<uint8_t> stream = sigcomp(a, true);
  const std::vector<uint8_t> second = sigcomp(b, true);
  stream.insert(stream.end(), second.begin(), second.end());
  SigCompStreamReader reader;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<uint8_t> message;
  // One byte at a time: a record is whole only once its delimiter arrived.
  for (uint8_t byte : stream) {
    reader.feed(&byte, 1);
    while (reader.next(message) == SigCompStreamReader::MESSAGE) messages.push_back(message);
  }
  ASSERT_EQ(messages.size(), 2u);
  SigCompManagerImpl receiver;
  for (size_t i = 0; i < 2; ++i) {
    UdvmResult result;
    ASSERT_EQ(receiver.decompress(messages[i].data(), messages[i].size(), false, result), 0);
    EXPECT_EQ(std::string(result.output.begin(), result.output.end()), i == 0 ? a : b);
  }
  const uint8_t broken[] = {0xF8, 0xFF, 0x90};
  reader.feed(broken, sizeof broken);
  EXPECT_EQ(reader.next(message), SigCompStreamReader::INVALID);
}

TEST(SigCompCompartments, SeventhStateEvictsTheLowestPriorityEarliest) {
  UdvmStateHandler states;
  SigCompCompartment compartment("c", false);
  const uint16_t priorities[] = {1, 0, 2, 0, 3, 4};
  for (int i = 0; i < 6; ++i) {
    UdvmResult result;
    result.operations.push_back(create(uint8_t(i), priorities[i]));
    compartment.applyResult(states, result);
  }
  EXPECT_EQ(compartment.stateCount(), 6u);
  EXPECT_EQ(states.count(), 7u);  // and the dictionary
  UdvmResult seventh;
  seventh.operations.push_back(create(6, 5));
  compartment.applyResult(states, seventh);
  ASSERT_EQ(compartment.stateCount(), 6u);
  std::vector<uint8_t> remaining;
  for (const UdvmStatePtr& state : compartment.states()) remaining.push_back(state->value[0]);
  // Kept in order of rising priority, arrival among equals: state 1 is gone.
  EXPECT_EQ(remaining, (std::vector<uint8_t>{3, 0, 2, 4, 5, 6}));
  const UdvmStateOperation gone = create(1, 0);
  EXPECT_EQ(states.findState(gone.identifier, 20), nullptr);
  compartment.releaseStates(states);
  EXPECT_EQ(states.count(), 1u);
}

// A state created again (a message that arrived twice) keeps its age: among
// states of one priority the one created first is still freed first; a new
// priority moves it among the states of that priority by its age.
TEST(SigCompCompartments, StateCreatedAgainKeepsItsAge) {
  const struct {
    const char* name;
    uint16_t priorityAgain;
    std::vector<uint8_t> remaining;  // after a seventh state of priority 0, freed last at the end
  } cases[] = {
      {"the same priority", 0, {1, 2, 3, 4, 5, 6}},
      {"a higher priority", 1, {2, 3, 4, 5, 6, 0}},
  };
  for (const auto& c : cases) {
    UdvmStateHandler states;
    SigCompCompartment compartment("c", false);
    for (int i = 0; i < 6; ++i) {
      UdvmResult result;
      result.operations.push_back(create(uint8_t(i), 0));
      compartment.applyResult(states, result);
    }
    UdvmResult again;
    again.operations.push_back(create(0, c.priorityAgain));
    compartment.applyResult(states, again);
    EXPECT_EQ(compartment.stateCount(), 6u) << c.name;
    UdvmResult seventh;
    seventh.operations.push_back(create(6, 0));
    compartment.applyResult(states, seventh);
    std::vector<uint8_t> remaining;
    for (const UdvmStatePtr& state : compartment.states()) remaining.push_back(state->value[0]);
    EXPECT_EQ(remaining, c.remaining) << c.name;
    compartment.releaseStates(states);
    EXPECT_EQ(states.count(), 1u) << c.name;
  }
}

TEST(SigCompCompartments, SharedStateLivesWhileAnyCompartmentHoldsIt) {
  UdvmStateHandler states;
  SigCompCompartment a("a", false), b("b", false);
  UdvmResult result;
  result.operations.push_back(create(9, 0));
  a.applyResult(states, result);
  b.applyResult(states, result);
  EXPECT_EQ(states.count(), 2u);
  a.releaseStates(states);
  EXPECT_NE(states.findState(result.operations[0].identifier, 6), nullptr);
  b.releaseStates(states);
  EXPECT_EQ(states.findState(result.operations[0].identifier, 6), nullptr);
}

TEST(SigCompCompartments, UuidParsing) {
  uint8_t uuid[16];
  SigCompCompartment::parseUuid("f81d4fae-7dec-11d0-a765-00a0c91e6bf6", uuid);
  EXPECT_EQ(uuid[0], 0xF8);
  EXPECT_EQ(uuid[15], 0xF6);
  SigCompCompartment::parseUuid("f81d4fae7dec11d0a76500a0c91e6bf6", uuid);
  EXPECT_EQ(uuid[1], 0x1D);
  for (const char* bad : {"urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6", "f81d", "f81d4fae7dec11d0a76500a0c91e6bf600"}) {
    SigCompCompartment::parseUuid(bad, uuid);
    EXPECT_EQ(std::vector<uint8_t>(uuid, uuid + 16), std::vector<uint8_t>(16, 0)) << bad;
  }
}

TEST(SigCompManager, MessageWithoutCompartmentLeavesUncompressed) {
  testsupport::LogCapture log("sigcomp.mgr");
  SigCompManagerImpl manager;
  const std::string text = request("MESSAGE", "");
  Message message(text.data(), int(text.size()));
  std::vector<uint8_t> out;
  const size_t n = manager.compressMessage(message, "unknown-id", out, false);
  EXPECT_EQ(n, out.size());
  EXPECT_NE(out[0], 0xF8);
  EXPECT_TRUE(log.contains("Cannot find compartment for UUID unknown-id"));
}

TEST(SigCompManager, MessagesBetweenTwoManagersOverMessageAndStreamTransports) {
  for (const char* idText : {"f81d4fae-7dec-11d0-a765-00a0c91e6bf6", "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6"})
  for (bool stream : {false, true}) {
    const aString id(idText);
    SigCompManagerImpl client, server(true);
    client.createCompartment(id);
    // The client's REGISTER creates the compartment at the proxy.
    for (int i = 0; i < 3; ++i) {
      const std::string text = request(i == 0 ? "REGISTER" : "MESSAGE", "", "Contact: <sip:alice@192.0.2.4>\r\n");
      Message message(text.data(), int(text.size()));
      std::vector<uint8_t> wire;
      client.compressMessage(message, id, wire, stream);
      EXPECT_EQ(wire[0] & 0xF8, 0xF8);
      if (stream) {
        EXPECT_EQ(wire[wire.size() - 1], 0xFF);
        EXPECT_EQ(wire[wire.size() - 2], 0xFF);
      }
      MessagePtr received;
      ASSERT_EQ(server.decompressMessage(wire.data(), wire.size(), received, stream), 0) << i;
      ASSERT_FALSE(received.isNull());
      Via via;
      ASSERT_TRUE(received->getTopVia(via));
      EXPECT_EQ(std::string(via.getParameter("comp").c_str()), "sigcomp");
      std::string viaId = via.getParameter("sigcomp-id").c_str();
      if (viaId.size() > 1 && viaId.front() == '"') viaId = viaId.substr(1, viaId.size() - 2);
      EXPECT_EQ(viaId, id.c_str());
      EXPECT_NE(std::string(received->getHeader("Contact").c_str()).find("sigcomp-id="), std::string::npos);
      EXPECT_NE(server.findCompartment(id), nullptr);
      // The proxy answers in the same compartment; the answer carries the
      // feedback that lets the client's next message skip the bytecode.
      const std::string answer = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bK776asdhds"
                                 ";comp=sigcomp;sigcomp-id=" + std::string(id.c_str()) +
                                 "\r\nCall-ID: a84b4c76e66710\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
      std::vector<uint8_t> reply;
      server.compressBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), id, reply, stream);
      SigCompDecoded decoded;
      ASSERT_EQ(client.decompressBytes(reply.data(), reply.size(), stream, decoded), 0);
      EXPECT_EQ(std::string(decoded.text.begin(), decoded.text.end()), answer);
      EXPECT_EQ(std::string(decoded.compartmentId.c_str()), id.c_str());
      if (i > 0) {
        EXPECT_EQ(wire[0] & 0x03, 1) << "partial identifier after the acknowledgement";
      }
    }
    server.removeCompartment(id);
    EXPECT_EQ(server.stateHandler().count(), 1u);
  }
}

TEST(SigCompManager, DecodedMessagesWithoutUsableCompartmentAreDropped) {
  testsupport::LogCapture log("sigcomp.mgr");
  SigCompManagerImpl client;  // not a proxy
  MessagePtr message;
  // A response without any identifier.
  std::vector<uint8_t> wire = sigcomp("SIP/2.0 200 OK\r\nCall-ID: x\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(client.decompressMessage(wire.data(), wire.size(), message, false), -1);
  EXPECT_TRUE(log.contains("Message decoded but could not find a SigComp compartment id"));
  // A request other than REGISTER with an unknown identifier.
  wire = sigcomp(request("MESSAGE", ";comp=sigcomp;sigcomp-id=abc"));
  EXPECT_EQ(client.decompressMessage(wire.data(), wire.size(), message, false), -1);
  EXPECT_TRUE(log.contains("SIP MESSAGE received with sigcomp-id=abc but cannot create compartment"));
  // A REGISTER creates compartments only at a proxy.
  wire = sigcomp(request("REGISTER", ";comp=sigcomp;sigcomp-id=abc"));
  EXPECT_EQ(client.decompressMessage(wire.data(), wire.size(), message, false), -1);
  EXPECT_EQ(client.compartmentCount(), 0u);
  // Text that is no SIP message.
  wire = sigcomp("not a SIP message");
  EXPECT_EQ(client.decompressMessage(wire.data(), wire.size(), message, false), -1);
  // The identifier may come from the request URI.
  client.createCompartment("ruri-id");
  std::string text = request("MESSAGE", "");
  text.replace(text.find("registrar.example.net"), 21, "registrar.example.net;sigcomp-id=ruri-id");
  wire = sigcomp(text);
  EXPECT_EQ(client.decompressMessage(wire.data(), wire.size(), message, false), 0);
}

TEST(SigCompManager, PeerCompartmentsAreCapped) {
  testsupport::LogCapture log("sigcomp.mgr");
  SigCompManagerImpl proxy(true);
  proxy.createCompartment("own");  // made by ourselves: not counted
  MessagePtr message;
  for (size_t i = 0; i < SigCompManagerImpl::MAX_PEER_COMPARTMENTS + 2; ++i) {
    const std::string params = ";comp=sigcomp;sigcomp-id=peer" + std::to_string(i);
    const std::vector<uint8_t> wire = sigcomp(request("REGISTER", params.c_str()));
    const int rc = proxy.decompressMessage(wire.data(), wire.size(), message, false);
    EXPECT_EQ(rc, i < SigCompManagerImpl::MAX_PEER_COMPARTMENTS ? 0 : -1) << i;
  }
  EXPECT_EQ(proxy.compartmentCount(), SigCompManagerImpl::MAX_PEER_COMPARTMENTS + 1);
  EXPECT_TRUE(log.contains("SIP REGISTER received with sigcomp-id=peer16 but cannot create compartment"));
  // Removing one makes room again.
  proxy.removeCompartment("peer0");
  proxy.removeCompartment("");
  proxy.removeCompartment("nobody");
  const std::vector<uint8_t> wire = sigcomp(request("REGISTER", ";comp=sigcomp;sigcomp-id=late"));
  EXPECT_EQ(proxy.decompressMessage(wire.data(), wire.size(), message, false), 0);
}

namespace {

// A response keeps the requester's top Via and the Contact exactly as they
// are; the decoded request names the compartment its answer goes back in.
TEST(SigCompManager, ResponsesKeepTheRequestersViaAndContact) {
  SigCompManagerImpl client, proxy(true);
  const aString id("urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
  client.createCompartment(id);
  const std::string text = request("REGISTER", "", "Contact: <sip:alice@192.0.2.4>\r\n");
  std::vector<uint8_t> wire;
  client.compressMessage(Message(text.data(), int(text.size())), id, wire, false);
  MessagePtr registerAtProxy;
  ASSERT_EQ(proxy.decompressMessage(wire.data(), wire.size(), registerAtProxy, false), 0);
  EXPECT_EQ(std::string(registerAtProxy->getCompartmentId().c_str()), id.c_str());

  const std::string viaText = registerAtProxy->getHeader("Via").c_str();
  const std::string answer = "SIP/2.0 200 OK\r\nVia: " + viaText +
                             "\r\nContact: <sip:alice@192.0.2.4>;expires=600\r\nCall-ID: a84b4c76e66710\r\n"
                             "CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
  std::vector<uint8_t> reply;
  proxy.compressMessage(Message(answer.data(), int(answer.size())), registerAtProxy->getCompartmentId(), reply, false);
  ASSERT_EQ(reply[0] & 0xF8, 0xF8);
  SigCompDecoded decoded;
  ASSERT_EQ(client.decompressBytes(reply.data(), reply.size(), false, decoded), 0);
  EXPECT_EQ(std::string(decoded.text.begin(), decoded.text.end()), answer);
  EXPECT_EQ(std::string(decoded.compartmentId.c_str()), id.c_str());
}

}  // namespace

namespace {

// One manager decodes messages again (retransmissions), between others and
// after a message that fails: each gives what a fresh manager gives, the
// saved state's identifier being the digest of its description and value.
TEST(SigCompManager, MessagesDecodedAgainGiveWhatAFreshManagerGives) {
  std::vector<std::vector<uint8_t>> wires;
  for (int i = 0; i < 6; ++i)
    wires.push_back(sigcomp(request("MESSAGE", ";comp=sigcomp", ("Subject: " + std::to_string(i) + "\r\n").c_str())));
  const std::vector<uint8_t> broken{0xF8, 0x00, 0x00};
  const int order[] = {0, 1, 0, -1, 0, 2, 3, 4, 5, 0, 1, 5, -1, 5};
  SigCompManagerImpl reused(true);
  for (size_t step = 0; step < sizeof order / sizeof order[0]; ++step) {
    const int which = order[step];
    UdvmResult got;
    if (which < 0) {
      EXPECT_NE(reused.decompress(broken.data(), broken.size(), false, got), 0);
      continue;
    }
    const std::vector<uint8_t>& wire = wires[size_t(which)];
    SigCompManagerImpl fresh(true);
    UdvmResult expected;
    ASSERT_EQ(fresh.decompress(wire.data(), wire.size(), false, expected), 0);
    ASSERT_EQ(reused.decompress(wire.data(), wire.size(), false, got), 0) << step;
    EXPECT_EQ(got.output, expected.output) << step;
    EXPECT_EQ(got.requestedFeedback, expected.requestedFeedback) << step;
    ASSERT_EQ(got.operations.size(), 1u) << step;
    ASSERT_EQ(expected.operations.size(), 1u) << step;
    const UdvmStateOperation& op = got.operations[0];
    EXPECT_EQ(op.value, expected.operations[0].value) << step;
    EXPECT_EQ(memcmp(op.identifier, expected.operations[0].identifier, 20), 0) << step;
    uint8_t identifier[20];
    UdvmState::computeIdentifier(op.length, op.address, op.instruction, op.minimumAccessLength, op.value.data(),
                                 op.value.size(), identifier);
    EXPECT_EQ(memcmp(op.identifier, identifier, 20), 0) << step;
    // The bytecode asks for the identifier's start as its feedback item.
    ASSERT_EQ(got.requestedFeedback.size(), 7u);
    EXPECT_EQ(memcmp(got.requestedFeedback.data() + 1, identifier, 6), 0) << step;
  }
}

}  // namespace

namespace {

// A decoded message's new state is stored as the decompressor described it
// (the value cut to what a small state memory holds, and then identified
// anew), whether the message is new to the compartment or decoded again.
TEST(SigCompManager, DecodedMessagesStoreTheStatesTheirBytecodeSaved) {
  const struct {
    const char* name;
    size_t stateMemory;
    int decodings;
  } cases[] = {
      {"the default state memory", SigCompCompartment::DEFAULT_STATE_MEMORY, 1},
      {"decoded again", SigCompCompartment::DEFAULT_STATE_MEMORY, 2},
      {"a state memory smaller than the state", 1024, 1},
      {"a smaller state memory, decoded again", 1024, 2},
  };
  const std::vector<uint8_t> wire = sigcomp(request("MESSAGE", ";comp=sigcomp;sigcomp-id=c"));
  UdvmResult reference;
  {
    SigCompManagerImpl fresh;
    ASSERT_EQ(fresh.decompress(wire.data(), wire.size(), false, reference), 0);
    ASSERT_EQ(reference.operations.size(), 1u);
  }
  const UdvmStateOperation& saved = reference.operations[0];
  for (const auto& c : cases) {
    SigCompManagerImpl manager(false, c.stateMemory);
    SigCompCompartmentPtr compartment = manager.createCompartment("c");
    for (int i = 0; i < c.decodings; ++i) {
      SigCompDecoded decoded;
      ASSERT_EQ(manager.decompressBytes(wire.data(), wire.size(), false, decoded), 0) << c.name;
      EXPECT_EQ(decoded.text, reference.output) << c.name;
    }
    const std::vector<UdvmStatePtr> states = compartment->states();
    ASSERT_EQ(states.size(), 1u) << c.name;
    const UdvmState& state = *states[0];
    const size_t kept = std::min<size_t>(saved.length, c.stateMemory - 64);
    EXPECT_EQ(state.length, kept) << c.name;
    EXPECT_EQ(state.value, std::vector<uint8_t>(saved.value.begin(), saved.value.begin() + long(kept))) << c.name;
    uint8_t identifier[20];
    UdvmState::computeIdentifier(state.length, saved.address, saved.instruction, saved.minimumAccessLength,
                                 state.value.data(), state.value.size(), identifier);
    EXPECT_EQ(memcmp(state.identifier, identifier, 20), 0) << c.name;
    if (kept == saved.length) EXPECT_EQ(memcmp(state.identifier, saved.identifier, 20), 0) << c.name;
    EXPECT_EQ(manager.stateHandler().findState(identifier, 20), states[0]) << c.name;
  }
}

}  // namespace

namespace {

// A client sends requests compressed in its compartment to a proxy, which
// decodes those that arrive and answers in the same compartment; the answers
// reach the client late, out of order or not at all. Every request that
// arrives decodes to the text sent, whichever state the client refers to: the
// proxy keeps the six newest states of the compartment, so a state the
// client saw acknowledged but that six newer messages have pushed out since
// is no longer referred to.
//   S  the next request is sent and arrives
//   L  the next request is sent and lost
//   A  the proxy answers (the answer waits in the network)
//   D  the oldest waiting answer reaches the client
//   d  the newest waiting answer reaches the client
//   Rn the proxy receives request n once more (the network duplicated it)
TEST(SigCompManager, RequestsDecodeWhateverTheAcknowledgementsDid) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"answers in time", "SADSADSADSADSADSADSADSAD"},
      {"a lost request", "SADLSADSADLLSAD"},
      {"the first answer after six more requests", "SASSSSSDSSSSSSSS"},
      {"the newest answer, then the oldest", "SASASASASASAdDSSSSSSS"},
      {"answers arriving in reverse", "SASASASASASAddddddSSSSSSSS"},
      {"an old answer after the proxy pushed its state out", "SASSSSSSSSDSSS"},
      {"answers late, a lost request between", "SASALSASADSSDSLSDSSS"},
      {"a burst from the proxy answered one by one", "SAAAAAAAAADSDSDSDSDSDSDSDSDS"},
      {"an old request duplicated", "SSSASSSR1DSSSS"},
      {"the acknowledged request duplicated", "SASSSSR0DSSSSSS"},
  };
  const aString id("f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
  const std::string answer = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bK776asdhds"
                             ";comp=sigcomp;sigcomp-id=" + std::string(id.c_str()) +
                             "\r\nCall-ID: a84b4c76e66710\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
  // Each case on its own: a failing step ends only its case.
  auto play = [&](const char* name, const char* script) {
    SigCompManagerImpl client, proxy(true);
    client.createCompartment(id);
    std::vector<std::vector<uint8_t>> waiting;  // answers in the network, oldest first
    std::vector<std::vector<uint8_t>> requests;  // as sent
    int sent = 0;
    for (const char* step = script; *step; ++step) {
      const std::string where = std::string(name) + ", step " + std::to_string(step - script);
      if (*step == 'R') {
        const size_t which = size_t(*++step - '0');
        ASSERT_LT(which, requests.size()) << where;
        SigCompDecoded decoded;
        EXPECT_EQ(proxy.decompressBytes(requests[which].data(), requests[which].size(), false, decoded), 0) << where;
      } else if (*step == 'S' || *step == 'L') {
        const std::string subject = "Subject: request " + std::to_string(sent) + "\r\n";
        const std::string text = request(sent == 0 ? "REGISTER" : "MESSAGE", "", subject.c_str());
        ++sent;
        std::vector<uint8_t> wire;
        client.compressMessage(Message(text.data(), int(text.size())), id, wire, false);
        ASSERT_EQ(wire[0] & 0xF8, 0xF8) << where;
        requests.push_back(wire);
        if (*step == 'L') continue;
        SigCompDecoded decoded;
        ASSERT_EQ(proxy.decompressBytes(wire.data(), wire.size(), false, decoded), 0) << where;
        const std::string got(decoded.text.begin(), decoded.text.end());
        EXPECT_NE(got.find(subject), std::string::npos) << where;
      } else if (*step == 'A') {
        std::vector<uint8_t> reply;
        proxy.compressBytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), id, reply, false);
        waiting.push_back(reply);
      } else {
        ASSERT_FALSE(waiting.empty()) << where;
        const auto which = *step == 'D' ? waiting.begin() : waiting.end() - 1;
        SigCompDecoded decoded;
        ASSERT_EQ(client.decompressBytes(which->data(), which->size(), false, decoded), 0) << where;
        EXPECT_EQ(std::string(decoded.text.begin(), decoded.text.end()), answer) << where;
        waiting.erase(which);
      }
    }
  };
  for (const auto& c : cases) play(c.name, c.script);
}

}  // namespace
