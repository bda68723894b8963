# Sources kept out of the unity build's batches. One translation unit cannot
# hold two different file-level names of the same spelling (helpers in an
# anonymous namespace or static, type aliases, using-declarations), so every
# source gives its file-level helpers names that no other source of its target
# uses. A source that cannot do so may be listed here (a path from the top
# folder); it then compiles on its own, at the cost of parsing its headers
# once more.
# Sources that include SQLCipher's interface (zelto_sqlcipher.h), whose names
# are macros for its prefixed symbols, stay apart from every source that
# includes the system SQLite's.
set(ZELTO_UNITY_APART
  engine/connectors/cipherdb.cpp
  engine/connectors/journal_guard.cpp
  engine/testutil/sqlcipher_client.cpp
  engine/testutil/failing_sync_vfs.cpp
  engine/testutil/failing_sync_vfs_system.cpp
)
