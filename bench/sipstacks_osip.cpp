// oSIP2's side of sipstacks_bench (apart: its SDP type names clash with
// sofia-sip's).
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>
}

// Feeds SIP and SDP text to libosip2's parser, field accessors and serialiser. Each timed function
// builds its own message object, parses into it, reads or prints it if its job asks for that, and
// frees it, so allocation and teardown are part of the cost. Lengths taken from the results go to
// use(), which gives the work a consumer. osipInit has to run first, because it sets up the parser
// tables.
void use(size_t v);

namespace {
// An absent optional field, such as a Via port, is a null pointer in osip's structures and counts
// as zero.
inline size_t len(const char* s) { return s ? std::strlen(s) : 0; }
}  // namespace

void osipInit() { parser_init(); }

void osipParseOnly(const char* data, int length) {
  osip_message_t* sip = nullptr;
  osip_message_init(&sip);
  osip_message_parse(sip, data, size_t(length));
  osip_message_free(sip);
}

void osipSdpParseOnly(const char* sdp) {
  sdp_message_t* session = nullptr;
  sdp_message_init(&session);
  sdp_message_parse(session, sdp);
  sdp_message_free(session);
}

// --------------------------------------------------------------------------------------

void osipPrint(const char* data, int length) {
  osip_message_t* sip = nullptr;
  osip_message_init(&sip);
  osip_message_parse(sip, data, size_t(length));
  char* out = nullptr;
  size_t written = 0;
  // The library allocates the text and the caller owns it, hence osip_free below.
  osip_message_to_str(sip, &out, &written);
  use(written);
  osip_free(out);
  osip_message_free(sip);
}

static size_t osipReadTyped(osip_message_t* sip) {
  size_t n = 0;
  osip_via_t* via = nullptr;
  // The getter returns a negative value once i is past the last Via, which ends the loop.
  for (int i = 0; osip_message_get_via(sip, i, &via) >= 0; ++i) {
    // Reset for each Via, so one without a branch cannot count its predecessor's.
    osip_generic_param_t* branch = nullptr;
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
    n += len(via->host) + len(via->port) + (branch ? len(branch->gvalue) : 0);
  }
  osip_generic_param_t* tag = nullptr;
  if (osip_from_t* from = osip_message_get_from(sip)) {
    if (from->url) n += len(from->url->host);
    if (osip_from_get_tag(from, &tag) == 0 && tag) n += len(tag->gvalue);
  }
  if (osip_to_t* to = osip_message_get_to(sip)) {
    if (to->url) n += len(to->url->host);
    // Cleared so that the From tag is not counted again for a To without one.
    tag = nullptr;
    if (osip_to_get_tag(to, &tag) == 0 && tag) n += len(tag->gvalue);
  }
  osip_contact_t* contact = nullptr;
  for (int i = 0; osip_message_get_contact(sip, i, &contact) >= 0; ++i)
    if (contact->url) n += len(contact->url->host);
  osip_record_route_t* route = nullptr;
  for (int i = 0; osip_message_get_record_route(sip, i, &route) >= 0; ++i)
    if (route->url) n += len(route->url->host);
  if (osip_cseq_t* cseq = osip_message_get_cseq(sip)) n += len(cseq->number) + len(cseq->method);
  if (osip_content_type_t* type = osip_message_get_content_type(sip)) n += len(type->type);
  return n;
}

void osipTyped(const char* data, int length) {
  osip_message_t* sip = nullptr;
  osip_message_init(&sip);
  osip_message_parse(sip, data, size_t(length));
  use(osipReadTyped(sip));
  char* out = nullptr;
  size_t written = 0;
  osip_message_to_str(sip, &out, &written);
  use(written);
  osip_free(out);
  osip_message_free(sip);
}

void osipSdp(const char* sdp) {
  sdp_message_t* session = nullptr;
  sdp_message_init(&session);
  sdp_message_parse(session, sdp);
  char* out = nullptr;
  sdp_message_to_str(session, &out);
  use(len(out));
  osip_free(out);
  sdp_message_free(session);
}

