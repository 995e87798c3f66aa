#pragma once
// Configuration values between the SDK's configuration store and the phone
// side: one key and value of a phone-side file into the store, and every
// valued store entry plus five sections of the provisioning document out to
// the configuration text the phone applications read.
//
// Called on the thread that reads or writes the phone-side files; the store
// is locked only while it is copied or set.
#include <ostream>
#include <string>
#include <vector>

#include "SAL/Containers/aString.h"

class RcseObserverContextInterface;
class TiXmlElement;

struct RcseObserverConfig {
  // Sets key to value in the SDK store (traced, secrets shown by their length).
  static void StoreConfigValue(const char* key, const char* value);

  // Every valued entry (value or registered default) except those of secret
  // keys, as key, separator, value, separator; then, with a context, the
  // provisioning sections of its client's document (WriteOmaSections). At
  // most 1001 entries are examined.
  static void WriteConfigValues(RcseObserverContextInterface* context, std::ostream& out, const char* separator);

  // The five provisioning sections of a document root, each written by
  // WriteOmaConfigValues.
  static void WriteOmaSections(std::ostream& out, const char* separator, const TiXmlElement* root);

  // Depth-first search below element for the characteristic path (its last
  // item first to match: the path is a stack) and then the target type;
  // writes the target's "parm"/"param" children as "OMA." + name. 1 when the
  // target was found, else 0 and nothing written.
  static int WriteOmaConfigValues(std::ostream& out, std::vector<std::string>& path, const char* target,
                                  const char* separator, const TiXmlElement* element);

  // One provisioning parameter by path ("APPLICATION/IM/ftHTTPCSURI"), the
  // override key "OverrideOma[path]" first; empty when there is no context,
  // client or capability manager.
  static SAL::aString GetOmaConfigStringValue(RcseObserverContextInterface* context, const char* path);

  // Whether the three file-transfer-over-HTTP parameters are all present;
  // true when the readiness checks fail.
  static bool IsBlackBirdNetwork(RcseObserverContextInterface* context);
};
