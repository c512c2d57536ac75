#pragma once

// Statements collected to travel to the server together, in one round trip, and to run there one
// after another in the order they were added (Connection::pipeline):
//
//   pg::Pipeline p;
//   p.add("SELECT pg_advisory_xact_lock(48435)");
//   p.add("INSERT INTO events (task_id) VALUES ($1)", id);
//   const std::size_t read = p.add("SELECT title FROM tasks WHERE id = $1", id);
//   std::vector<pg::Result> results = co_await connection.pipeline(std::move(p));
//   use(results[read]);
//
// Only statements that need no result of an earlier one of the same pipeline belong together.

#include "platform/pg/param.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::pg {

class Pipeline {
public:
  struct Statement {
    std::string sql;
    std::vector<Param> params;
  };

  // Adds one statement with its parameters bound as $1, $2, ... (see param.h); returns its
  // position among the results.
  template <class... Params>
  std::size_t add(std::string_view sql, const Params&... params) {
    statements_.push_back(Statement{std::string(sql), std::vector<Param>{toParam(params)...}});
    return statements_.size() - 1;
  }

  bool empty() const { return statements_.empty(); }
  std::size_t size() const { return statements_.size(); }
  const std::vector<Statement>& statements() const { return statements_; }

private:
  std::vector<Statement> statements_;
};

} // namespace vorantide::platform::pg
