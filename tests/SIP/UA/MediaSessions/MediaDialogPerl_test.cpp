// Hold and re-offers of a real stack (loopback UDP) against a scripted peer
// of libnet-sip-perl: our hold offers a=sendonly and the peer's a=recvonly
// puts it on hold; the peer's re-INVITE with its last SDP version gets the
// same answer twice, one without SDP a fresh offer; a refused un-hold ends
// the call with the Reason of the refusal.
#include <fstream>
#include <string>

#include "tests/SIP/UA/MediaSessions/MediaPeersFixture.h"

namespace mediatest {
namespace {

// Run with its own port and then the stack's, traces every packet to stderr and exits 1 at the
// first check that fails. expect_request() passes over responses and stray ACKs, but any other
// method than the one awaited ends the run, so the steps here and in the test must keep the same
// order. receive() gives up after 20 seconds of silence. $cseq is raised before each use: the
// re-INVITEs carry 2, 3 and 4, the REFER 5. The two answers are compared by their m= and a= lines
// alone, so their o= lines may differ.
const char* const kHoldPeer = R"PERL(#!/usr/bin/perl
# bob for the hold test: answers alice's INVITE, takes her hold with
# a=recvonly, offers his last SDP again twice and then no SDP at all, asks
# for a transfer (for alice's owner to see that he is done), and refuses
# the un-hold with 488, after which alice must hang up with her Reason.
use strict;
use warnings;
use IO::Socket::INET;
use Socket qw(sockaddr_in inet_aton);
use Net::SIP::Packet;
use Net::SIP::Request;
use Net::SIP::Response;

my ($port, $peer) = @ARGV;
my $sock = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => $port, Proto => 'udp')
    or die "bind: $!";
my $dest = sockaddr_in($peer, inet_aton('127.0.0.1'));

sub trace { print STDERR "@_\n" }
sub fail { print STDERR "FAIL: @_\n"; exit 1 }
sub send_packet { my $p = shift; trace('>>> ' . $p->as_string); $sock->send($p->as_string, 0, $dest) or fail("send: $!") }
sub receive {
    my $rin = '';
    vec($rin, fileno($sock), 1) = 1;
    select(my $rout = $rin, undef, undef, 20) or fail("nothing received");
    my $buffer;
    $sock->recv($buffer, 65535);
    trace("<<< $buffer");
    return Net::SIP::Packet->new($buffer);
}
sub expect_request {
    my $method = shift;
    for (;;) {
        my $p = receive();
        next if $p->is_response;
        next if $p->method eq 'ACK' && $method ne 'ACK';
        return $p if $p->method eq $method;
        fail("expected $method, got " . $p->method);
    }
}
sub sdp {
    my ($version, $direction) = @_;
    return "v=0\r\no=perl 42 $version IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        . "m=audio 7000 RTP/AVP 0\r\na=$direction\r\nm=video 7002 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n"
        . "a=$direction\r\n";
}
sub media_lines { my $text = shift; return join("\n", grep { /^[ma]=/ } split(/\r\n/, $text)) }

my $contact = "<sip:bob\@127.0.0.1:$port>";

# Alice's call.
my $invite = expect_request('INVITE');
my $to = scalar($invite->get_header('to')) . ';tag=perl1';
my $alice = scalar($invite->get_header('from'));
(my $target = scalar($invite->get_header('contact'))) =~ s/^.*<([^>]*)>.*$/$1/;
my $callid = $invite->callid;
send_packet($invite->create_response(200, 'OK', { to => $to, contact => $contact, 'content-type' => 'application/sdp' },
    sdp(1, 'sendrecv')));
expect_request('ACK');

# Her hold.
my $hold = expect_request('INVITE');
fail("hold offer without a=sendonly") unless $hold->as_string =~ /a=sendonly/;
send_packet($hold->create_response(200, 'OK', { contact => $contact, 'content-type' => 'application/sdp' },
    sdp(2, 'recvonly')));
expect_request('ACK');

# Our own re-INVITEs in her call.
my $cseq = 1;
sub reinvite {
    my ($body, $ack_body) = @_;
    $cseq++;
    my %header = (via => "SIP/2.0/UDP 127.0.0.1:$port;branch=z9hG4bKperl$cseq", from => $to, to => $alice,
        'call-id' => $callid, cseq => "$cseq INVITE", contact => $contact, 'max-forwards' => 70);
    $header{'content-type'} = 'application/sdp' if defined $body;
    send_packet(Net::SIP::Request->new('INVITE', $target, \%header, defined $body ? $body : ''));
    my $response;
    do { $response = receive() } while (!$response->is_response || $response->code < 200);
    fail("re-INVITE answered " . $response->code) unless $response->code == 200;
    my %ack = %header;
    $ack{via} = "SIP/2.0/UDP 127.0.0.1:$port;branch=z9hG4bKperlack$cseq";
    $ack{cseq} = "$cseq ACK";
    $ack{to} = scalar($response->get_header('to'));
    delete $ack{'content-type'};
    $ack{'content-type'} = 'application/sdp' if defined $ack_body;
    send_packet(Net::SIP::Request->new('ACK', $target, \%ack, defined $ack_body ? $ack_body : ''));
    return (split(/\r\n\r\n/, $response->as_string, 2))[1] // '';
}
# The same version twice: the same answer.
my $first = reinvite(sdp(2, 'recvonly'));
my $second = reinvite(sdp(2, 'recvonly'));
fail("answers differ:\n$first\n$second") unless media_lines($first) eq media_lines($second);
fail("no answer") unless $first =~ /m=audio/ && $first =~ /m=video/;
# No offer: hers comes in the 200, our answer (the last version) in the ACK.
my $offer = reinvite(undef, sdp(2, 'recvonly'));
fail("no fresh offer") unless $offer =~ /m=audio/ && $offer =~ /m=video/;

# Done: a REFER tells her owner.
$cseq++;
send_packet(Net::SIP::Request->new('REFER', $target, { via => "SIP/2.0/UDP 127.0.0.1:$port;branch=z9hG4bKperl$cseq",
    from => $to, to => $alice, 'call-id' => $callid, cseq => "$cseq REFER", contact => $contact,
    'max-forwards' => 70, 'refer-to' => '<sip:carol@example.com>' }, ''));

# Her un-hold is refused: she hangs up with her Reason.
my $unhold = expect_request('INVITE');
fail("un-hold offer without a=sendrecv") unless $unhold->as_string =~ /a=sendrecv/;
send_packet($unhold->create_response(488, 'Not Acceptable Here', {}));
expect_request('ACK');
my $bye = expect_request('BYE');
my $reason = scalar($bye->get_header('reason')) // '';
fail("BYE reason '$reason'") unless $reason eq 'SIP;cause=500;text="Hold / un-hold was rejected"';
send_packet($bye->create_response(200, 'OK', {}));
print "PASS\n";
exit 0;
)PERL";

class MediaPerl : public MediaPeersFixture {};

// The test and the script share no channel but SIP: the test moves on when its listener reports an
// event, the script when a packet arrives. A check that fails in the script shows here as a wait
// that times out or as the exit code at the end.
TEST_F(MediaPerl, HoldReOffersAndARefusedUnhold) {
  testsupport::ExternalProgram perl;
  const std::string script = perl.dir().file("hold_peer.pl");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before perl is started on it.
  std::ofstream(script) << kHoldPeer;
  // The first callback builds the command line for a given port; the second asks whether the
  // script's own process holds that UDP port. A result of 0 counts as a failed start.
  const int port = perl.startWithPort(
      [&](int p) {
        m_us.setProxy(p);
        return std::vector<std::string>{"perl", script, std::to_string(p), std::to_string(m_us.port())};
      },
      [&](int p) { return testsupport::processHoldsUdpPort(perl.pid(), p); }, testsupport::PORT_UDP);
  ASSERT_NE(0, port) << perl.describe();
  SAL::SmartPtr<MediaDialog> dialog;
  m_us.manager->createDialog(dialog, SipUri("sip:bob@example.com"), false);
  // Set before the offer leaves, so that no event of the call is missed.
  dialog->setListener(m_us.listener.get());
  // Audio, then video, as in the script's sdp(): an answer with fewer lines than the offer would
  // end the call.
  dialog->addMedia("audio", MediaDialog::Attributes(17));
  dialog->addMedia("video", MediaDialog::Attributes(17));
  dialog->sendOffer();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("established"); }, 10000))
      << m_us.listener->all() << perl.describe();

  // This only marks the media; the sendOffer() below carries the hold to the peer, and the script
  // fails unless it reads a=sendonly.
  for (int i = 0; i < dialog->getMediaCount(); ++i) dialog->getMedia(i)->setOfferOnHold(true);
  dialog->sendOffer();
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("updated"); }, 10000)) << perl.describe();
  // The script's re-INVITEs follow its ACK wait at once and may already be under way here. Each
  // SDP they carry says recvonly, so the hold stands however many have been handled.
  EXPECT_TRUE(dialog->isLocalHold());

  // The peer's REFER says its re-INVITEs are done.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->has("refer"); }, 10000)) << perl.describe();
  // The transfer itself is not wanted. The script skips the response to its REFER while it waits
  // for the next INVITE.
  dialog->rejectRefer();
  EXPECT_TRUE(dialog->isLocalHold());
  EXPECT_EQ(MediaDialog::SDPStateActive, dialog->getSDPState());

  // With the call on hold and no argument given, this prepares an offer to resume, in which the
  // script insists on a=sendrecv.
  dialog->setOfferOnHold();
  dialog->sendOffer();
  // A code below 0 is taken to mean that no end has been reported yet.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_us.listener->code() >= 0; }, 10000)) << perl.describe();
  // The owner sees 500, the cause in the BYE's Reason, and not the peer's 488. A 488 to added
  // media, by contrast, leaves the call up and drops only that media.
  EXPECT_EQ(500, m_us.listener->code());
  // Exit code 0 comes only after the script has checked the Reason of the BYE, text included, and
  // answered it.
  EXPECT_EQ(0, perl.wait(20000)) << perl.describe();
}

}  // namespace
}  // namespace mediatest
