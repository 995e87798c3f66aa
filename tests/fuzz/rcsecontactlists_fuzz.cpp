// fuzz-links: rcseservice
// Sends one input through the capability monitor as the token list of
// uplink command 13 (first byte even) or 14 (odd): every contact of the list
// reaches the capability services in order and whole, and for command 13
// events 81 and 80 carry each contact and its number text exactly once, in
// lists of at most 300 items that fit the list buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RcseService/RcseCapabilityMonitor.h"
#include "RcseService/RcseConfigurationMonitor.h"
#include "RcseService/RcseIpcEventSender.h"
#include "RcseService/RcseIpcTokenList.h"

namespace {

struct Services : RcseObserverServices {
  std::vector<std::string> contacts;
  bool DiscoverRcseServices(const char*) override { return true; }
  bool DiscoverRcseVideoSharing(const char*, void*, int32_t) override { return true; }
  uint32_t GetCurrentRcseServices(const char* number, char* userPart) override {
    const size_t n = std::strlen(number);
    // A number text of up to 49 bytes; capable when the length is even.
    const size_t copy = n < 49 ? n : 49;
    std::memcpy(userPart, number, copy);
    userPart[copy] = '\0';
    return n % 2 == 0 ? 0x40 : 0;
  }
  int32_t OnContactAdded(const char* contact, int32_t* changed, bool) override {
    if (contact) contacts.push_back(contact);
    if (changed) *changed = 1;
    return 2;
  }
  void OnContactDeleted(const char* contact, int32_t* changed, bool) override {
    if (contact) contacts.push_back(contact);
    if (changed) *changed = 1;
  }
  void OnNotifyWindowStatus(const char*, int32_t) override {}
  bool RequestProvisioning(const char*, bool) override { return true; }
  void RequestSignOut() override {}
};

struct Sender : RcseIpcEventSender {
  std::vector<std::string> gainers, losers;
  bool Enqueue(IpcArgRecord& record) override {
    const int32_t code = record.GetCode();
    if (code != 80 && code != 81) abort();
    const char* text = nullptr;
    record.GetList25(&text);
    if (!text || std::strlen(text) + 1 > IpcTokenList::kCapacity) abort();
    std::vector<std::string> items;
    std::string item;
    for (const char* p = text; *p; ++p) {
      if (*p == '\x03') {
        items.push_back(item);
        item.clear();
      } else {
        item += *p;
      }
    }
    if (!item.empty() || items.empty() || items.size() > IpcTokenList::kMaxItems || items.size() % 2) abort();
    std::vector<std::string>& all = code == 81 ? gainers : losers;
    for (size_t i = 0; i < items.size(); i += 2) all.push_back(items[i]);
    return true;
  }
  bool IsAppRunning() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static RcseConfigurationMonitor configuration;
  const bool added = data[0] % 2 == 0;
  // The list as the record gives it: a text without its zero byte.
  std::string list(reinterpret_cast<const char*>(data + 1), size - 1);
  list = list.substr(0, list.find('\0'));
  if (list.size() >= IpcTokenList::kCapacity) return 0;

  Services services;
  Sender sender;
  RcseCapabilityMonitorParts parts;
  parts.sender = &sender;
  parts.bearerMonitor = false;
  RcseCapabilityMonitor monitor(nullptr, &configuration, std::move(parts));
  monitor.OnRcseObserverInitialized(nullptr, nullptr, &services);
  if (added)
    monitor.ContactsAdded(list.c_str());
  else
    monitor.ContactsDeleted(list.c_str());

  // The contacts the list holds, whole and in order.
  std::vector<std::string> expected;
  size_t start = 0;
  while (list.size() - start >= 2) {
    const size_t end = list.find('\x03', start);
    const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) expected.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (services.contacts != expected) abort();
  if (!added) {
    if (!sender.gainers.empty() || !sender.losers.empty()) abort();
    return 0;
  }
  // Every contact that fits a list item went out once, gainers by even
  // length; the rest were left out of the list, never cut.
  std::vector<std::string> gainers, losers;
  for (const std::string& contact : expected) {
    if (contact.size() > IpcTokenList::kMaxItem) continue;
    // The record's delimiter bytes travel as spaces.
    std::string sent = contact;
    for (size_t i = 0; i < sent.size(); ++i)
      if (sent[i] == '\x01' || (i == 0 && sent[i] == '\x02')) sent[i] = ' ';
    (contact.size() % 2 == 0 ? gainers : losers).push_back(sent);
  }
  if (sender.gainers != gainers || sender.losers != losers) abort();
  return 0;
}
