/*
 * Builds a RemoteTask from a row purely by position, so the indices, kTaskColumns and the member
 * order of RemoteTask must change together.
 */
#include "server/database/task_row.h"

#include "platform/pg/result.h"

namespace vorantide::server {

using platform::time::Timestamp;

RemoteTask taskFromRow(const platform::pg::Row& row) {
  // Braced initializers run left to right, so with several bad columns the lowest index is the one
  // reported.
  return RemoteTask{
      row.get<std::string>(0),
      row.get<std::string>(1),
      row.get<std::string>(2),
      row.get<std::string>(3),
      row.get<std::string>(4),
      row.get<std::string>(5),
      row.get<std::string>(6),
      row.get<std::string>(7),
      row.get<std::string>(8),
      row.get<bool>(9),
      row.get<std::optional<std::string>>(10),
      row.get<std::optional<std::string>>(11),
      row.get<std::optional<std::string>>(12),
      row.get<Timestamp>(13),
      row.get<Timestamp>(14),
      row.get<std::optional<Timestamp>>(15),
  };
}

} // namespace vorantide::server
