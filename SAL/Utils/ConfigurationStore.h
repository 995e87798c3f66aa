#pragma once
// The process-wide table of settings: dotted keys (compared without letter
// case) mapped to text values, read with a default at every use.
#include <cstdint>
#include <map>
#include <string>

namespace SAL {

class aString;

class ConfigurationStore {
 public:
  enum EntryFlags : uint32_t {
    FLAG_DESCRIBED = 1,  // a description was registered
    FLAG_DEFAULT = 2,    // the value is the registered default
    FLAG_VALUE = 4,      // the entry has a value
  };

  struct Entry {
    uint32_t flags = 0;
    std::string value;
    std::string description;
  };

  // Keys compared without regard to letter case.
  struct KeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  using EntryMap = std::map<std::string, Entry, KeyLess>;

  // Readers. A missing key or one without a value gives the caller's default.
  static bool getValue(const char* key, std::string& value);
  static bool getValue(const char* key, aString& value);
  static bool isSet(const char* key);
  static bool isExplicitlySet(const char* key);
  static aString getString(const char* key, const char* defaultText);
  static std::string getStdString(const char* key, const char* defaultText);
  static int32_t getInt(const char* key, int32_t defaultValue);
  static double getDouble(const char* key, double defaultValue);

  // Writers.
  static void setString(const char* key, const char* text);
  static void setInt(const char* key, int32_t value);
  static void setDouble(const char* key, double value);
  static void remove(const char* key);
  static void registerDefault(const char* key, const char* description, const char* defaultText);
  static void clear();
  static void copyTo(EntryMap& target);

  // Replaces every "$config{key}" whose key is set by the key's value.
  static void expand(aString& text);
  static void expand(std::string& text);

  // Configuration texts and files.
  static bool loadFromText(const char* text);
  static bool load(const char* path, bool replace);
  static bool save(const EntryMap& entries, const char* path, const char* header);
  static void setRawSectionLines(bool on);
  // The path of the last file loaded (empty until one is).
  static std::string getLoadedPath();

  // Ends the store; a later use starts a new, empty one.
  static void destroy();

  // The store's recursive lock, for callers that make a batch of changes.
  static void lock();
  static void unlock();

  // Registers "Subscribe.Expires" (the subscription manager calls it at start).
  static void registerSubscribeDefaults();
};

// Holds the store's lock for a scope.
class ConfigurationStoreLock {
 public:
  ConfigurationStoreLock() { ConfigurationStore::lock(); }
  ~ConfigurationStoreLock() { ConfigurationStore::unlock(); }
  ConfigurationStoreLock(const ConfigurationStoreLock&) = delete;
  ConfigurationStoreLock& operator=(const ConfigurationStoreLock&) = delete;
};

}  // namespace SAL
