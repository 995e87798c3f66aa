// The SQLite functions the system calls, opened from the library the first
// time one of them runs. A client that keeps no database open (an idle
// registered client) then does not map the library at all; a build that
// records shared libraries only where a symbol of theirs is used leaves it
// out of the program's needed list, and this file takes the calls.
//
// Each function here has the signature of <sqlite3.h> and forwards to the
// library's own; they are hidden with the rest of the code, so the library
// never calls them in place of its own. Should the library not open, a
// database does not open either (SQLITE_CANTOPEN) and nothing else can be
// reached without one.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdarg>

namespace {

// X(return type, name, parameters, arguments)
#define RCSE_SQLITE_FUNCTIONS(X)                                                                                  \
  X(int, sqlite3_close, (sqlite3 * a), (a))                                                                       \
  X(int, sqlite3_close_v2, (sqlite3 * a), (a))                                                                    \
  X(int, sqlite3_busy_timeout, (sqlite3 * a, int b), (a, b))                                                      \
  X(int, sqlite3_wal_autocheckpoint, (sqlite3 * a, int b), (a, b))                                                \
  X(int, sqlite3_exec, (sqlite3 * a, const char* b, int (*c)(void*, int, char**, char**), void* d, char** e),    \
    (a, b, c, d, e))                                                                                              \
  X(int, sqlite3_errcode, (sqlite3 * a), (a))                                                                     \
  X(int, sqlite3_extended_errcode, (sqlite3 * a), (a))                                                            \
  X(const char*, sqlite3_errmsg, (sqlite3 * a), (a))                                                              \
  X(int, sqlite3_changes, (sqlite3 * a), (a))                                                                     \
  X(int, sqlite3_prepare, (sqlite3 * a, const char* b, int c, sqlite3_stmt** d, const char** e), (a, b, c, d, e)) \
  X(int, sqlite3_prepare_v2, (sqlite3 * a, const char* b, int c, sqlite3_stmt** d, const char** e),               \
    (a, b, c, d, e))                                                                                              \
  X(int, sqlite3_step, (sqlite3_stmt * a), (a))                                                                   \
  X(int, sqlite3_reset, (sqlite3_stmt * a), (a))                                                                  \
  X(int, sqlite3_finalize, (sqlite3_stmt * a), (a))                                                               \
  X(int, sqlite3_clear_bindings, (sqlite3_stmt * a), (a))                                                         \
  X(sqlite3*, sqlite3_db_handle, (sqlite3_stmt * a), (a))                                                         \
  X(const char*, sqlite3_sql, (sqlite3_stmt * a), (a))                                                            \
  X(int, sqlite3_data_count, (sqlite3_stmt * a), (a))                                                             \
  X(int, sqlite3_bind_parameter_index, (sqlite3_stmt * a, const char* b), (a, b))                                 \
  X(int, sqlite3_bind_text, (sqlite3_stmt * a, int b, const char* c, int d, void (*e)(void*)), (a, b, c, d, e))   \
  X(int, sqlite3_bind_blob, (sqlite3_stmt * a, int b, const void* c, int d, void (*e)(void*)), (a, b, c, d, e))   \
  X(int, sqlite3_bind_zeroblob, (sqlite3_stmt * a, int b, int c), (a, b, c))                                      \
  X(int, sqlite3_bind_int, (sqlite3_stmt * a, int b, int c), (a, b, c))                                           \
  X(int, sqlite3_bind_int64, (sqlite3_stmt * a, int b, sqlite3_int64 c), (a, b, c))                               \
  X(int, sqlite3_bind_double, (sqlite3_stmt * a, int b, double c), (a, b, c))                                     \
  X(int, sqlite3_bind_null, (sqlite3_stmt * a, int b), (a, b))                                                    \
  X(int, sqlite3_column_count, (sqlite3_stmt * a), (a))                                                           \
  X(const char*, sqlite3_column_name, (sqlite3_stmt * a, int b), (a, b))                                          \
  X(int, sqlite3_column_type, (sqlite3_stmt * a, int b), (a, b))                                                  \
  X(int, sqlite3_column_int, (sqlite3_stmt * a, int b), (a, b))                                                   \
  X(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * a, int b), (a, b))                                       \
  X(double, sqlite3_column_double, (sqlite3_stmt * a, int b), (a, b))                                             \
  X(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * a, int b), (a, b))                                 \
  X(const void*, sqlite3_column_blob, (sqlite3_stmt * a, int b), (a, b))                                          \
  X(int, sqlite3_column_bytes, (sqlite3_stmt * a, int b), (a, b))                                                 \
  X(char*, sqlite3_vmprintf, (const char* a, va_list b), (a, b))                                                  \
  X(void, sqlite3_free, (void* a), (a))

struct Library {
  int (*open)(const char*, sqlite3**, int, const char*) = nullptr;
#define RCSE_SQLITE_POINTER(type, name, parameters, arguments) type(*name) parameters = nullptr;
  RCSE_SQLITE_FUNCTIONS(RCSE_SQLITE_POINTER)
#undef RCSE_SQLITE_POINTER

  Library() {
    void* handle = dlopen(RCSE_SQLITE_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    open = reinterpret_cast<decltype(open)>(dlsym(handle, "sqlite3_open_v2"));
    bool complete = open != nullptr;
#define RCSE_SQLITE_LOOKUP(type, name, parameters, arguments)       \
  name = reinterpret_cast<decltype(name)>(dlsym(handle, #name)); \
  complete = complete && name;
    RCSE_SQLITE_FUNCTIONS(RCSE_SQLITE_LOOKUP)
#undef RCSE_SQLITE_LOOKUP
    // Without every function no database opens. Kept loaded until the
    // process ends: a database may be opened again.
    if (!complete) open = nullptr;
  }
};

const Library& library() {
  static const Library loaded;
  return loaded;
}

// What a function answers when the library is not there (reached only
// with a null database or statement, or none at all).
template <typename T>
T none() {
  return T();
}
template <>
void none<void>() {}

}  // namespace

extern "C" {

int sqlite3_open_v2(const char* filename, sqlite3** database, int flags, const char* vfs) {
  const Library& l = library();
  if (!l.open) {
    if (database) *database = nullptr;
    return SQLITE_CANTOPEN;
  }
  return l.open(filename, database, flags, vfs);
}

#define RCSE_SQLITE_FORWARD(type, name, parameters, arguments) \
  type name parameters {                                      \
    const Library& l = library();                             \
    if (!l.name) return none<type>();                         \
    return l.name arguments;                                  \
  }
RCSE_SQLITE_FUNCTIONS(RCSE_SQLITE_FORWARD)
#undef RCSE_SQLITE_FORWARD

char* sqlite3_mprintf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char* text = sqlite3_vmprintf(format, arguments);
  va_end(arguments);
  return text;
}

}  // extern "C"
