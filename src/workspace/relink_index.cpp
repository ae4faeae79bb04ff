/*
 * Walks a folder tree depth first and sorts each proxy video it meets into one of three lists:
 * paired with a readable sidecar, without a sidecar, or with a bad one. One walker object carries
 * the result being filled and the chain of ancestor folders that stops link loops. Trouble with a
 * single sidecar becomes a row with a reason instead of an exception, so the walk goes on. The
 * JSON writers then turn the result into the page's key names.
 */
#include "workspace/relink_index.h"

#include "common/command_error.h"
#include "common/path_names.h"
#include "common/process.h"
#include "common/text_codec.h"
#include "common/utf8.h"
#include "shell/command_routes.h"
#include "workspace/file_io.h"
#include "workspace/folder_reader.h"

namespace velkora::workspace {
namespace {

// The name must be longer than the extension alone: ".mp4" has 4 characters and fails, "a.MP4" has
// 5 and passes, as case is ignored. The empty name that stands in for invalid UTF-8 fails here
// too.
bool is_proxy_name(std::string_view name) {
  if (name.size() <= 4)
    return false;
  const std::string_view tail = name.substr(name.size() - 4);
  return ascii_iequals(tail, ".mp4") || ascii_iequals(tail, ".mov");
}

// Holds a reference to the caller's result, which must outlive the walker. The recursion appends
// to it directly, so rows stand in walk order.
class RelinkWalk {
 public:
  explicit RelinkWalk(RelinkScanResult& out) : out_(out) {}

  void run(OpenFolder& top, const std::string& path) {
    // The top folder has no ancestor, which -1 expresses; the index that `add` returns becomes the
    // `self` of this level.
    walk(top, path, chain_.add(top.identity(), -1));
  }

 private:
  void walk(OpenFolder& folder, const std::string& path, int32_t self) {
    FolderEntry entry;
    while (folder.next(entry)) {
      const std::string_view raw = entry.name();
      // A name that is not UTF-8 counts as empty: never hidden, never a proxy.
      const std::string_view name = utf8_valid(raw) ? raw : std::string_view();
      if (name.starts_with('.'))
        continue;
      switch (entry.kind()) {
        case EntryKind::Folder:
          // Uses the raw name, because the checked one is empty for invalid UTF-8 and such a
          // folder could not be opened by it.
          enter(folder, join_path(path, raw), std::string(raw), self);
          break;
        case EntryKind::Missing:
          break;
        case EntryKind::File:
        // Entries that are neither folders nor regular files still count as proxies when the name
        // fits; the sidecar alone decides which list they join.
        case EntryKind::Other:
          if (is_proxy_name(name))
            add_proxy(folder, join_path(path, name), std::string(name));
          break;
      }
    }
  }

  void enter(const OpenFolder& parent, const std::string& path, const std::string& name,
             int32_t ancestors) {
    auto child = parent.open_child(name);
    if (!child)
      return;
    const FolderIdentity id = child->identity();
    // Compares with the ancestors only, not with every folder seen. A link back to an enclosing
    // folder ends here, but a folder reached through two sibling links is walked twice and its
    // proxies are listed twice.
    if (chain_.contains(ancestors, id))
      return;
    walk(*child, path, chain_.add(id, ancestors));
  }

  // Puts the proxy in exactly one list: every branch that reports a problem returns before the
  // entry is added. For "a.mp4" the sidecar is "a.mp4.json" in the same open folder.
  void add_proxy(const OpenFolder& folder, const std::string& proxy_path, const std::string& name) {
    const std::string sidecar_name = name + ".json";
    // The file name is valid UTF-8 by now, but folders above it may not be, so the whole path is
    // decoded lossily for output.
    std::string shown = utf8_lossy(proxy_path);
    if (!folder.exists(sidecar_name)) {
      out_.missing_sidecar.push_back(std::move(shown));
      return;
    }
    int err = 0;
    const auto text = folder.read_file(sidecar_name, kWholeFileReadLimit, &err);
    if (!text) {
      out_.bad_sidecar.push_back({std::move(shown), "read failed: " + file_read_error_text(err)});
      return;
    }
    if (!utf8_valid(*text)) {
      out_.bad_sidecar.push_back(
          {std::move(shown), "read failed: stream did not contain valid UTF-8"});
      return;
    }
    RelinkSidecar sidecar;
    try {
      sidecar = read_json_text<RelinkSidecar>(*text);
    } catch (const JsonReadError& e) {
      out_.bad_sidecar.push_back({std::move(shown), std::string("parse failed: ") + e.what()});
      return;
    }
    // An id made only of whitespace counts as empty. The trimmed text serves this test alone; the
    // entry keeps the id as the sidecar gave it.
    if (trim_unicode_whitespace(sidecar.sourceMobId).empty()) {
      out_.bad_sidecar.push_back({std::move(shown), "sidecar has empty sourceMobId"});
      return;
    }
    out_.entries.push_back({std::move(shown), std::move(sidecar)});
  }

  RelinkScanResult& out_;
  AncestorChain chain_;
};

}  // namespace

RelinkScanResult scan_relink_index(const std::string& folder) {
  if (!is_folder(folder))
    throw CommandError("Not a folder: " + folder);
  int err = 0;
  auto top = OpenFolder::open(folder, &err);
  if (!top)
    throw CommandError("Walk failed: " + os_error_text(err));
  RelinkScanResult out;
  RelinkWalk(out).run(*top, folder);
  return out;
}

ordered_json to_json(const RelinkSidecar& sidecar) {
  ordered_json out;
  out["sourceMobId"] = sidecar.sourceMobId;
  // Tests whether the optional holds a value, not the value itself: a `tcDropFrame` of false or an
  // `fps` of 0 is still written, while an absent one leaves its key out.
  const auto put = [&out](const char* key, const auto& value) {
    if (value)
      out[key] = *value;
  };
  put("originalPath", sidecar.originalPath);
  put("fps", sidecar.fps);
  put("fpsDen", sidecar.fpsDen);
  put("tcStart", sidecar.tcStart);
  put("tcDropFrame", sidecar.tcDropFrame);
  put("shootDate", sidecar.shootDate);
  put("camera", sidecar.camera);
  return out;
}

ordered_json to_json(const RelinkScanResult& result) {
  ordered_json entries = ordered_json::array();
  for (const auto& entry : result.entries) {
    ordered_json row;
    row["proxyPath"] = entry.proxy_path;
    row["sidecar"] = to_json(entry.sidecar);
    row["udtaFallback"] = false;
    entries.push_back(std::move(row));
  }
  ordered_json bad = ordered_json::array();
  for (const auto& row : result.bad_sidecar) {
    ordered_json item;
    item["proxyPath"] = row.proxy_path;
    item["reason"] = row.reason;
    bad.push_back(std::move(item));
  }
  ordered_json out;
  out["entries"] = std::move(entries);
  out["missingSidecar"] = result.missing_sidecar;
  out["badSidecar"] = std::move(bad);
  return out;
}

}  // namespace velkora::workspace

namespace velkora {

void register_relink_commands(CommandTable& table) {
  table.add("scan_relink_index", CommandKind::Sync, [](const Args& args, CommandContext&) {
    const auto folder = args.get<std::string>("folder");
    return Answer::of(workspace::to_json(workspace::scan_relink_index(folder)));
  });
}

}  // namespace velkora
