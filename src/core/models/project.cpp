/*
 * Builds the catch-all project and codes a project as a JSON object. decode() asks for all four
 * keys as required, both lists included, and encode() writes the same four.
 */
#include "core/models/project.h"

#include "platform/json/codec.h"

namespace vorantide::core {

// The initialisers are positional and follow the declaration order of the members, so reordering
// those in the struct would swap values here.
Project Project::defaultProject() { return Project{std::string(defaultID), "未分类", {}, {}}; }

Project Project::decode(const platform::json::ObjectReader& in) {
  Project p;
  p.id = in.required<std::string>("id");
  p.name = in.required<std::string>("name");
  p.pathPrefixes = in.required<std::vector<std::string>>("pathPrefixes");
  p.keywords = in.required<std::vector<std::string>>("keywords");
  return p;
}

void Project::encode(platform::json::ObjectWriter& out) const {
  out.field("id", id);
  out.field("name", name);
  out.field("pathPrefixes", pathPrefixes);
  out.field("keywords", keywords);
}

} // namespace vorantide::core
