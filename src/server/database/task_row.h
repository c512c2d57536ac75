#pragma once

#include "server/api/task_records.h"

#include <string_view>

namespace vorantide::platform::pg {
class Row;
}

namespace vorantide::server {

// The 16 columns of `tasks` that every task read selects, in this order.
inline constexpr std::string_view kTaskColumns =
    "id, title, body, original_body, state, priority, project, source, task_type, is_auto_executable, "
    "execution_source, creator, assignee, created_at, updated_at, done_at";

// Maps one row of kTaskColumns onto a RemoteTask, values as stored. Columns 4 and 6 to 9 admit
// NULL in the schema but a task needs them: NULL there fails like a value of the wrong type, with
// the client's RowDecodingError naming the column.
RemoteTask taskFromRow(const platform::pg::Row& row);

} // namespace vorantide::server
