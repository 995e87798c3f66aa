// bench-links: pkg:sofia-sip-ua pkg:libosip2
// bench-sources: sipstacks_osip.cpp
// The SIP message model side by side with sofia-sip and oSIP2 on the same
// three messages (an IMS REGISTER with Authorization and feature tags, an
// INVITE with SDP, a 200 OK with three Vias and many headers). Three figures
// per message and stack:
//   print   parse + print;
//   typed   parse + reading every Via, From, To, Contact, Record-Route, CSeq
//           and Content-Type as typed values + print;
//   sdp     the SDP body parsed and printed by each stack's SDP code.
// BM_SideBySide runs interleaved rounds of every case and prints a table of
// medians (ns per operation), the ratios of the other stacks' time to ours
// (above 1: we are faster) and the heap blocks per parse. The per-case
// benchmarks below it are for profiling one case at a time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SAL/Log/Logger.h"
#include "SIP/Types/SDPSession.h"
#include "SIP/Types/SipMessage.h"

extern "C" {
#include <sofia-sip/msg.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>
}

// ---- oSIP2 (its own translation unit: its SDP names clash with sofia-sip's) ----------------------

void osipInit();
// These functions take only plain pointers and lengths, so no oSIP2 type is needed on this side.
void osipParseOnly(const char* data, int length);
void osipPrint(const char* data, int length);
void osipTyped(const char* data, int length);
// The SDP functions get no length and therefore need text that ends with a NUL.
void osipSdpParseOnly(const char* sdp);
void osipSdp(const char* sdp);

// ---- heap block counting (every stack allocates through the C heap) -------------------------
extern "C" void* __libc_malloc(size_t);
// These are glibc's own entry points to its allocator. The replacements below must call them,
// since calling malloc from inside malloc would recurse without end.
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
// Number of allocation calls in the whole process, from any thread. It is initialized at compile
// time, so allocations made before the static constructors have run are counted correctly too.
// Relaxed order is enough because only the total is read.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Defining malloc here replaces the C library's version for the whole program, including the
// libraries it loads and operator new, which obtains its memory from malloc. free needs no
// replacement, as the blocks still come from glibc's allocator.
extern "C" void* malloc(size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
// Each call counts as one block, even if the block is only resized in place.
extern "C" void* realloc(void* block, size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

namespace {

// A message without a body, in which the long Contact and Authorization headers are the main load
// for the parsers. Its To header has no tag, so the typed readers also meet an absent parameter
// here.
const char kRegister[] =
    "REGISTER sip:ims.mnc001.mcc001.3gppnetwork.org SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.20.30.40:5060;branch=z9hG4bK1a2b3c4d;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:001010123456789@ims.mnc001.mcc001.3gppnetwork.org>;tag=4fa3\r\n"
    "To: <sip:001010123456789@ims.mnc001.mcc001.3gppnetwork.org>\r\n"
    "Call-ID: 9e7f3b2a-4c1d@10.20.30.40\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:001010123456789@10.20.30.40:5060>;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\";"
    "+g.3gpp.iari-ref=\"urn%3Aurn-7%3A3gpp-application.ims.iari.rcse.im,urn%3Aurn-7%3A3gpp-application.ims.iari.rcs.fthttp\";"
    "+sip.instance=\"<urn:gsma:imei:35351234-567890-0>\";expires=600000\r\n"
    "Authorization: Digest username=\"001010123456789@ims.mnc001.mcc001.3gppnetwork.org\","
    "realm=\"ims.mnc001.mcc001.3gppnetwork.org\",nonce=\"dGhpcyBpcyBhIG5vbmNlIHZhbHVlMTIzNDU2Nzg5MA==\","
    "uri=\"sip:ims.mnc001.mcc001.3gppnetwork.org\",response=\"6629fae49393a05397450978507c4ef1\","
    "algorithm=AKAv1-MD5,cnonce=\"0a4f113b\",qop=auth,nc=00000001\r\n"
    "Supported: path, gruu, sec-agree\r\n"
    "Require: sec-agree\r\n"
    "Proxy-Require: sec-agree\r\n"
    "Security-Client: ipsec-3gpp;alg=hmac-sha-1-96;spi-c=1111;spi-s=2222;port-c=5062;port-s=5064\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, UPDATE, PRACK, MESSAGE, OPTIONS, NOTIFY, REFER\r\n"
    "User-Agent: rcse/1.0\r\n"
    "Expires: 600000\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The only message with a body. makeCases takes the text for the SDP case from it through sdpOf,
// so editing this body changes that case as well as the two INVITE cases.
const char kInvite[] =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1;rport\r\n"
    "Max-Forwards: 70\r\n"
    "Route: <sip:pcscf.example.com:5060;lr>\r\n"
    "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: <sip:bob@biloxi.example.com>\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.10:5060>;+g.3gpp.icsi-ref=\"urn%3Aurn-7%3A3gpp-service.ims.icsi.mmtel\"\r\n"
    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, PRACK, UPDATE\r\n"
    "Supported: timer, 100rel\r\n"
    "Session-Expires: 1800\r\n"
    "P-Preferred-Identity: <sip:alice@atlanta.example.com>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 318\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.10\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 104 102 0 8 101\r\n"
    "a=rtpmap:104 AMR-WB/16000/1\r\n"
    "a=fmtp:104 octet-align=1\r\n"
    "a=rtpmap:102 AMR/8000/1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

// The Vias cover IPv4 with received and rport, an IPv6 literal and TCP. Record-Route holds four
// entries on three lines, so a parser has to handle repeated headers as well as a comma-separated
// list.
const char kOk[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKinv1;received=192.0.2.99;rport=5070\r\n"
    "Via: SIP/2.0/UDP [2001:db8::1]:5060;branch=z9hG4bKprx\r\n"
    "Via: SIP/2.0/TCP 198.51.100.7:5060;branch=z9hG4bKedge\r\n"
    "Record-Route: <sip:proxy0.example.com;lr>\r\n"
    "Record-Route: <sip:proxy1.example.com;lr>\r\n"
    "Record-Route: <sip:proxy2.example.com;lr>, <sip:proxy3.example.com;lr>\r\n"
    "From: <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "To: <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:bob@192.0.2.4>;+g.oma.sip-im\r\n"
    "Supported: timer, 100rel\r\n"
    "Require: timer\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "P-Asserted-Identity: <sip:bob@biloxi.example.com>\r\n"
    "P-Asserted-Identity: <tel:+15551234567>\r\n"
    "P-Charging-Vector: icid-value=1234bc9876e;icid-generated-at=192.0.6.8\r\n"
    "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS\r\n"
    "Accept-Contact: *;+g.oma.sip-im\r\n"
    "Server: rcse/1.0\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// A named view of one of the constant messages; it owns nothing. The length leaves out the
// terminating NUL, hence the sizeof minus 1 in the table below.
struct Text {
  const char* name;
  const char* data;
  int length;
};
// The order here determines the case numbers that makeCases produces and that the benchmark
// arguments refer to.
const Text kMessages[] = {{"REGISTER", kRegister, int(sizeof kRegister - 1)},
                          {"INVITE", kInvite, int(sizeof kInvite - 1)},
                          {"200 OK", kOk, int(sizeof kOk - 1)}};

// Returns a pointer into the message itself, just after the first blank line: strstr finds the
// four characters CR LF CR LF and the addition steps over them. The message must contain a blank
// line, since the result of strstr is used unchecked.
const char* sdpOf(const char* message) { return std::strstr(message, "\r\n\r\n") + 4; }

// Keeps the compiler from dropping what a case computes.
std::atomic<size_t> g_sink{0};
}  // namespace
// Placed outside the unnamed namespace to give it external linkage, so that code in another
// translation unit can call it.
void use(size_t v);
void use(size_t v) { g_sink.fetch_add(v, std::memory_order_relaxed); }
namespace {
// Treats a null string as empty. The typed reader for sofia-sip depends on this for parameters
// that a message lacks, such as the tag in the To header of the REGISTER.
inline size_t len(const char* s) { return s ? std::strlen(s) : 0; }

// ---- the message model -------------------------------------------------------------------------

[[gnu::noinline]] void oursPrint(const Text& t) {
  // Parsing, printing and the release of both objects at the end of the function all fall within
  // the measured time.
  SIP::MessagePtr m(t.data, t.length);
  aString out;
  m->toString(out);
  use(size_t(out.getLength()));
}

// Touches the typed fields and folds them into one number, so that the reads cannot be optimized
// away. The loops stop at the first index that yields null. The sum has no meaning of its own and
// differs between stacks: port 5060 adds 5060 here, but only its four digits in sofiaReadTyped.
size_t oursReadTyped(const SIP::Message& m) {
  size_t n = 0;
  for (int i = 0; const SIP::ViaView* via = m.viaView(i); ++i)
    n += size_t(via->branch.length) + via->port + size_t(via->host.length);
  if (const SIP::AddressView* from = m.fromView()) n += size_t(from->host.length) + size_t(from->tag.length);
  if (const SIP::AddressView* to = m.toView()) n += size_t(to->host.length) + size_t(to->tag.length);
  for (int i = 0; const SIP::AddressView* contact = m.contactView(i); ++i) n += size_t(contact->host.length);
  for (int i = 0; const SIP::AddressView* route = m.recordRouteView(i); ++i) n += size_t(route->host.length);
  if (const SIP::CSeqView* cseq = m.cseqView()) n += cseq->number + size_t(cseq->methodCode + 1);
  if (const SIP::ContentTypeView* type = m.contentTypeView()) n += size_t(type->type.length);
  return n;
}

// Does the work of oursPrint plus the typed reads, so the difference between the two figures is
// the cost of typed access.
[[gnu::noinline]] void oursTyped(const Text& t) {
  SIP::MessagePtr m(t.data, t.length);
  use(oursReadTyped(*m));
  aString out;
  m->toString(out);
  use(size_t(out.getLength()));
}

[[gnu::noinline]] void oursSdp(const char* sdp) {
  SIP::SDP session;
  session.Parse(sdp);
  aString out;
  session.Generate(out);
  use(size_t(out.getLength()));
}

// ---- sofia-sip ----------------------------------------------------------------------------------

[[gnu::noinline]] void sofiaPrint(const Text& t) {
  // With no home and no buffer given, msg_as_string allocates the text itself. It must be released
  // with su_free and the same null home, separately from the message.
  msg_t* msg = msg_make(sip_default_mclass(), 0, t.data, t.length);
  size_t length = 0;
  char* out = msg_as_string(nullptr, msg, nullptr, 0, &length);
  use(length);
  su_free(nullptr, out);
  msg_destroy(msg);
}

// Reads the same headers as oursReadTyped; the two have to be kept in step for the comparison to
// stay fair. Repeated headers are linked lists, and single headers are null when absent, as
// Content-Type is in the REGISTER and the 200 OK.
size_t sofiaReadTyped(const sip_t* sip) {
  size_t n = 0;
  for (const sip_via_t* v = sip->sip_via; v; v = v->v_next) n += len(v->v_branch) + len(v->v_port) + len(v->v_host);
  if (sip->sip_from) n += len(sip->sip_from->a_url->url_host) + len(sip->sip_from->a_tag);
  if (sip->sip_to) n += len(sip->sip_to->a_url->url_host) + len(sip->sip_to->a_tag);
  for (const sip_contact_t* c = sip->sip_contact; c; c = c->m_next) n += len(c->m_url->url_host);
  for (const sip_record_route_t* r = sip->sip_record_route; r; r = r->r_next) n += len(r->r_url->url_host);
  if (sip->sip_cseq) n += sip->sip_cseq->cs_seq + size_t(sip->sip_cseq->cs_method);
  if (sip->sip_content_type) n += len(sip->sip_content_type->c_type);
  return n;
}

[[gnu::noinline]] void sofiaTyped(const Text& t) {
  msg_t* msg = msg_make(sip_default_mclass(), 0, t.data, t.length);
  // The sip_t structure belongs to the message, so it is read before msg_destroy releases it.
  use(sofiaReadTyped(sip_object(msg)));
  size_t length = 0;
  char* out = msg_as_string(nullptr, msg, nullptr, 0, &length);
  use(length);
  su_free(nullptr, out);
  msg_destroy(msg);
}

[[gnu::noinline]] void sofiaSdp(const char* sdp) {
  // The home is the memory context for both the parser and the printer. The session belongs to the
  // parser, so the parser has to live until printing is done, and the home is released last.
  su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  sdp_parser_t* parser = sdp_parse(home, sdp, issize_t(std::strlen(sdp)), 0);
  sdp_session_t* session = sdp_session(parser);
  // With a null buffer of size 0 the printer allocates its own memory, which sdp_printer_free
  // gives back.
  sdp_printer_t* printer = sdp_print(home, session, nullptr, 0, 0);
  use(size_t(sdp_message_size(printer)));
  sdp_printer_free(printer);
  sdp_parser_free(parser);
  su_home_unref(home);
}

// ---- side by side ------------------------------------------------------------------------------

struct Case {
  std::string message;
  std::string figure;
  std::function<void()> run[3];  // ours, sofia-sip, oSIP2
  // Runs that do not print, used only to count heap blocks and never timed.
  std::function<void()> parseOnly[3];
  // One value per round in nanoseconds per operation, with the same stack index as run.
  std::vector<double> samples[3];
  // Average number of allocation calls for one parseOnly run of each stack.
  double blocks[3] = {0, 0, 0};
};

void setUp() {
  // The initializer of a function-local static runs once per process, so every benchmark can call
  // setUp first without repeating the work.
  static bool done = [] {
    SAL::Logger::shutdown();
    osipInit();
    return true;
  }();
  (void)done;
}

// Builds two cases per message, print and then typed, followed by the SDP case. A case number is
// therefore 2 * message + figure: the typed 200 OK is 2 * 2 + 1 = 5, and the SDP body is 6. The
// arguments of BM_Case and BM_Count rely on this order.
std::vector<Case> makeCases() {
  std::vector<Case> cases;
  for (const Text& t : kMessages) {
    // The lambdas capture a pointer into the constant table, which stays valid after this function
    // has returned.
    const Text* m = &t;
    Case print{m->name, "parse+print", {}, {}, {}, {}};
    print.run[0] = [m] { oursPrint(*m); };
    print.run[1] = [m] { sofiaPrint(*m); };
    print.run[2] = [m] { osipPrint(m->data, m->length); };
    print.parseOnly[0] = [m] {
      SIP::MessagePtr p(m->data, m->length);
      use(size_t(p->getHeaderCount("Via")));
    };
    print.parseOnly[1] = [m] {
      msg_t* msg = msg_make(sip_default_mclass(), 0, m->data, m->length);
      msg_destroy(msg);
    };
    print.parseOnly[2] = [m] { osipParseOnly(m->data, m->length); };
    cases.push_back(print);
    Case typed{m->name, "parse+typed+print", {}, {}, {}, {}};
    typed.run[0] = [m] { oursTyped(*m); };
    typed.run[1] = [m] { sofiaTyped(*m); };
    typed.run[2] = [m] { osipTyped(m->data, m->length); };
    // For our model the typed reads are part of the block count, so anything allocated while
    // reading is included. The other two stacks reuse their plain parse; sofiaReadTyped only
    // follows pointers and measures strings, so it would add no blocks.
    typed.parseOnly[0] = [m] {
      SIP::MessagePtr p(m->data, m->length);
      use(oursReadTyped(*p));
    };
    typed.parseOnly[1] = print.parseOnly[1];
    typed.parseOnly[2] = print.parseOnly[2];
    cases.push_back(typed);
  }
  // Points into kInvite, which has static storage, so the lambdas below may keep the pointer.
  const char* sdp = sdpOf(kInvite);
  Case body{"INVITE body", "sdp parse+print", {}, {}, {}, {}};
  body.run[0] = [sdp] { oursSdp(sdp); };
  body.run[1] = [sdp] { sofiaSdp(sdp); };
  body.run[2] = [sdp] { osipSdp(sdp); };
  body.parseOnly[0] = [sdp] {
    SIP::SDP session;
    session.Parse(sdp);
  };
  body.parseOnly[1] = [sdp] {
    su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
    sdp_parser_free(sdp_parse(home, sdp, issize_t(std::strlen(sdp)), 0));
    su_home_unref(home);
  };
  body.parseOnly[2] = [sdp] { osipSdpParseOnly(sdp); };
  cases.push_back(body);
  return cases;
}

// Times a whole run of calls and divides by their number, which makes the cost of reading the
// clock negligible. The call through std::function is included, equally for every stack.
double nsPerOp(const std::function<void()>& fn, int iterations) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) fn();
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(stop - start).count() / iterations;
}

// Takes a copy so that sorting leaves the caller's samples in round order. With the 21 rounds
// registered below, index 10 is the exact middle; for an even count it is the upper of the two
// middle values. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_SideBySide(benchmark::State& state) {
  setUp();
  std::vector<Case> cases = makeCases();
  const int rounds = int(state.range(0));
  for (auto _ : state) {
    // Heap blocks per parse, and a warm-up of every case.
    for (Case& c : cases) {
      for (int s = 0; s < 3; ++s) {
        // The 200 runs come before the counter is read, so that one-time allocations on first use
        // do not enter the average.
        for (int i = 0; i < 200; ++i) c.run[s]();
        const uint64_t before = g_allocs.load();
        for (int i = 0; i < 100; ++i) c.parseOnly[s]();
        // If 100 parses raise the counter by 1250, the table shows 12.5 blocks per parse.
        c.blocks[s] = double(g_allocs.load() - before) / 100.0;
      }
    }
    // Interleaved rounds: every stack of every case once per round.
    for (int r = 0; r < rounds; ++r) {
      for (Case& c : cases) {
        for (int k = 0; k < 3; ++k) {
          // Round 0 runs the stacks in the order 0, 1, 2, round 1 in the order 1, 2, 0. No stack
          // keeps the same place, so slow drifts of the machine and cache effects are spread over
          // all three.
          const int s = (r + k) % 3;  // rotate who goes first
          c.samples[s].push_back(nsPerOp(c.run[s], 2000));
        }
      }
    }
  }
  std::printf("\n%-12s %-18s %10s %10s %10s %9s %9s %8s %8s %8s\n", "message", "figure", "ours ns", "sofia ns",
              "osip ns", "x sofia", "x osip", "blk us", "blk sof", "blk osp");
  for (const Case& c : cases) {
    // The ratios printed below divide the other stack's median by ours: 2000 ns for ours and 5000
    // ns for sofia-sip give 2.50.
    const double ours = median(c.samples[0]), sofia = median(c.samples[1]), osip = median(c.samples[2]);
    std::printf("%-12s %-18s %10.0f %10.0f %10.0f %9.2f %9.2f %8.1f %8.1f %8.1f\n", c.message.c_str(),
                c.figure.c_str(), ours, sofia, osip, sofia / ours, osip / ours, c.blocks[0], c.blocks[1], c.blocks[2]);
    // Only the ratio to sofia-sip is also exported as a benchmark counter; the one to oSIP2
    // appears in the table alone.
    state.counters[c.message + " " + c.figure + " x sofia"] = sofia / ours;
  }
  std::printf("(x sofia, x osip: the other stack's median time over ours; blk: heap blocks per parse)\n\n");
  std::fflush(stdout);
}

// ---- single cases for profiling -------------------------------------------------------------------

void BM_Case(benchmark::State& state) {
  setUp();
  // Static because the library calls this function again for each argument pair and while it
  // searches for a suitable iteration count. The cases are built on the first call only.
  static std::vector<Case> cases = makeCases();
  // The index is used without a check, so the registered arguments must stay within the cases that
  // makeCases builds, and the second argument within 0 to 2.
  const Case& c = cases[size_t(state.range(0))];
  const int stack = int(state.range(1));
  for (auto _ : state) c.run[stack]();
  state.SetLabel(c.message + " " + c.figure + (stack == 0 ? " ours" : stack == 1 ? " sofia" : " osip"));
}

// A fixed number of runs of one case, for counting instructions under
// callgrind (--toggle-collect on oursPrint, sofiaTyped, osipSdp, ...).
void BM_Count(benchmark::State& state) {
  setUp();
  static std::vector<Case> cases = makeCases();
  const Case& c = cases[size_t(state.range(0))];
  const int stack = int(state.range(1));
  // Unlike BM_Case it is registered with a fixed 1000 iterations, so an instruction total
  // collected over the loop divided by 1000 is the cost of one run.
  for (auto _ : state) c.run[stack]();
}

}  // namespace

// Seven cases times three stacks give 21 benchmarks. A case added to makeCases needs its number
// added here and in the BM_Case registration.
BENCHMARK(BM_Count)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}})->Iterations(1000);
// The argument is the number of rounds. One iteration is enough because the function repeats the
// work itself: 21 rounds of 2000 calls for each stack and case.
BENCHMARK(BM_SideBySide)->Arg(21)->Iterations(1)->Unit(benchmark::kMillisecond);
// Case index (REGISTER print/typed, INVITE print/typed, 200 OK print/typed, SDP) x stack.
BENCHMARK(BM_Case)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2}});
