/*
 * Pins down the built-in table of command grants and the rule that applies it. The first two tests
 * compare the table's contents with fixed lists and counts, so a change to the grants has to be
 * made here as well. The last two check the decision itself: allows looks for the command key and
 * the window label, and label_matches does the pattern matching on labels.
 */
#include "context/capabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "context/app_context.h"
#include "context/page_files.h"

namespace velkora::context {
namespace {

// Counts keys by namespace, so an added or dropped command shows up under its own plugin as well
// as in the total of 128.
TEST(CapabilityGrants, TheTableHoldsTheCommandsOfEveryNamespace) {
  const CapabilityGrants& grants = capability_grants();
  std::map<std::string, size_t> per_namespace;
  for (std::string_view key : grants.commands) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    const size_t bar = key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << key;
    // 7 is the length of "plugin:". In "plugin:window|set_focus" the bar is at 13, so six
    // characters from 7 give "window".
    ++per_namespace[std::string(key.substr(7, bar - 7))];
  }
  const std::map<std::string, size_t> expected = {
      {"app", 7},   {"deep-link", 1}, {"dialog", 3},  {"event", 4},   {"fs", 18},
      {"image", 5}, {"menu", 22},     {"path", 8},    {"process", 2}, {"resources", 1},
      {"shell", 3}, {"tray", 11},     {"updater", 4}, {"webview", 6}, {"window", 33},
  };
  EXPECT_EQ(per_namespace, expected);
  EXPECT_EQ(grants.commands.size(), 128u);
  EXPECT_TRUE(std::is_sorted(grants.commands.begin(), grants.commands.end()));
  // is_sorted accepts equal neighbours, so the set's size is what rules out duplicate keys.
  EXPECT_EQ(std::set<std::string_view>(grants.commands.begin(), grants.commands.end()).size(),
            grants.commands.size());
}

TEST(CapabilityGrants, WindowsAndScopesAreTheConfiguredOnes) {
  const CapabilityGrants& grants = capability_grants();
  EXPECT_EQ(
      std::vector<std::string_view>(grants.window_patterns.begin(), grants.window_patterns.end()),
      (std::vector<std::string_view>{"main", "popout-*", "blackout-shield"}));
  EXPECT_TRUE(grants.webview_patterns.empty());
  EXPECT_EQ(
      std::vector<std::string_view>(grants.file_scope_allow.begin(), grants.file_scope_allow.end()),
      (std::vector<std::string_view>{"$DOWNLOAD", "$DOWNLOAD/*",
                                     "$DOWNLOAD/velkora_multiviewer_exports/**"}));
  EXPECT_TRUE(grants.file_scope_deny.empty());
  EXPECT_TRUE(grants.shell_programs.empty());
  // The context hands the framework these very grants.
  const PageFileTable no_files{};
  // Compares addresses, not contents: the context has to point at the one shared table, and an
  // equal copy would fail.
  EXPECT_EQ(build_app_context(no_files).grants, &grants);
}

// A call needs both an exact key from the table and a label that fits a window pattern. "popout-"
// passes because the star may match nothing; "main-2" and "Main" fail because "main" has no
// wildcard and case counts. A trailing space in the key is enough to refuse it.
TEST(CapabilityGrants, CallsAreAllowedByKeyAndWindowLabel) {
  const CapabilityGrants& grants = capability_grants();
  struct Case {
    const char* key;
    const char* label;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|set_focus", "popout-1712345678901", true},
      {"plugin:window|set_focus", "main", true},
      {"plugin:window|set_focus", "blackout-shield", true},
      {"plugin:window|set_focus", "popout-", true},
      {"plugin:window|set_focus", "settings", false},
      {"plugin:window|set_focus", "main-2", false},
      {"plugin:window|set_focus", "xpopout-1", false},
      {"plugin:window|set_focus", "Main", false},
      {"plugin:window|set_focus", "", false},
      {"plugin:shell|execute", "main", true},  // granted; the shell's scope refuses it later
      {"plugin:fs|write_text_file", "popout-42", true},
      {"plugin:updater|download_and_install", "blackout-shield", true},
      {"plugin:app|framework_version", "main", true},
      // Keys outside the table are refused in every window.
      {"plugin:webview|clear_all_browsing_data", "main", false},
      {"plugin:webview|clear_all_browsing_data", "popout-1", false},
      {"plugin:window|set_content_protected", "main", false},
      {"plugin:fs|watch", "main", false},
      {"plugin:window|set_focus ", "main", false},
      {"plugin:window", "main", false},
      {"set_blackout_shield", "main", false},  // a core command needs no grant: not in the table
  };
  for (const Case& c : cases)
    EXPECT_EQ(grants.allows(c.key, c.label), c.allowed) << c.key << " in " << c.label;
}

// A star matches any run of characters, even an empty one, and "?" exactly one. The pattern has to
// cover the whole label: in "a*b*c" the stars take "XX" and "YY" of "aXXbYYc", but "aXXbYY" has no
// final "c".
TEST(CapabilityGrants, LabelPatternsAreGlobs) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"popout-*", "popout-1", true},
      {"popout-*", "popout-", true},
      {"popout-*", "popout", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*-shield", "blackout-shield", true},
      {"main", "main", true},
      {"main", "mainx", false},
  };
  for (const auto& [pattern, label, match] : cases)
    EXPECT_EQ(label_matches(pattern, label), match) << pattern << " ~ " << label;
}

}  // namespace
}  // namespace velkora::context
