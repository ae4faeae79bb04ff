/*
 * Reads a shoot-date folder as a strict layout of date, cameras and clips, with at most one disc
 * folder between a camera and its clips. Parsing goes from the date folder down through open
 * parents, and one helper lists the visible folders and clips at each level. The first breach of
 * the layout throws CommandError with a text that names the folder at fault, so a returned
 * structure has at least one camera and each camera at least one clip. The two JSON forms, a
 * summary with counts and a full list of files, are built from that same structure.
 */
#include "workspace/rushes_structure.h"

#include <algorithm>

#include "common/command_error.h"
#include "common/path_names.h"
#include "common/process.h"
#include "common/utf8.h"
#include "shell/command_routes.h"
#include "workspace/folder_reader.h"

namespace velkora::workspace {
namespace {

constexpr std::string_view kLayout = "YYYY-MM-DD / <camera> / [<disc label> /] *.mp4|*.mov";

// The visible entries of a folder (valid UTF-8 names that do not begin with a dot) that are
// folders, and its clips (visible regular files named *.mp4 or *.mov in any case) sorted by
// name, both judged through links. Folders keep the listing order.
struct VisibleEntries {
  std::vector<std::string> folders;
  std::vector<LocalRushFile> clips;
};

// Hidden and undecodable names are dropped before anything is counted, so a folder named ".cache"
// does not count as a disc folder or a camera. Entries that are neither folder nor regular file
// are ignored, as are files with other extensions.
VisibleEntries read_visible(OpenFolder& folder, const std::string& path) {
  VisibleEntries out;
  FolderEntry entry;
  while (folder.next(entry)) {
    const std::string_view name = entry.name();
    if (name.starts_with('.') || !utf8_valid(name))
      continue;
    switch (entry.kind()) {
      case EntryKind::Folder:
        out.folders.emplace_back(name);
        break;
      case EntryKind::File:
        if (has_extension_in(name, {"mp4", "mov"}))
          out.clips.push_back({utf8_lossy(join_path(path, name)), std::string(name), entry.size()});
        break;
      default:
        break;
    }
  }
  std::stable_sort(out.clips.begin(), out.clips.end(),
                   [](const LocalRushFile& a, const LocalRushFile& b) { return a.name < b.name; });
  return out;
}

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Accepts two shapes: clips directly in the camera folder, or exactly one subfolder with clips
// directly inside it. The first gives no disc label, the second uses the subfolder's name as the
// label.
LocalRushCamera read_camera(OpenFolder& date_folder, const std::string& date_path,
                            const std::string& camera) {
  const std::string camera_path = join_path(date_path, camera);
  int err = 0;
  auto folder = date_folder.open_child(camera, &err);
  if (!folder)
    throw CommandError("Couldn't read camera " + in_quotes(camera) + ": " + os_error_text(err));
  VisibleEntries entries = read_visible(*folder, camera_path);
  // This comes before the look at loose clips, so a camera with two subfolders and loose clips is
  // reported for its subfolders. After it the folder list holds none or one.
  if (entries.folders.size() > 1) {
    throw CommandError("Camera " + in_quotes(camera) + " has " +
                       std::to_string(entries.folders.size()) +
                       " subfolders. A camera may contain at most one disc-label folder.");
  }
  if (entries.folders.empty()) {
    if (entries.clips.empty()) {
      throw CommandError("Camera " + in_quotes(camera) +
                         " contains no .mp4 / .mov clips (and no disc-label folder).");
    }
    return {camera, std::nullopt, std::move(entries.clips)};
  }
  // Refers into `entries`, which therefore must not change or move its folder list until the
  // return below has copied the label.
  const std::string& disc = entries.folders.front();
  if (!entries.clips.empty()) {
    throw CommandError("Camera " + in_quotes(camera) +
                       " mixes a disc-label folder with loose files. Put the clips inside the "
                       "disc-label folder.");
  }
  const std::string disc_name = in_quotes(camera + "/" + disc);
  // Opened through the camera folder already open, with `err` used again for this second open.
  auto disc_folder = folder->open_child(disc, &err);
  if (!disc_folder)
    throw CommandError("Couldn't read disc " + disc_name + ": " + os_error_text(err));
  VisibleEntries disc_entries = read_visible(*disc_folder, join_path(camera_path, disc));
  if (!disc_entries.folders.empty()) {
    throw CommandError("Disc-label folder " + disc_name +
                       " has nested subfolders. The clips must sit directly inside the "
                       "disc-label folder.");
  }
  if (disc_entries.clips.empty())
    throw CommandError("Disc-label folder " + disc_name + " contains no .mp4 / .mov clips.");
  return {camera, disc, std::move(disc_entries.clips)};
}

}  // namespace

// Checks the form and the ranges, not the calendar: "2024-05-17" gives month 5 and day 17 and
// passes, "2024-13-01" fails on the month, and "2024-02-31" passes because any day up to 31 is
// taken for every month.
bool is_shoot_date(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-')
    return false;
  // Every position except the two hyphens must be an ASCII digit; the arithmetic below relies on
  // this.
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9')
      return false;
  }
  const int month = (name[5] - '0') * 10 + (name[6] - '0');
  const int day = (name[8] - '0') * 10 + (name[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

RushesStructure parse_rushes_structure(const std::string& folder_path) {
  if (!is_folder(folder_path))
    throw CommandError("Not a folder: " + folder_path);

  const auto name = path_file_name(folder_path);
  // A path without a last name, or one that is not UTF-8, becomes the empty text. That fails the
  // date check, and the message then shows empty quotes.
  const std::string date = name && utf8_valid(*name) ? std::string(*name) : std::string();
  if (!is_shoot_date(date)) {
    throw CommandError("The selected folder must be a shoot date named YYYY-MM-DD (got " +
                       in_quotes(date) + "). Expected: " + std::string(kLayout));
  }

  int err = 0;
  auto date_folder = OpenFolder::open(folder_path, &err);
  if (!date_folder)
    throw CommandError("Couldn't read " + folder_path + ": " + os_error_text(err));
  const VisibleEntries date_entries = read_visible(*date_folder, folder_path);
  // Only the folders matter at this level: clips lying loose in the date folder are neither
  // reported nor an error.
  if (date_entries.folders.empty()) {
    throw CommandError("Shoot date " + in_quotes(date) +
                       " has no camera folders. Expected at least one: " + date +
                       "/<camera>/[<disc label>/]*.mp4|*.mov");
  }

  RushesStructure out{date, {}};
  // One bad camera fails the whole parse. Cameras are read in listing order and sorted afterwards,
  // so with several bad ones the error names the first listed, not the first by name.
  for (const std::string& camera : date_entries.folders)
    out.cameras.push_back(read_camera(*date_folder, folder_path, camera));
  std::stable_sort(
      out.cameras.begin(), out.cameras.end(),
      [](const LocalRushCamera& a, const LocalRushCamera& b) { return a.name < b.name; });
  return out;
}

namespace {

// A camera without a disc folder gets an explicit null, so the `diskLabel` key is present in every
// row.
ordered_json disk_label_json(const LocalRushCamera& camera) {
  return camera.disk_label ? ordered_json(*camera.disk_label) : ordered_json(nullptr);
}

}  // namespace

// The short form: a count per camera in place of the files, and the date in place of the folder
// path.
ordered_json rushes_summary_json(const RushesStructure& structure) {
  ordered_json cameras = ordered_json::array();
  for (const auto& camera : structure.cameras) {
    ordered_json row;
    row["name"] = camera.name;
    row["diskLabel"] = disk_label_json(camera);
    row["fileCount"] = camera.files.size();
    cameras.push_back(std::move(row));
  }
  ordered_json out;
  out["date"] = structure.date;
  out["cameras"] = std::move(cameras);
  return out;
}

// `folder_path` is passed in because the structure keeps only the date; it goes back to the page
// just as it was received.
ordered_json rushes_scan_json(const std::string& folder_path, const RushesStructure& structure) {
  ordered_json cameras = ordered_json::array();
  for (const auto& camera : structure.cameras) {
    ordered_json files = ordered_json::array();
    for (const auto& file : camera.files) {
      ordered_json row;
      row["path"] = file.path;
      row["name"] = file.name;
      row["size"] = file.size;
      files.push_back(std::move(row));
    }
    ordered_json row;
    row["name"] = camera.name;
    row["diskLabel"] = disk_label_json(camera);
    row["files"] = std::move(files);
    cameras.push_back(std::move(row));
  }
  ordered_json out;
  out["folderPath"] = folder_path;
  out["cameras"] = std::move(cameras);
  return out;
}

}  // namespace velkora::workspace

namespace velkora {

// Both commands run the same parse and differ only in the JSON they build, so a layout that one
// refuses is refused by the other with the same message. A change to the layout rules affects
// both.
void register_rushes_commands(CommandTable& table) {
  using namespace workspace;
  table.add("validate_rushes_structure", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto folder_path = args.get<std::string>("folderPath");
    return Answer::of(rushes_summary_json(parse_rushes_structure(folder_path)));
  });
  table.add("scan_local_rushes_folder", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto folder_path = args.get<std::string>("folderPath");
    return Answer::of(rushes_scan_json(folder_path, parse_rushes_structure(folder_path)));
  });
}

}  // namespace velkora
