#pragma once
// The file version of a shared library of ours, carried as an ELF note in the
// section ".note.rcse.version" (the version resource of the original
// platform): owner name "RCSE", type 1, and two 32-bit words, MS (major in the
// high 16 bits, minor in the low 16) and LS (build high, revision low).
// `readelf -n` shows it; a host reads it from the file without loading it.

#define RCSE_VERSION_NOTE_NAME "RCSE"
#define RCSE_VERSION_NOTE_TYPE 1

#define RCSE_VERSION_NOTE_TEXT_(x) #x
#define RCSE_VERSION_NOTE_TEXT(x) RCSE_VERSION_NOTE_TEXT_(x)

// Emits the note into the object being compiled: write it once, at namespace
// scope, in one source of the library. ms and ls are integer literals (or
// macros expanding to them).
#define RCSE_VERSION_NOTE(ms, ls)                                        \
  __asm__(".pushsection .note.rcse.version,\"a\",%note\n"                \
          ".balign 4\n"                                                  \
          ".long 5\n" /* name size, with its terminating zero */         \
          ".long 8\n" /* descriptor size: two words */                   \
          ".long " RCSE_VERSION_NOTE_TEXT(RCSE_VERSION_NOTE_TYPE) "\n"   \
          ".asciz \"" RCSE_VERSION_NOTE_NAME "\"\n"                      \
          ".balign 4\n"                                                  \
          ".long " RCSE_VERSION_NOTE_TEXT(ms) "\n"                       \
          ".long " RCSE_VERSION_NOTE_TEXT(ls) "\n"                       \
          ".popsection\n")
