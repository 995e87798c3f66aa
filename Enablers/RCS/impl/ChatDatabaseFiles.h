#pragma once
// Where the messaging databases lie and how they are opened: in the service
// account's private local folder (optionally in a sub-folder of the current
// identity), files 0600; a damaged file (quick_check fails, or SQLite calls
// it corrupt or not a database) is logged at ERROR, moved aside as
// "<name>.corrupt-<ms>" with its -wal and -shm, and replaced by a fresh one.
#include <cstdint>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Containers/aString.h"
#include "SAL/Utils/Database.h"
#include "SIP/Stack/SIPStackIdentity.h"

namespace RCS {

// The identity's address without scheme and parameters as a folder name: "/",
// "\" and control bytes become "_"; "", "." and ".." are refused ("").
SAL::aString identityFolderName(const SAL::aString& address);

// The folder of the messaging databases, ending in "/": the local folder, and
// when useSubFolder is set and there is an identity, its sub-folder (created
// 0700). "" when the folder cannot be made or the name is refused.
SAL::aString chatDatabaseFolder(const SAL::SmartPtr<SIP::SIPStackIdentity>& identity, bool useSubFolder);

// True for the result codes that mean the file is damaged.
bool isCorruptCode(int sqliteCode);

// Checks the file at path: when it exists and is damaged it is moved aside
// with its -wal and -shm (logged at ERROR with name). True when moved.
bool quarantineIfDamaged(const char* path, const char* name);

// Moves the file and its -wal and -shm aside unconditionally (logged at ERROR).
void quarantineDatabase(const char* path, const char* name);

// Opens the database (created 0600 when missing, checked first); wal: the
// write-ahead journal with synchronous=FULL. Null when it cannot be opened.
SAL::SmartPtr<SAL::Database> openChatDatabase(const char* path, const char* name, bool wal);

// After a failed statement: when the connection reports damage, closes it
// and moves the file aside; true then (the caller opens a fresh one).
bool handleDamage(SAL::Database* database, const char* name);

}  // namespace RCS
