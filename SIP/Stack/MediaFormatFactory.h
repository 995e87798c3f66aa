#pragma once
// The process's media-format factory (SIP/Codecs). The HTTP proxy provider
// is SIP::ProxyProvider of the message model.
#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"
#include "SAL/OS/Host.h"
#include "SIP/Codecs/MediaFormat.h"
