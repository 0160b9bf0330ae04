// Path text helpers. Paths are byte strings; nothing here touches the file
// system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace radu::path {

// Joins `rel` onto `base` with one "/" between them; an absolute `rel`
// replaces `base`, and a base ending in "/" gets no second separator.
std::string join(std::string_view base, std::string_view rel);
// The final component ("" for a path ending in "/").
std::string_view file_name(std::string_view p);
// Everything before the final component, without the trailing "/" ("" when
// there is none, "/" for a file in the root).
std::string_view parent(std::string_view p);

// The components of a path: "/" for the root of an absolute path, then each
// name between separators; empty names (repeated or trailing separators) and
// "." after the first component are skipped. The views point into `p`.
std::vector<std::string_view> components(std::string_view p);

}  // namespace radu::path
