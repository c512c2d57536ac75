#pragma once

// Forward declarations for record headers, which declare their JSON coding without pulling in
// Boost.JSON:
//
//   static MyRecord decode(const platform::json::ObjectReader& in);
//   void encode(platform::json::ObjectWriter& out) const;

namespace vorantide::platform::json {
class ObjectReader;
class ObjectWriter;
class ValueReader;
} // namespace vorantide::platform::json
