# SQLite for the history store (src/record), as the target kestrel_sqlite3.
# Linux: Debian's shared library through pkg-config. Windows: compiled into
# the programs from SQLite's amalgamation, which scripts/fetch-sqlite.sh
# fetches (pinned and checked) outside the source tree; nothing of it is kept
# in git.
if(NOT WIN32)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  add_library(kestrel_sqlite3 INTERFACE)
  target_link_libraries(kestrel_sqlite3 INTERFACE PkgConfig::SQLITE3)
  return()
endif()

set(KESTREL_SQLITE_AMALGAMATION_DIR "" CACHE PATH
    "Folder holding SQLite's sqlite3.c and sqlite3.h for the Windows build (scripts/fetch-sqlite.sh prints it)")
if(NOT EXISTS "${KESTREL_SQLITE_AMALGAMATION_DIR}/sqlite3.c" OR
   NOT EXISTS "${KESTREL_SQLITE_AMALGAMATION_DIR}/sqlite3.h")
  message(FATAL_ERROR "SQLite's amalgamation is missing: configure with "
                      "-DKESTREL_SQLITE_AMALGAMATION_DIR=$(scripts/fetch-sqlite.sh) (scripts/build-windows.sh does)")
endif()

enable_language(C)
add_library(kestrel_sqlite3 STATIC ${KESTREL_SQLITE_AMALGAMATION_DIR}/sqlite3.c)
target_include_directories(kestrel_sqlite3 SYSTEM PUBLIC ${KESTREL_SQLITE_AMALGAMATION_DIR})
target_compile_definitions(kestrel_sqlite3 PRIVATE
  # Serialized, as Debian builds it: the command line's boards write from
  # threads of their own (they take turns on the connection, but the same
  # build everywhere is one less difference between the platforms).
  SQLITE_THREADSAFE=1
  # Strings in double quotes are an error, not a quietly taken string.
  SQLITE_DQS=0
  # The store sets FULL itself; a connection that does not (a test's
  # check) is no weaker.
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=2
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  # Nothing loads code into the program, nor shares a cache between
  # connections, nor calls what SQLite keeps only for old programs.
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_OMIT_DEPRECATED)
# SQLite's own code, built as it comes: no warnings of ours for it.
target_compile_options(kestrel_sqlite3 PRIVATE -w)
