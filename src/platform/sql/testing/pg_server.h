// A throwaway PostgreSQL server for tests.
//
// The first call starts a private server from the installed PostgreSQL
// binaries: a fresh cluster in a temporary directory, reachable only through
// a Unix socket in that directory, with fsync off. It runs as the "postgres"
// user when the tests run as root (the server refuses root), and is stopped
// and removed when the process exits (by a watchdog also when the process
// dies without cleaning up). When VESKO_TEST_PG_CONNINFO is set,
// that server is used instead and nothing is started.
#ifndef VESKO_PLATFORM_SQL_TESTING_PG_SERVER_H_
#define VESKO_PLATFORM_SQL_TESTING_PG_SERVER_H_

#include <string>

#include "base/error.h"

namespace vesko::platform::sql::testing {

// The directory of the PostgreSQL server binaries, or empty when none is
// installed.
std::string PostgresBinDir();

// The connection string of the shared test server, starting it on first use.
Result<std::string> TestServerConnInfo();

// A connection string whose default schema is a new, empty schema of the
// test server, so that each test starts from an empty database.
Result<std::string> FreshSchemaConnInfo();

}  // namespace vesko::platform::sql::testing

#endif  // VESKO_PLATFORM_SQL_TESTING_PG_SERVER_H_
