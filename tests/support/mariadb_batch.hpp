// The tests' own statements as `mysql --batch --skip-column-names` runs them
// when they are fed on its standard input, in the test process (see
// mariadb_session.hpp for why, and for where the real client stays).
//
// What a caller gets is what that client gives, byte for byte
// (mariadb_session_test.cpp holds the two side by side):
// - the input is split into statements as the client splits it: at the
//   delimiter outside quotes and comments, `DELIMITER x` at the start of a
//   statement changing it, empty statements passed over; each statement is
//   its own query, in one session opened for the call;
// - each row of every result set is a line, its fields separated by tabs,
//   SQL NULL printed as NULL, and in each field a backslash, tab, newline and
//   NUL byte written as \\, \t, \n and \0;
// - the first failing statement ends the run with exit status 1, and the
//   client's text on standard error: the statement between dashed lines,
//   then "ERROR <number> (<SQLSTATE>) at line <n>: <message>"; a login that
//   fails gives "ERROR <number> (<SQLSTATE>): <message>". What the
//   statements before it printed is kept.
// The client's own commands other than DELIMITER (\G, source, ...) are not
// understood here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/mariadb_session.hpp"

namespace qorin::test {

// The client's standard output, standard error and exit status.
struct BatchOutcome {
  std::string output;
  std::string error;
  int exit_status = 0;
};

BatchOutcome mysql_batch(std::string_view input, const Login& login = {});

// A statement of the input, and the line (from 1) on which it starts.
struct BatchStatement {
  std::string text;
  int line = 0;
};
std::vector<BatchStatement> batch_statements(std::string_view input);

// The line that batch mode prints for `row`, newline included.
std::string batch_line(const SqlRow& row);

// `sql` as the server's root: what it printed. A failure is a test failure
// (the statements and the client's error text in its message), and gives
// what was printed before it.
std::string root_sql(std::string_view sql);

// The same where a failure is an answer in itself: nothing then, and the
// error text in `*error` when asked for.
std::optional<std::string> try_root_sql(std::string_view sql, std::string* error = nullptr);

}  // namespace qorin::test
