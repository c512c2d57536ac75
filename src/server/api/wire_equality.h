#pragma once

// Wire records compare text under Unicode canonical equivalence, so that the same words in
// composed and decomposed form are one value; everything else compares exactly.

#include <optional>
#include <string>
#include <vector>

namespace vorantide::server {

bool sameText(const std::string& a, const std::string& b);
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b);
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b);

} // namespace vorantide::server
