/*
 * Turns a SQL script into the text a batch client would print. mysql_batch opens a session, has
 * batch_statements split the whole script before the first query is sent, then runs the pieces in
 * order through that one session, so what one statement sets there is in force for the next.
 * batch_line and error_line render rows and failures. root_sql and try_root_sql both run on
 * mysql_batch with the default login and differ in what they make of a failure.
 */
#include "support/mariadb_batch.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace qorin::test {
namespace {

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// `word` must be lower case, since only the text is lowered. A blank has to follow the word, so
// "delimiters" or a word that ends the input does not match.
bool starts_with_word(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at <= word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return space(text[at + word.size()]);
}

std::string error_line(const SqlError& e) {
  return "ERROR " + std::to_string(e.code) + " (" + e.state + ")";
}

}  // namespace

std::vector<BatchStatement> batch_statements(std::string_view input) {
  enum class In { Code, Quote, LineComment, BlockComment };
  std::vector<BatchStatement> statements;
  std::string delimiter = ";";
  In in = In::Code;
  char quote = 0;
  int line = 1;
  // Where the statement being read starts: its first character that is
  // neither blank nor in a comment; npos while there is none yet.
  std::size_t begin = std::string_view::npos;
  int begin_line = 0;
  // Ends the statement just before `end`. With `begin` still npos there is nothing to send, which
  // is how ";;" and comment-only stretches yield no statement.
  const auto finish = [&](std::size_t end) {
    if (begin == std::string_view::npos) return;
    std::string_view text = input.substr(begin, end - begin);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    statements.push_back({std::string(text), begin_line});
    begin = std::string_view::npos;
  };
  std::size_t at = 0;
  while (at < input.size()) {
    const char c = input[at];
    const char next = at + 1 < input.size() ? input[at + 1] : '\0';
    switch (in) {
      case In::Code:
        // Tested only between statements, so a column called delimiter inside a query stays part
        // of that query.
        if (begin == std::string_view::npos && starts_with_word(input, at, "delimiter")) {
          // The client's own command: the rest of its line names the new
          // delimiter, up to the first blank.
          std::size_t from = at + 9;
          while (from < input.size() && input[from] != '\n' && space(input[from])) ++from;
          std::size_t to = from;
          while (to < input.size() && !space(input[to])) ++to;
          // A bare DELIMITER keeps the old one. An empty delimiter would match everywhere without
          // advancing `at`, and the loop would never end.
          if (to > from) delimiter = std::string(input.substr(from, to - from));
          while (to < input.size() && input[to] != '\n') ++to;
          // Stops on the newline, not past it, so the main loop still counts that line.
          at = to;
          continue;
        }
        if (input.compare(at, delimiter.size(), delimiter) == 0) {
          finish(at);
          at += delimiter.size();
          continue;
        }
        // Two dashes open a comment only before a blank or the end of input: "5--3" remains an
        // expression.
        if (c == '#' || (c == '-' && next == '-' && (at + 2 == input.size() || space(input[at + 2])))) {
          in = In::LineComment;
        } else if (c == '/' && next == '*' && at + 2 < input.size() && input[at + 2] != '!') {
          in = In::BlockComment;
          ++at;
        } else if (!space(c)) {
          if (begin == std::string_view::npos) {
            begin = at;
            begin_line = line;
          }
          if (c == '\'' || c == '"' || c == '`') {
            in = In::Quote;
            quote = c;
          }
        }
        break;
      case In::Quote:
        if (c == '\\' && quote != '`' && next != '\0') {
          // The escaped character is skipped, so a newline there must be counted here; the count
          // below sees only `c`, the backslash.
          if (next == '\n') ++line;
          ++at;
        } else if (c == quote) {
          in = In::Code;  // a doubled quote closes and opens again
        }
        break;
      case In::LineComment:
        if (c == '\n') in = In::Code;
        break;
      case In::BlockComment:
        if (c == '*' && next == '/') {
          in = In::Code;
          ++at;
        }
        break;
    }
    if (c == '\n') ++line;
    ++at;
  }
  // The last statement needs no delimiter.
  finish(input.size());
  return statements;
}

std::string batch_line(const SqlRow& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line.push_back('\t');
    if (!row[i]) {
      line += "NULL";
      continue;
    }
    for (const char c : *row[i]) {
      switch (c) {
        case '\0': line += "\\0"; break;
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        case '\\': line += "\\\\"; break;
        default: line.push_back(c);
      }
    }
  }
  line.push_back('\n');
  return line;
}

BatchOutcome mysql_batch(std::string_view input, const Login& login) {
  BatchOutcome outcome;
  auto session = MariadbSession::open(login);
  if (!session) {
    outcome.error = error_line(session.error()) + ": " + session.error().message + "\n";
    outcome.exit_status = 1;
    return outcome;
  }
  for (const BatchStatement& statement : batch_statements(input)) {
    const SqlReply reply = session->query(statement.text);
    for (const SqlResultSet& set : reply.result_sets) {
      // Rows are added before the error is looked at, so those that came with a failing reply are
      // kept.
      for (const SqlRow& row : set.rows) outcome.output += batch_line(row);
    }
    if (reply.error) {
      outcome.error = "--------------\n" + statement.text + "\n--------------\n\n" + error_line(*reply.error) +
                      " at line " + std::to_string(statement.line) + ": " + reply.error->message + "\n";
      outcome.exit_status = 1;
      break;
    }
  }
  return outcome;
}

std::string root_sql(std::string_view sql) {
  BatchOutcome outcome = mysql_batch(sql);
  // EXPECT, unlike ASSERT, does not return from the function, so the output can still be handed
  // back.
  EXPECT_EQ(outcome.exit_status, 0) << sql << "\n" << outcome.error;
  return std::move(outcome.output);
}

// On failure the output printed so far is dropped; on success `*error` is left untouched.
std::optional<std::string> try_root_sql(std::string_view sql, std::string* error) {
  BatchOutcome outcome = mysql_batch(sql);
  if (outcome.exit_status == 0) return std::move(outcome.output);
  if (error != nullptr) *error = std::move(outcome.error);
  return std::nullopt;
}

}  // namespace qorin::test
