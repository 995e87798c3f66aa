#pragma once
// Where the pairs of a key and value line file go: the SDK configuration
// store (the observer's sink) or the phone-side configuration. Called on the
// thread that reads the file.
class RcseConfigValueSink {
 public:
  virtual ~RcseConfigValueSink() = default;
  virtual void StoreConfigValue(const char* key, const char* value) = 0;
};
