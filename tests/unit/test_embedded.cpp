// The served page names the launcher's service in its meta tag, escaped for an attribute.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "launcher/server/http/embedded.hpp"

namespace corvia::server {
namespace {

// Checks that indexPage fills the empty corvia-service tag of the embedded index.html with a given
// origin. Each case pairs an origin with the finished tag, in which quotes, angle brackets,
// ampersands and apostrophes have become entities.
struct Case {
  std::string_view origin;
  std::string_view tag;
};

TEST(IndexPage, PutsTheServiceOriginIntoItsMetaTagEscaped) {
  const Case cases[] = {
      {"https://corvia.example", R"(<meta name="corvia-service" content="https://corvia.example">)"},
      {"http://127.0.0.1:8123", R"(<meta name="corvia-service" content="http://127.0.0.1:8123">)"},
      {R"(https://x.test/"><script>alert('a&b')</script>)",
       R"(<meta name="corvia-service" content="https://x.test/&quot;&gt;&lt;script&gt;alert(&apos;a&amp;b&apos;)&lt;/script&gt;">)"},
  };
  const std::string original(findWebFile("index.html").value());
  for (const auto& [origin, tag] : cases) {
    const std::string page = indexPage(origin);
    EXPECT_NE(page.find(tag), std::string::npos) << origin;
    EXPECT_EQ(page.find(R"(content="">)"), std::string::npos) << origin;
    // Both sides are the page length without its tag, so once the filled tag has been found, equal
    // sizes mean that no text was added or dropped elsewhere.
    EXPECT_EQ(page.size() - tag.size(), original.size() - std::string_view(R"(<meta name="corvia-service" content="">)").size())
        << "only the tag changes: " << origin;
  }
}

}  // namespace
}  // namespace corvia::server
