// The logger tree. Its internals use the standard containers: the SAL
// containers report failed checks through the assert handler, which logs,
// so the logger must not depend on them.
#include "SAL/Log/Logger.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "SAL/Log/Appender.h"
#include "SAL/Log/Assert.h"
#include "SAL/Log/LogChannel.h"
#include "SAL/Log/LoggingEvent.h"
#include "SAL/Utils/ConfigurationStore.h"
#if __has_include("SAL/Containers/aString.h")
#include "SAL/Containers/aString.h"
// Marks that the aString header was found, so that the aString overload of logRaw below is
// compiled only then.
#define SAL_LOGGER_HAS_ASTRING 1
#endif

namespace SAL {

namespace {

// The part of a Logger behind its untyped m_impl pointer. The children are not owned here, and
// both lists are changed under the tree's lock.
struct LoggerImpl {
  std::string name;
  std::vector<Logger*> children;
  std::vector<Appender*> appenders;  // each holds one reference
};

std::atomic<bool> g_shutdown{false};
// Raised by each shut-down so that channel caches look their logger up again. It starts at 1 while
// a cache starts at 0, so a fresh cache doesn't match.
std::atomic<unsigned> g_generation{1};

struct Registry {
  std::map<std::string, Logger*> loggers;  // by lower-case full name
  Logger* root = nullptr;
};
// Null until the first lookup and again after a shut-down. It is published with release order once
// the root is complete, so a thread that reads the pointer sees a finished tree.
std::atomic<Registry*> g_registry{nullptr};

// The logger tree's lock: guards the registry, the lookup and creation of
// loggers, the children and appender lists and the level fields. Recursive,
// because a failed check reported under it logs through the tree again.
// Never destroyed, so a lookup racing with shut-down never touches a freed lock.
std::recursive_mutex& treeLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}
using TreeGuard = std::lock_guard<std::recursive_mutex>;

LoggerImpl& implOf(const Logger* logger, void* impl) {
  (void)logger;
  return *static_cast<LoggerImpl*>(impl);
}

// The cast matters: tolower is undefined for negative char values, which bytes above 0x7F may
// have.
std::string lowerCase(const char* begin, size_t length) {
  std::string s(begin, length);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Equal only when both texts end together: "warn" matches "WARN", but "WARNING" doesn't, as its
// "I" meets the terminator.
bool equalsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

int levelOfWord(const char* word, int otherwise) {
  static const struct {
    const char* word;
    int level;
  } kWords[] = {{"FATAL", LOG_FATAL}, {"ERROR", LOG_ERROR}, {"WARN", LOG_WARN}, {"INFO", LOG_INFO},
                {"DEBUG", LOG_DEBUG}, {"OFF", LOG_OFF},     {"ALL", LOG_ALL}};
  for (const auto& w : kWords) {
    if (equalsNoCase(word, w.word)) return w.level;
  }
  return otherwise;
}

// The root has the empty name and the key "loglevel"; the logger "sip.via" has "sip.via.loglevel".
std::string levelKey(const std::string& name) { return name.empty() ? std::string("loglevel") : name + ".loglevel"; }

// Wall-clock time, used for the statistics interval; the durations themselves come from the
// monotonic logTicks.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

struct LoggerRegistry {
  // Call with the tree's lock held: the constructor reads the parent's levels and adds the new
  // logger to its children.
  static Logger* create(const std::string& name, Logger* parent) { return new (std::nothrow) Logger(name.c_str(), parent); }
  static LoggerImpl& impl(Logger* logger) { return *static_cast<LoggerImpl*>(logger->m_impl); }
  // Ends a logger without deleting it: its appenders are let go and it
  // passes nothing any more. A log statement on another thread may hold it
  // from its channel (found before the shut-down), so it stays allocated,
  // kept with the loggers of earlier shut-downs until the process ends.
  static void retire(Logger* logger) {
    logger->dropAppenders();
    // With all three at 0 the level tests of channelLogger and logEvent turn statements away, and
    // gather finds no appender level to follow.
    logger->m_Appenders_Level = 0;
    logger->m_Appenders_Level_P = 0;
    logger->m_threshold = 0;
    static std::vector<Logger*>* retired = new std::vector<Logger*>;  // reachable to the end
    retired->push_back(logger);
  }
};

// ---- level parsers ----

int Logger::parseRootLevel(const char* text) {
  // A missing or empty text opens the root fully, but a text of blanks only is trimmed to an empty
  // word, matches nothing and gives WARN. Blanks on both sides are dropped, so " debug\n" gives
  // DEBUG.
  if (!text || !*text) return LOG_ALL;
  const char* begin = text;
  const char* end = text + std::strlen(text);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(*begin)) ++begin;
  while (end > begin && blank(end[-1])) --end;
  return levelOfWord(std::string(begin, end).c_str(), LOG_WARN);
}

// Unlike the root's parser, a missing or empty text gives WARN, and only trailing blanks are
// dropped: "INFO \n" gives INFO, while " INFO" matches no word and gives WARN.
int Logger::parseLevel(const char* text) {
  if (!text) return LOG_WARN;
  std::string s(text);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  if (s.empty()) return LOG_WARN;
  return levelOfWord(s.c_str(), LOG_WARN);
}

// ---- construction ----

Logger::Logger(const char* name, Logger* parent) : m_impl(new LoggerImpl), m_parent(parent) {
  LoggerImpl& impl = implOf(this, m_impl);
  impl.name = name ? name : "";
  SAL_ASSERT_MSG(!parent || !impl.name.empty(), "!parent || m_name.getLength()");
  // The parent's level and appender maximum are copied, so a logger can compute its threshold
  // without walking up the tree. Being in the parent's children list is what keeps the copies
  // current: later changes arrive through parentLevelChanged and parentAppendersLevelChanged.
  if (parent) {
    m_Logger_Level_P = parent->effectiveLevel();
    m_Appenders_Level_P = parent->appendersMax();
    implOf(parent, parent->m_impl).children.push_back(this);
  }
  computeThreshold();
}

Logger::~Logger() {
  dropAppenders();
  delete static_cast<LoggerImpl*>(m_impl);
}

// The logger leaves each appender's list before the reference is released, because the release may
// destroy the appender, and its destructor checks that no logger is left.
void Logger::dropAppenders() {
  LoggerImpl& impl = implOf(this, m_impl);
  for (Appender* appender : impl.appenders) {
    auto& list = appender->m_loggers;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    appender->release();
  }
  impl.appenders.clear();
}

const char* Logger::getName() const { return implOf(this, m_impl).name.c_str(); }

// An event must pass both the logger's level and at least one appender. A logger at DEBUG whose
// most open appender is at WARN gets the threshold WARN, so INFO statements aren't even formatted.
void Logger::computeThreshold() { m_threshold = std::min(effectiveLevel(), appendersMax()); }

// ---- registry ----

namespace {

// Answers the tree, building it on first use; null when the logging is shut down or memory is
// short. The first test takes no lock, which keeps later lookups cheap.
Registry* ensureRegistry() {
  Registry* registry = g_registry.load(std::memory_order_acquire);
  if (registry) return registry;
  // Read before taking the registry lock, so the two locks never nest.
  const std::string rootLevel = ConfigurationStore::getStdString("loglevel", "ALL");
  Logger* root = nullptr;
  {
    TreeGuard guard(treeLock());
    if (g_shutdown.load()) return nullptr;
    // Another thread may have built the tree while the configuration was being read, so the
    // pointer is tested again under the lock.
    registry = g_registry.load(std::memory_order_acquire);
    if (registry) return registry;
    registry = new (std::nothrow) Registry;
    if (!registry) return nullptr;
    root = LoggerRegistry::create("", nullptr);
    if (!root) {
      delete registry;
      return nullptr;
    }
    registry->root = root;
    registry->loggers[""] = root;
    // The root's level is set before the registry is published, so no thread finds a root without
    // it. setLevel takes the tree's lock a second time here, which the recursive mutex allows.
    Logger::setLevel(root, Logger::parseRootLevel(rootLevel.c_str()));
    g_registry.store(registry, std::memory_order_release);
  }
  return registry;
}

}  // namespace

// Walks the dotted name from the root and creates the levels that don't exist yet. "SIP.Via" finds
// or creates "sip", then "sip.via" below it. Leading, trailing and doubled dots are skipped, and a
// null or empty name gives the root. Null is answered after a shut-down or when a logger can't be
// allocated.
Logger* Logger::getLogger(const char* name) {
  if (g_shutdown.load(std::memory_order_acquire)) return nullptr;
  Registry* registry = ensureRegistry();
  if (!registry) return nullptr;
  Logger* logger = registry->root;
  if (!name) return logger;
  const char* p = name;
  for (;;) {
    while (*p == ' ' || *p == '.') ++p;
    if (!*p) break;
    const char* end = std::strchr(p, '.');
    if (!end) end = p + std::strlen(p);
    const std::string component = lowerCase(p, size_t(end - p));
    const std::string& parentName = implOf(logger, logger->m_impl).name;
    const std::string fullName = logger == registry->root ? component : parentName + "." + component;
    Logger* child = nullptr;
    {
      TreeGuard guard(treeLock());
      // The lock is taken anew for each component, so a shut-down may have come in between and
      // taken this registry out of use. The map may be touched only while the registry is still
      // the published one.
      if (g_shutdown.load() || g_registry.load() != registry) return nullptr;
      auto it = registry->loggers.find(fullName);
      if (it != registry->loggers.end()) {
        child = it->second;
      } else {
        child = LoggerRegistry::create(fullName, logger);
        if (!child) return nullptr;
        registry->loggers[fullName] = child;
      }
    }
    // Done after the tree's lock is left, so that it doesn't nest with the configuration's lock.
    // It runs for loggers that already existed too, so a configured level replaces one set through
    // setLevel at the next lookup.
    const std::string key = levelKey(fullName);
    if (ConfigurationStore::isExplicitlySet(key.c_str())) {
      setLevel(child, parseLevel(ConfigurationStore::getStdString(key.c_str(), nullptr).c_str()));
    }
    logger = child;
    p = end;
  }
  return logger;
}

// Unlike getLogger, a missing root is reported as a failed check; the caller still has to expect
// null then.
Logger* Logger::getRootLogger() {
  Registry* registry = g_shutdown.load() ? nullptr : ensureRegistry();
  Logger* root = registry ? registry->root : nullptr;
  SAL_ASSERT_MSG(root, "root_logger");
  return root;
}

// The given level is only a default: an explicitly set "<name>.loglevel" wins. getLogger has
// already applied that key, and it is read again so that the default doesn't overwrite it.
void Logger::configureLevel(const char* name, int level) {
  Logger* logger = getLogger(name);
  if (!logger) return;
  const std::string key = levelKey(implOf(logger, logger->m_impl).name);
  if (ConfigurationStore::isExplicitlySet(key.c_str())) {
    level = parseLevel(ConfigurationStore::getStdString(key.c_str(), nullptr).c_str());
  }
  setLevel(logger, level);
}

void Logger::shutdown() {
  // The flag goes up before the lock is taken, so new calls turn back at once while the tree is
  // taken apart. The generation then makes the channels' cached loggers stale for a later restart.
  g_shutdown.store(true, std::memory_order_release);
  g_generation.fetch_add(1);
  TreeGuard guard(treeLock());
  Registry* registry = g_registry.exchange(nullptr);
  if (!registry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return;
  }
  Logger* root = registry->root;
  registry->root = nullptr;
  // Calls already past the shut-down test may still hold a logger: every
  // logger is retired rather than deleted, deepest names first, the root last.
  std::vector<std::pair<std::string, Logger*>> all(registry->loggers.begin(), registry->loggers.end());
  // A child's full name is longer than its parent's, as "sip.via" with 7 characters against "sip"
  // with 3, so sorting by length puts children before parents.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (auto& [name, logger] : all) {
    if (logger != root) LoggerRegistry::retire(logger);
  }
  LoggerRegistry::retire(root);
  // Frees only the name map; the loggers it pointed to live on in the retired list.
  delete registry;
}

// Only opens the gate again. The next lookup builds a new tree with a fresh root, so appenders
// have to be attached anew.
void Logger::clearShutdown() { g_shutdown.store(false, std::memory_order_release); }
bool Logger::isShutdown() { return g_shutdown.load(std::memory_order_acquire); }
unsigned Logger::generation() { return g_generation.load(std::memory_order_acquire); }

// ---- levels ----

void Logger::setLevel(Logger* logger, int level) {
  if (!logger || isShutdown()) return;
  TreeGuard guard(treeLock());
  logger->setOwnLevel(level);
}

// The new level is kept even when the effective level stays the same, as when a logger that
// inherits WARN is set to WARN. In that case neither the threshold nor the children need a change,
// and the walk down the tree is saved.
void Logger::setOwnLevel(int level) {
  const int oldEffective = effectiveLevel();
  m_level = level;
  const int newEffective = effectiveLevel();
  if (oldEffective == newEffective) return;
  computeThreshold();
  for (Logger* child : implOf(this, m_impl).children) child->parentLevelChanged(newEffective);
}

void Logger::parentLevelChanged(int level) {
  SAL_ASSERT_MSG(m_Logger_Level_P != level, "m_Logger_Level_P != level");
  // Stored even when this logger has a level of its own, so that a later return to LOG_INHERIT
  // finds the current value. Its own level also shields the loggers below it, so the change stops
  // here.
  m_Logger_Level_P = level;
  if (m_level != LOG_INHERIT) return;
  computeThreshold();
  for (Logger* child : implOf(this, m_impl).children) child->parentLevelChanged(level);
}

// Passes a new appender maximum down the tree and stops where it makes no difference. If the
// parent's maximum falls from INFO to WARN, a child with its own appender at DEBUG keeps DEBUG as
// its maximum, and so do the loggers below it.
void Logger::parentAppendersLevelChanged(int level) {
  SAL_ASSERT_MSG(m_Appenders_Level_P != level, "m_Appenders_Level_P != level");
  const int oldMax = appendersMax();
  m_Appenders_Level_P = level;
  const int newMax = appendersMax();
  if (newMax == oldMax) return;
  for (Logger* child : implOf(this, m_impl).children) child->parentAppendersLevelChanged(newMax);
  computeThreshold();
}

bool Logger::isEnabled(const Logger* logger, int level) {
  return logger && !isShutdown() && level <= logger->m_threshold;
}

// ---- appenders ----

int Logger::recomputeAppendersLevel(bool stopAtDebug) const {
  int level = 0;
  for (Appender* appender : implOf(this, m_impl).appenders) {
    level = std::max(level, appender->getLevel());
    if (stopAtDebug && level >= LOG_DEBUG) break;
  }
  return level;
}

// Attaching the same appender twice is ignored, so each pair of logger and appender has one
// reference and one entry in each list. The logger takes its own reference; the caller's is
// untouched.
void Logger::addAppender(Logger* logger, Appender* appender) {
  if (!logger || !appender || isShutdown()) return;
  TreeGuard guard(treeLock());
  LoggerImpl& impl = implOf(logger, logger->m_impl);
  if (std::find(impl.appenders.begin(), impl.appenders.end(), appender) != impl.appenders.end()) return;
  appender->addRef();
  auto& loggers = appender->m_loggers;
  SAL_ASSERT_MSG(std::find(loggers.begin(), loggers.end(), logger) == loggers.end(), "m_loggers.find(logger) == 0");
  loggers.push_back(logger);
  impl.appenders.push_back(appender);
  const int level = appender->getLevel();
  // Only an appender more open than all the others changes anything. The children and the
  // threshold are concerned only if it also exceeds what the ancestors' appenders already let
  // through.
  if (level > logger->m_Appenders_Level) {
    logger->m_Appenders_Level = level;
    if (level > logger->m_Appenders_Level_P) {
      for (Logger* child : impl.children) child->parentAppendersLevelChanged(level);
      logger->computeThreshold();
    }
  }
}

void Logger::removeAppender(Logger* logger, Appender* appender) {
  if (!logger || !appender || isShutdown()) return;
  TreeGuard guard(treeLock());
  LoggerImpl& impl = implOf(logger, logger->m_impl);
  auto it = std::find(impl.appenders.begin(), impl.appenders.end(), appender);
  if (it == impl.appenders.end()) return;
  auto& loggers = appender->m_loggers;
  auto own = std::find(loggers.begin(), loggers.end(), logger);
  SAL_ASSERT_MSG(own != loggers.end(), "it");
  if (own != loggers.end()) loggers.erase(own);
  impl.appenders.erase(it);
  const int level = appender->getLevel();
  SAL_ASSERT_MSG(level <= logger->m_Appenders_Level, "level <= m_Appenders_Level");
  // Only the removal of an appender at the maximum can lower it. With appenders at WARN and DEBUG,
  // removing the first leaves the maximum at DEBUG, while removing the second rescans and finds
  // WARN.
  if (level == logger->m_Appenders_Level) {
    const int oldMax = logger->appendersMax();
    logger->m_Appenders_Level = logger->recomputeAppendersLevel(false);
    const int newMax = logger->appendersMax();
    if (newMax != oldMax) {
      for (Logger* child : impl.children) child->parentAppendersLevelChanged(newMax);
      logger->m_threshold = std::min(logger->effectiveLevel(), newMax);
    }
  }
  // Released last, because this may be the final reference and the appender's level and logger
  // list are used above.
  appender->release();
}

// Called by setAppenderLevel when the appender already has its new level, which is why the old one
// is passed in. Works out whether this logger's maximum moves and tells the children only if it
// does.
void Logger::appenderLevelChanged(Appender* appender, int oldLevel) {
  SAL_ASSERT_MSG(appender, "appender");
  if (!appender || isShutdown()) return;
  TreeGuard guard(treeLock());
  SAL_ASSERT_MSG(oldLevel <= m_Appenders_Level, "old_level <= m_Appenders_Level");
  LoggerImpl& impl = implOf(this, m_impl);
  if (std::find(impl.appenders.begin(), impl.appenders.end(), appender) == impl.appenders.end()) {
    SAL_REPORT("(ap_test = appender, m_Appenders.find(ap_test))");
  }
  const int oldMax = appendersMax();
  const int newLevel = appender->getLevel();
  // The appender was below the maximum, so only a rise above it counts: at a maximum of INFO, a
  // change from WARN to ERROR does nothing and one to DEBUG raises it.
  if (oldLevel < m_Appenders_Level) {
    if (newLevel <= m_Appenders_Level) return;
    m_Appenders_Level = newLevel;
  } else {
    // The appender was at the maximum, so its change may raise or lower it. Another appender may
    // hold the same level, so all are looked at again.
    const int recomputed = recomputeAppendersLevel(true);
    if (recomputed == m_Appenders_Level) return;
    m_Appenders_Level = recomputed;
  }
  const int newMax = appendersMax();
  if (newMax == oldMax) return;
  for (Logger* child : impl.children) child->parentAppendersLevelChanged(newMax);
  computeThreshold();
}

void Logger::setAppenderLevel(Appender* appender, int level) {
  TreeGuard guard(treeLock());
  const int oldLevel = appender->m_level;
  if (level == oldLevel) return;
  // Stored before the loggers are told, since each of them reads the new value through getLevel.
  // The lock covers both steps, so no attach or detach falls between them.
  appender->m_level = level;
  const std::vector<Logger*> loggers = appender->m_loggers;
  for (Logger* logger : loggers) logger->appenderLevelChanged(appender, oldLevel);
}

// ---- dispatch and logging ----

namespace {

// The appenders one event goes to, each with a reference held, gathered
// under the tree's lock and served after it is left: an appender removed
// meanwhile still gets the event but stays alive until it is served.
class AppenderBatch {
 public:
  AppenderBatch() = default;
  AppenderBatch(const AppenderBatch&) = delete;
  AppenderBatch& operator=(const AppenderBatch&) = delete;
  ~AppenderBatch() {
    for (size_t i = 0; i < m_count; ++i) at(i)->release();
  }
  // The first eight appenders go into the fixed array, which spares a heap allocation for an
  // ordinary event. The ninth, index 8, becomes m_more[0], and at() reverses the same split.
  void add(Appender* appender) {
    appender->addRef();
    if (m_count < kInline) m_inline[m_count] = appender;
    else m_more.push_back(appender);
    ++m_count;
  }
  // Runs without the tree's lock, so a slow output doesn't hold up other threads' lookups.
  void deliver(LoggingEvent* event) {
    for (size_t i = 0; i < m_count; ++i) at(i)->doAppend(event);
  }

 private:
  static constexpr size_t kInline = 8;
  Appender* at(size_t i) const { return i < kInline ? m_inline[i] : m_more[i - kInline]; }
  Appender* m_inline[kInline] = {};
  std::vector<Appender*> m_more;
  size_t m_count = 0;
};

}  // namespace

struct LoggerAccess {
  // The root's appenders first, then down to the logger's own.
  static void gather(const Logger* logger, int level, AppenderBatch& batch) {
    SAL_ASSERT_MSG(logger->m_Appenders_Level >= level || logger->m_Appenders_Level_P >= level,
                   "m_Appenders_Level >= level || m_Appenders_Level_P >= level");
    // m_Appenders_Level_P covers the ancestors' appenders, so the walk climbs only while one of
    // them could take the event. Recursing before adding the own appenders gives the order from
    // the root down.
    if (logger->m_Appenders_Level_P >= level) {
      SAL_ASSERT_MSG(logger->m_parent, "m_parent");
      if (logger->m_parent) gather(logger->m_parent, level, batch);
    }
    if (logger->m_Appenders_Level >= level) {
      for (Appender* appender : implOf(logger, logger->m_impl).appenders) {
        // The logger's maximum only says that some appender takes the level; each is tested by
        // itself.
        if (appender->getLevel() >= level) batch.add(appender);
      }
    }
  }
};

void Logger::dispatch(LoggingEvent* event) {
  if (isShutdown()) return;
  AppenderBatch batch;
  {
    TreeGuard guard(treeLock());
    LoggerAccess::gather(this, event->getLevel(), batch);
  }
  batch.deliver(event);
}

// Expects the caller to have tested the level already, as the channel getters do. An event above
// the threshold is reported but still dispatched, where each appender's level decides. The answer
// 1 means dispatched, not that an appender wrote it; 0 means the logging is shut down.
int Logger::vlog(int level, const char* format, va_list args) {
  if (isShutdown()) return 0;
  if (level > m_threshold) SAL_REPORT("checkEvent(level)");
  LoggingEvent event(level, getName(), format ? format : "", args);
  dispatch(&event);
  return 1;
}

int Logger::log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = vlog(level, format, args);
  va_end(args);
  return result;
}

// Variable arguments can't be handed on directly to another variadic function, so each of the five
// level methods opens its own va_list and passes it to vlog.
#define SAL_LOGGER_LEVEL_OPERATION(operation, level) \
  int Logger::operation(const char* format, ...) {  \
    va_list args;                                   \
    va_start(args, format);                         \
    const int result = vlog(level, format, args);   \
    va_end(args);                                   \
    return result;                                  \
  }
SAL_LOGGER_LEVEL_OPERATION(debug, LOG_DEBUG)
SAL_LOGGER_LEVEL_OPERATION(info, LOG_INFO)
SAL_LOGGER_LEVEL_OPERATION(warn, LOG_WARN)
SAL_LOGGER_LEVEL_OPERATION(error, LOG_ERROR)
SAL_LOGGER_LEVEL_OPERATION(fatal, LOG_FATAL)
#undef SAL_LOGGER_LEVEL_OPERATION

int Logger::logRaw(int level, const char* text, int length) {
  if (isShutdown()) return 0;
  if (level > m_threshold) SAL_REPORT("checkEvent(level)");
  // The text goes in with its length and without a format, so a percent sign in it isn't taken for
  // a conversion.
  RawLoggingEvent event(level, getName(), text, length);
  dispatch(&event);
  return 1;
}

#ifdef SAL_LOGGER_HAS_ASTRING
int Logger::logRaw(int level, const aString& text) { return logRaw(level, text.c_str(), text.getLength()); }
#endif

int Logger::logEvent(const EventTarget& target, const char* format, ...) {
  const int64_t start = logTicks();
  Logger* logger = target.logger;
  // An event above the threshold is dropped without a report here, unlike in vlog, and the time of
  // a dropped statement isn't counted.
  if (!logger || isShutdown() || target.level > logger->m_threshold) return 0;
  va_list args;
  va_start(args, format);
  LoggingEvent* event = new (std::nothrow) LoggingEvent(target.level, logger->getName(), format ? format : "", args);
  va_end(args);
  if (!event) {
    SAL_REPORT("loggingEvent");
  } else {
    logger->dispatch(event);
    delete event;
  }
  recordLogTimeSince(start);
  return event ? 1 : 0;
}

// ---- log-time statistics ----

namespace {

// Starting value of a minimum, replaced by the first smaller time. In the nanoseconds of logTicks
// it is about 4.29 seconds.
constexpr int64_t kNoMinimum = 0xFFFFFFFFLL;

// The lock guards all the fields. intervalRead tells whether the configuration has been asked, and
// a length of 0 then means that nothing is counted.
struct Stats {
  std::mutex lock;
  bool started = false;
  bool intervalRead = false;
  int64_t intervalLength = 0;
  LogTimeStatistics values;
};

Stats& stats() {
  // Never destroyed, so statements logged while the process ends still find it.
  static Stats* s = new Stats;
  return *s;
}

}  // namespace

// Adds one log statement's time to the totals and to the current interval, and now and then logs a
// summary on the channel "sal.log".
void Logger::recordLogTime(int64_t ticks) {
  Stats& s = stats();
  int64_t intervalLength;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    intervalLength = s.intervalLength;
    // -1 marks a length not read yet. The configuration is asked without holding the statistics
    // lock; if two threads do so together, the first to store its value wins and both go on with
    // that one.
    if (!s.intervalRead) intervalLength = -1;
  }
  if (intervalLength < 0) {
    intervalLength = ConfigurationStore::getInt("sal.log.statstime", 30000);
    // A negative setting counts as 0, which switches the statistics off.
    if (intervalLength < 0) intervalLength = 0;
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.intervalRead) {
      s.intervalRead = true;
      s.intervalLength = intervalLength;
      s.values.intervalLengthMs = intervalLength;
    }
    intervalLength = s.intervalLength;
  }
  if (intervalLength == 0) return;
  const int64_t now = nowMs();
  bool report = false;
  LogTimeStatistics copy;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    LogTimeStatistics& v = s.values;
    if (!s.started) {
      s.started = true;
      v.intervalStartMs = now;
      v.totalMin = v.intervalMin = kNoMinimum;
      v.totalMax = v.intervalMax = ticks;
    }
    v.totalMin = std::min(v.totalMin, ticks);
    v.totalMax = std::max(v.totalMax, ticks);
    v.totalSum += ticks;
    v.totalCount += 1;
    v.intervalMin = std::min(v.intervalMin, ticks);
    v.intervalMax = std::max(v.intervalMax, ticks);
    v.intervalSum += ticks;
    v.intervalCount += 1;
    // Both conditions must hold. With the default of 30000 ms, five statements in 31 seconds give
    // no summary yet; the sixth brings it.
    if (now - v.intervalStartMs > intervalLength && v.intervalCount >= 6) {
      // The copy is taken before the interval is reset, and the summary is logged from it after
      // the lock is left. Logging under the lock would come back into this function and block on
      // the same mutex, which isn't recursive.
      copy = v;
      v.intervalMin = kNoMinimum;
      v.intervalMax = v.intervalSum = v.intervalCount = 0;
      v.intervalStartMs = now;
      v.reports += 1;
      report = true;
    }
  }
  if (!report) return;
  static LogChannelCache s_channel;
  const int64_t start = logTicks();
  Logger* logger = channelLogger(s_channel, "sal.log", LOG_INFO);
  if (!logger) return;
  // Nanoseconds to whole microseconds, rounded down: 2500000 gives 2500 and 1500 gives 1.
  auto us = [](int64_t t) { return int(t * 1000000 / 1000000000); };
  // The interval is printed in whole seconds' worth of milliseconds, so 31400 appears as 31000ms.
  // Neither average divides by zero, as a report needs at least six entries.
  logger->log(LOG_INFO,
              "Log times min/average/max: %d us / %d us / %d us (times over last %dms: %d us / %d us / %d us)",
              us(copy.totalMin), us(copy.totalSum / copy.totalCount), us(copy.totalMax),
              int((now - copy.intervalStartMs) / 1000 * 1000), us(copy.intervalMin),
              us(copy.intervalSum / copy.intervalCount), us(copy.intervalMax));
  // Calls recordLogTime again for the summary's own time. This doesn't go on without end, because
  // the interval has just been reset and needs six new entries.
  recordLogTimeSince(start);
}

LogTimeStatistics Logger::getLogTimeStatistics() {
  Stats& s = stats();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.values;
}

// Also forgets the interval length, so the next log statement reads the configuration again.
void Logger::resetLogTimeStatistics() {
  Stats& s = stats();
  std::lock_guard<std::mutex> guard(s.lock);
  s.values = LogTimeStatistics();
  s.started = false;
  s.intervalRead = false;
  s.intervalLength = 0;
}

// ---- function names for the log statements ----

const char* qualifiedFunctionName(const char* prettyFunction, char* buffer, int size) {
  // Without a buffer there is nowhere to write, so a constant empty text is answered; a null
  // function name gives an empty text in the buffer.
  if (!buffer || size < 1) return "";
  buffer[0] = 0;
  if (!prettyFunction) return buffer;
  const char* begin = prettyFunction;
  const char* end = begin + std::strlen(begin);
  // Drop the template arguments the compiler appends: gcc's " [with T = ...]",
  // clang's " [T = ...]".
  if (const char* with = std::strstr(begin, " [with ")) {
    end = with;
  } else if (end > begin && end[-1] == ']') {
    // Looks back for the nearest " [" and cuts there only if " = " follows, so that "T f(T) [T =
    // int]" becomes "T f(T)" while other brackets stay.
    for (const char* p = end - 1; p > begin; --p) {
      if (p[-1] == ' ' && p[0] == '[') {
        if (std::strstr(p, " = ")) end = p - 1;
        break;
      }
    }
  }
  // The parameter list: the last ")" and its matching "(".
  const char* nameEnd = end;
  const char* close = nullptr;
  // Searching from the end for ")" passes over a trailing " const" or similar qualifier.
  for (const char* p = end; p > begin; --p) {
    if (p[-1] == ')') {
      close = p - 1;
      break;
    }
  }
  if (close) {
    // Counting depth finds the parenthesis that opens the whole list, not one inside it: for "void
    // f(int (*)(int))" the count returns to 0 only at the one after "f".
    int depth = 0;
    for (const char* p = close; p >= begin; --p) {
      if (*p == ')') ++depth;
      else if (*p == '(' && --depth == 0) {
        nameEnd = p;
        break;
      }
    }
  }
  // The name starts after the last blank outside template brackets and
  // parentheses ("operator<" aside; clang writes "(anonymous namespace)" and
  // "(lambda at ...)" inside names).
  const char* nameBegin = begin;
  int angle = 0;
  int paren = 0;
  for (const char* p = nameEnd; p > begin; --p) {
    const char c = p[-1];
    // "operator" has 8 letters, so p - 9 is its start when p[-1] is the symbol right after it. The
    // "<" or ">" of such a name must not count as a template bracket.
    const bool isOperator = (p - begin) >= 9 && std::strncmp(p - 9, "operator", 8) == 0;
    if (c == '>' && !isOperator) ++angle;
    else if (c == '<' && !isOperator && angle > 0) --angle;
    else if (c == ')') ++paren;
    else if (c == '(' && paren > 0) --paren;
    else if ((c == ' ' || c == '*' || c == '&') && angle == 0 && paren == 0) {
      nameBegin = p;
      break;
    }
  }
  // One spelling whatever the compiler: clang's "(anonymous namespace)" is
  // written as gcc's "{anonymous}".
  static const char kClangAnonymous[] = "(anonymous namespace)";
  static const char kAnonymous[] = "{anonymous}";
  int length = 0;
  // One byte is kept for the terminator, so a name too long for the buffer is cut at size - 1
  // characters.
  for (const char* p = nameBegin; p < nameEnd && length < size - 1;) {
    if (size_t(nameEnd - p) >= sizeof kClangAnonymous - 1 &&
        std::strncmp(p, kClangAnonymous, sizeof kClangAnonymous - 1) == 0) {
      for (const char* a = kAnonymous; *a && length < size - 1; ++a) buffer[length++] = *a;
      p += sizeof kClangAnonymous - 1;
    } else {
      buffer[length++] = *p++;
    }
  }
  buffer[length] = 0;
  return buffer;
}

}  // namespace SAL
