// Which redirects a download follows: up to https anywhere, or on the same server; never down
// from https to http, nor to another http server.
#include <gtest/gtest.h>

#include "updater/CCKwo_UpdateFile.h"

namespace {

TEST(NovrelRedirect, NeverDownToHttpNorToAnotherPlainServer) {
  const struct {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"https://updates.test/a/Novrel.xml", "https://mirror.test/b/Novrel.xml", true},
      {"http://10.0.0.5:8080/Novrel.xml", "http://10.0.0.5:8080/other/Novrel.xml", true},
      {"http://10.0.0.5/Novrel.xml", "https://cdn.test/Novrel.xml", true},
      {"https://updates.test/Novrel.xml", "http://updates.test/Novrel.xml", false},
      {"https://updates.test/Novrel.xml", "HTTP://updates.test/Novrel.xml", false},
      {"http://10.0.0.5:8080/Novrel.xml", "http://10.0.0.6:8080/Novrel.xml", false},
      {"http://10.0.0.5:8080/Novrel.xml", "http://10.0.0.5:8081/Novrel.xml", false},
      {"http://10.0.0.5/Novrel.xml", "http://10.0.0.5@evil.test/Novrel.xml", false},
      {"http://10.0.0.5/Novrel.xml", "ftp://10.0.0.5/Novrel.xml", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(novrel::IsAllowedRedirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

}  // namespace
