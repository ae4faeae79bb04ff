#pragma once

// The one layout of a shoot day's rushes that the workflow accepts:
//   YYYY-MM-DD / <camera> / [<disc label> /] *.mp4|*.mov
// checked by one rule set that stops at the first broken rule with a text for the user.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"

namespace velkora::workspace {

struct LocalRushFile {
  std::string path;  // decoded lossily
  std::string name;
  uint64_t size = 0;  // through links; 0 when it cannot be read
};

struct LocalRushCamera {
  std::string name;
  std::optional<std::string> disk_label;
  std::vector<LocalRushFile> files;  // sorted by name
};

struct RushesStructure {
  std::string date;                      // the shoot-date folder's name
  std::vector<LocalRushCamera> cameras;  // sorted by name
};

// True for a shoot date: exactly "YYYY-MM-DD", month 01-12, day 01-31 (not checked against
// the month).
bool is_shoot_date(std::string_view name);

// Checks `folder_path` against the layout; throws CommandError with the text of the first
// rule it breaks.
RushesStructure parse_rushes_structure(const std::string& folder_path);

// The answers of validate_rushes_structure and scan_local_rushes_folder.
ordered_json rushes_summary_json(const RushesStructure& structure);
ordered_json rushes_scan_json(const std::string& folder_path, const RushesStructure& structure);

}  // namespace velkora::workspace
