// libpenlark.so: the RPC bridge. Loading it starts nothing: the uplink object
// starts serving and the downlink binds on first use.
#include "Penlark/PenlarkDownlink.h"
#include "Penlark/PenlarkUplink.h"
#include "Penlark/RcseRpcData.h"
