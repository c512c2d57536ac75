#pragma once

// One row of `confirmations`: a plan submitted for a person's confirmation.

#include "platform/sqlite/connection.h"
#include "platform/time/timestamp.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::core {

struct ConfirmationRow {
  static constexpr std::string_view tableName = "confirmations";

  std::optional<std::int64_t> id = std::nullopt; // assigned by the database on insert
  std::string taskId;
  std::string plan;
  std::string changes; // JSON array of strings
  std::string status;  // "pending", "approved" or "rejected"
  std::optional<std::string> rejectionReason = std::nullopt;
  platform::time::Timestamp createdAt{};
  std::optional<platform::time::Timestamp> resolvedAt = std::nullopt;

  static ConfirmationRow decode(const platform::sqlite::Row& row);

  // Inserts the row; without an id the database assigns the next one, which is answered (the
  // record itself is left as it is).
  std::int64_t insert(platform::sqlite::Connection& db) const;
  // Sets every column of the row with this id; false when the record has no id or no row has it.
  bool update(platform::sqlite::Connection& db) const;
  void save(platform::sqlite::Connection& db) const;

  static std::optional<ConfirmationRow> fetchOne(platform::sqlite::Connection& db, std::int64_t id);
  // In id order.
  static std::vector<ConfirmationRow> fetchAll(platform::sqlite::Connection& db);

  bool operator==(const ConfirmationRow&) const = default;
};

} // namespace vorantide::core
