#pragma once

// The projection's schema as its eleven named migrations, in the order in which they run.

#include "platform/sqlite/migrator.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace vorantide::core {

struct ProjectionMigration {
  std::string_view name;
  std::string_view sql; // run as one script, without arguments
};

std::span<const ProjectionMigration> projectionMigrations();

// A migrator holding the first `count` migrations (all of them by default). Files written by
// older versions hold a prefix of the list; the rest is applied when they are opened.
platform::sqlite::Migrator projectionMigrator(std::size_t count = projectionMigrations().size());

} // namespace vorantide::core
