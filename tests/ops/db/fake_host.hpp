// A scripted DbHost: statements answer from a table by their exact text
// (success with no output unless told otherwise), and every statement asked
// is recorded in order. One test thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ops/db/db_host.hpp"

namespace qorin::ops::db::testing {

class FakeDbHost : public DbHost {
 public:
  void answer(const std::string& statement, std::string output) {
    answers_.insert_or_assign(statement, DbResult<std::string>(std::move(output)));
  }
  void fail(const std::string& statement, DbError error) {
    answers_.insert_or_assign(statement, DbResult<std::string>(core::Err{error}));
  }
  // `outputs` in turn, one for each time `statement` is asked; the last
  // one again once they run out (the server's state changes between them).
  void answer_in_turn(const std::string& statement, std::vector<std::string> outputs) {
    turns_[statement] = std::move(outputs);
  }
  // What SHOW DATABASES lists.
  void databases(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + "\n";
    answer("SHOW DATABASES", out);
  }

  DbResult<std::string> execute(std::string_view statement) const override {
    statements.emplace_back(statement);
    if (auto turn = turns_.find(std::string(statement)); turn != turns_.end() && !turn->second.empty()) {
      std::string output = turn->second.front();
      if (turn->second.size() > 1) turn->second.erase(turn->second.begin());
      return output;
    }
    auto found = answers_.find(std::string(statement));
    if (found == answers_.end()) return std::string();
    return found->second;
  }

  mutable std::vector<std::string> statements;

 private:
  std::map<std::string, DbResult<std::string>> answers_;
  mutable std::map<std::string, std::vector<std::string>> turns_;
};

}  // namespace qorin::ops::db::testing
