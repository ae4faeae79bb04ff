/*
 * Checks which strings count as links addressed to the application: one table of URLs is filtered
 * against a scheme list, another pins how a scheme is cut from a string, and a command line is
 * reduced to its URL arguments.
 */
#include "desktop/deep_link.h"

#include <gtest/gtest.h>

namespace velkora::desktop {
namespace {

TEST(DeepLinks, OnlyTheApplicationsSchemeIsAccepted) {
  static constexpr std::string_view schemes[] = {"com.velkora.desktop"};
  const std::vector<std::string> urls = {
      "com.velkora.desktop://callback?code=abc&state=x%20y",
      "COM.Velkora.Desktop://callback",  // schemes compare without regard to case
      "com.velkora.desktop:callback",
      "com.velkora.desktop.evil://callback",
      "com.velkora://callback",
      "https://example.com/com.velkora.desktop://callback",
      "file:///etc/passwd",
      "/home/user/com.velkora.desktop://x",
      "com.velkora.desktop",
      "",
  };
  EXPECT_EQ(
      accepted_deep_links(schemes, urls),
      (std::vector<std::string>{"com.velkora.desktop://callback?code=abc&state=x%20y",
                                "COM.Velkora.Desktop://callback", "com.velkora.desktop:callback"}));
  // An empty scheme list accepts nothing; it does not stand for every scheme.
  EXPECT_TRUE(accepted_deep_links({}, urls).empty());
}

TEST(DeepLinks, SchemesAndUrlArguments) {
  // An empty result means no scheme: a leading digit, a space before the colon, nothing in front
  // of it, or no colon at all.
  const std::pair<const char*, const char*> cases[] = {
      {"com.velkora.desktop://callback", "com.velkora.desktop"},
      {"a+b-c.d:rest", "a+b-c.d"},
      {"mailto:someone@example.com", "mailto"},
      {"1abc://x", ""},
      {"--automation", ""},
      {"/usr/bin/velkora", ""},
      {"no scheme://x", ""},
      {"plain", ""},
      {":empty", ""},
  };
  for (const auto& [url, scheme] : cases)
    EXPECT_EQ(url_scheme(url), scheme) << url;
  // No scheme list applies here, so "other:x" is kept just for having a scheme.
  const std::vector<std::string> args = {"--automation", "com.velkora.desktop://callback",
                                         "/tmp/file.mp4", "other:x"};
  EXPECT_EQ(url_arguments(args),
            (std::vector<std::string>{"com.velkora.desktop://callback", "other:x"}));
}

}  // namespace
}  // namespace velkora::desktop
