// The built-in named configuration profiles: text blocks of "key=value"
// lines applied by the configuration loader.
//
// Operator data (hosts, addresses, realms, domains, telephone numbers, URLs,
// passwords) is not built in: those keys are absent here and come from the
// deployment's settings. TLS certificate verification is never switched off
// by a profile (the key defaults to on).
#include "Enablers/Client/impl/ConfigLoaderImpl.h"

namespace {

// Adjacent string literals are joined at compile time, so a profile extends this block by writing
// more literals after it, with no comma between. Every line needs its own closing \n, or the next
// key would run into the previous value. Some profiles repeat a key from here with another value,
// so the text then holds both lines and the profile counts on the later one taking effect; lines
// that change a base value must therefore stand after BASE_BLOCK.
#define BASE_BLOCK                        \
  "MediaDialog.100rel=0\n"                \
  "Client.RegInfo=0\n"                    \
  "RCSFileTransfer.Enable=1\n"            \
  "Client.Presence=0\n"                   \
  "Client.ReregisterOn403=1\n"            \
  "ReferTo.RFC5368=1\n"                   \
  "ulmar_dial_pattern=tel:<formatted-digits>\n" \
  "GUI.Avatars.Upload=0\n"                \
  "RCS.Chat.AnonymizeCPIM=1\n"            \
  "MSRP.Chat.AnonymizeCPIM=1\n"           \
  "RCS.Chat.InactivityTimeout=0\n"        \
  "Codec.iLBC=0\n"                        \
  "Codec.H264=1\n"                        \
  "MediaDialog.NumRtcpForReliable=2\n"    \
  "MediaDialog.MinBandwidth=64\n"         \
  "MediaDialog.MaxBandwidth=256\n"        \
  "RTP.SocketBufferSize=16384\n"          \
  "RCSe.Autoconfig=1\n"                   \
  "RCS.IMDN=1\n"                          \
  "RCS.Chat.180Sent=1\n"                  \
  "RCS.SessionReplaces=1\n"               \
  "Stack.SetProxyAuthorization=0\n"       \
  "Options.Polling.MaxMessages=40\n"      \
  "ulmar_mmtel_timeout_incoming=0\n"      \
  "ulmar_mmtel_timeout_outgoing=0\n"      \
  "ulmar_ft_timeout_incoming=0\n"         \
  "ulmar_ft_timeout_outgoing=0\n"         \
  "Client.PANI=0\n"                       \
  "MSRP.GroupChatRejoin=0\n"

// The H.264 rate-control and start-level keys shared by several profiles.
#define H264_RATE_BLOCK                   \
  "codec.h264.rc=crf\n"                   \
  "MediaDialog.StartBwLevel=1.5\n"        \
  "MediaDialog.UpgradeStep=0.25\n"        \
  "codec.h264.rf.best=27.0\n"             \
  "codec.h264.rf.worst=38.0\n"            \
  "MediaDialog.StartBwLevel.1.3=2\n"      \
  "codec.h264.rf.best.1.3=26.0\n"         \
  "codec.h264.rf.worst.1.3=35.0\n"

// The OverrideOma line makes ClientConfigurationObject::lookup answer "0" for
// APPLICATION/Ext/IntUrlFmt, whatever the provisioning document says. Carrabel is also a scheme
// name that loadOperatorSpecific recognises, setting operatorFlagA to 1.
#define CARRABEL_BLOCK                    \
  "ServiceScheme=Carrabel\n"              \
  "OverrideOma[APPLICATION/Ext/IntUrlFmt]=0\n" \
  "RCSe.Autoconfig.Carrabel=1\n"          \
  "ServiceScheme.Extra=Commercial\n"      \
  "RCSe.Autoconfig.RetrySameVersion=0\n"

// The base block alone. Its RCSe.Autoconfig=1 leads ClientProvisioningImpl::createInstance to the
// primary auto-configuration factory, unless a factory registered under another key is chosen
// first.
const char kJoynAcs[] = BASE_BLOCK;

// Switches off three voice codecs that the base block does not mention; the H264 and iLBC lines of
// the base stay as they are.
const char kCarrabelJoynAcs[] = BASE_BLOCK CARRABEL_BLOCK
    "Codec.AMR=0\n"
    "Codec.AMR-WB=0\n"
    "Codec.G711=0\n";

// MediaDialog.MaxBandwidth occurs twice in this text, 256 from the base block and then 384, so the
// order of the pieces matters. Unlike the Joyn profile above, the three voice codecs are on.
const char kCarrabelRavlinAcs[] = BASE_BLOCK CARRABEL_BLOCK
    "Codec.AMR=1\n"
    "Codec.AMR-WB=1\n"
    "Codec.G711=1\n"
    "MediaDialog.MaxBandwidth=384\n" H264_RATE_BLOCK
    "MediaDialog.DeviceOrientationExt=1\n"
    "RCS.FileTransfer2=1\n"
    "MediaDialog.RTCP.FIR=1\n"
    "MMtel.PreferredService=1\n";

// Stack.SetProxyAuthorization is 0 in the base block and 1 here, so this line has to follow the
// base.
const char kTorrimelAcs[] = BASE_BLOCK
    "Stack.SetProxyAuthorization=1\n"
    "RCSe.Autoconfig.Brassoma=1\n"
    "RCSe.AutoConfig.RCS51=1\n"
    "Stack.SetAuthorization=1\n"
    "MediaDialog.SRTP=3\n";

// Built without BASE_BLOCK: only these four keys are set, and RCSe.Autoconfig is not among them,
// so the profile does not ask for auto-configuration by itself.
const char kTorrimelLab12a[] =
    "Authorization.AddAlgorithm=1\n"
    "Stack.SipInstance=1\n"
    "ServiceScheme=Carrabel\n"
    "MMTel.UserPhoneSuffix=1\n";

// Macros expand where they are used, not where they are defined, so H264_RATE_BLOCK must still be
// defined when a profile uses this block; that is why the #undef lines follow the last profile.
// Client.Presence and Client.PANI turn the base block's 0 into 1. For the scheme
// WendocDownloadable, loadOperatorSpecific lowers the reg-event expiry to 3600 s and the HTTP
// timeout to 5000 ms.
#define WENDOC_BLOCK                      \
  "Client.Presence=1\n"                   \
  "Client.PANI=1\n"                       \
  "SIP.Transport.TransactionTimeout=32000\n" \
  "SIP.Transport.TimerB=4000\n"           \
  "SIP.Transport.TimerE=4000\n"           \
  "Register.Expires=3600\n"               \
  "Client.Vendor=VSMO\n"                  \
  H264_RATE_BLOCK                         \
  "MediaDialog.DeviceOrientationExt=1\n"  \
  "MediaDialog.RTCP.FIR=1\n"              \
  "RCSe.AutoConfig.RCS51=1\n"             \
  "ServiceScheme=WendocDownloadable\n"    \
  "Stack.SipInstance=0\n"

// The lab and production texts are identical, so a change in WENDOC_BLOCK reaches both. A setting
// for one of them alone has to be appended to that one's definition.
const char kWendocLabAcs[] = BASE_BLOCK WENDOC_BLOCK;
const char kWendocProdAcs[] = BASE_BLOCK WENDOC_BLOCK;

// Used without BASE_BLOCK, so none of the base values apply to these profiles. The two OverrideOma
// lines fix the video call value at 0 and the voice call value at 15 for reads through
// ClientConfigurationObject, even when the document has other values.
#define ONDRY_BLOCK                       \
  "Ondry.Provisioning=1\n"                \
  "Chat.OneToOne=cpm\n"                   \
  "Client.RegInfo=1\n"                    \
  "RegInfo.CompareType=sip.instance\n"    \
  "Session.Expires=1800\n"                \
  "Session.Expires.MSRP=3600\n"           \
  "ServiceScheme=Ondry\n"                 \
  "ServiceScheme.CompressIari=0\n"        \
  "OverrideOma[APPLICATION/SERVICES/rcsIPVideoCallAuth]=0\n" \
  "OverrideOma[APPLICATION/SERVICES/rcsIPVoiceCallAuth]=15\n"

// Production and lab differ in the provisioning type, P or L, and in NAB.ForceDisable, which
// production alone sets.
const char kOndryProdWsi[] = "Ondry.Provisioning.Type=P\n" ONDRY_BLOCK "NAB.ForceDisable=1\n";
const char kOndryLabWsi[] = "Ondry.Provisioning.Type=L\n" ONDRY_BLOCK;

// Takes over the Carrabel scheme name without the rest of CARRABEL_BLOCK, so the IntUrlFmt
// override and the Carrabel auto-configuration keys stay unset.
const char kTesselAcs[] = BASE_BLOCK "ServiceScheme=Carrabel\n";

// The override decides the Wi-Fi signalling transport before the document is looked at. For this
// scheme name loadOperatorSpecific sets discoveryMode to 2.
const char kHarnwald[] =
    "OverrideOma[APPLICATION/OTHER/transportProto/wifiSignalling]=SIPoTLS\n"
    "SSLSocket.VerifyCertificate=1\n"
    "Stack.SipInstance=1\n"
    "ServiceScheme=Harnwald\n";

// Names no service scheme and no auto-configuration key, so provisioning starts only if other
// settings ask for it.
const char kOpenImsLocal[] =
    "OverrideOma[APPLICATION/OTHER/transportProto/wifiSignalling]=SIPoUDP\n"
    "discovery_mechanism=none\n"
    "Authorization.AddAlgorithm=1\n"
    "Stack.SetProxyAuthorization=1\n";

// The scheme name makes loadOperatorSpecific set discoveryMode to 1, where Harnwald gets 2.
const char kZennetVolte[] =
    "OverrideOma[APPLICATION/OTHER/transportProto/wifiSignalling]=SIPoTLS\n"
    "SSLSocket.VerifyCertificate=1\n"
    "Stack.SipInstance=1\n"
    "ServiceScheme=Zennet\n"
    "Client.RegInfo=1\n"
    "MediaDialog.SRTP=2\n"
    "Stack.Zennet.Contact=1\n"
    "MMTel.UserPhoneSuffix=1\n"
    "Client.PLANI=1\n"
    "EmergencyReg.Timeout=10\n";

// A provisioning document with Timer_T1 or Timer_T2 writes the same SIP.Transport.T1 and T2 keys
// (see kApplicationRows), so applying one replaces the values given here.
const char kQuelletVolte[] =
    "SIP.Transport.T1=3000\n"
    "SIP.Transport.T2=16000\n"
    "SIP.Transport.TransactionTimeout=30000\n"
    "SIP.Transport.SizeLimitUdp=1428\n"
    "ServiceScheme=VoLTE2012\n"
    "RegRetryPlan=Quellet\n"
    "Client.RegInfo=1\n"
    "SMS.Content=3gpp2\n"
    "Codec.AMR=1\n"
    "Codec.AMR-WB=1\n"
    "Codec.G711=0\n"
    "MediaDialog.100rel=1\n"
    "MediaDialog.Timer=1\n"
    "MMTel.IncomingCallTimeout=30\n"
    "MMTel.OutgoingCallTimeout=35\n"
    "Proxy.Transport.Default=TCP\n";

// Keys beginning with "Ravlin." are also written by parseOther from the parameters of a Carrabel
// characteristic, so an applied document can replace the two set here.
const char kYastraAcs[] = BASE_BLOCK
    "RCS.FT.STandFW=0\n"
    "Presence.FetchDirectory=1\n"
    "Client.FtHttp=1\n"
    "Ravlin.enableVoIP=1\n"
    "Ravlin.enableVCoIP=1\n";

#undef BASE_BLOCK
#undef H264_RATE_BLOCK
#undef CARRABEL_BLOCK
#undef WENDOC_BLOCK
#undef ONDRY_BLOCK

}  // namespace

// The pair of null pointers ends the table, so a reader can walk it without a count; new profiles
// go before it. The texts have static storage, so the pointers stay valid for the life of the
// program.
const ConfigLoaderImpl::Profile ConfigLoaderImpl::s_profiles[] = {
    {"Joyn ACS", kJoynAcs},
    {"Carrabel Joyn ACS", kCarrabelJoynAcs},
    {"Carrabel Ravlin ACS", kCarrabelRavlinAcs},
    {"Torrimel ACS", kTorrimelAcs},
    {"Torrimel Lab 12a", kTorrimelLab12a},
    {"Wendoc Lab ACS", kWendocLabAcs},
    {"Wendoc Prod ACS", kWendocProdAcs},
    {"Ondry Prod WSI", kOndryProdWsi},
    {"Ondry LAB WSI", kOndryLabWsi},
    {"Tessel ACS", kTesselAcs},
    {"Harnwald", kHarnwald},
    {"OpenIMS local", kOpenImsLocal},
    {"Zennet VoLTE", kZennetVolte},
    {"Quellet VoLTE", kQuelletVolte},
    {"Yastra ACS", kYastraAcs},
    {nullptr, nullptr},
};
