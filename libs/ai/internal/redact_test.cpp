#include "ai/internal/redact.hpp"

#include <gtest/gtest.h>

namespace ai::internal {
namespace {

TEST(Redact, KeysThatFitAHeader) {
  const std::pair<std::string, bool> cases[] = {
      {"sk-or-v1-0123abcd", true},
      {"ключ", true},
      {"k\r\nX-Injected: yes", false},
      {"two words", false},
      {"tab\tkey", false},
      {"del\x7fkey", false},
      {"c1\xC2\x85key", false},
      {"nbsp\xC2\xA0key", false},
      {"em\xE2\x80\x83space", false},
      {"\xFF", false},
  };
  for (const auto& [key, fits] : cases) EXPECT_EQ(key_fits_header(key), fits) << key;
}

TEST(Redact, UserInfoOfProxyUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pass@proxy:3128", "user:pass"},
      {"user:pass@proxy:3128", "user:pass"},
      {"socks5h://a@b:c@proxy/", "a@b:c"},
      {"http://proxy:3128", ""},
      {"http://proxy/x@y", ""},
  };
  for (const auto& [url, info] : cases) EXPECT_EQ(url_user_info(url), info) << url;
}

TEST(Redact, CredentialsInLibraryLines) {
  const std::vector<std::string> secrets{"or-secret", "user:s3cr3t", ""};
  const std::pair<std::string, std::string> cases[] = {
      {"Uses proxy env variable http_proxy == 'http://user:s3cr3t@127.0.0.1:8080'",
       "Uses proxy env variable http_proxy == 'http://[redacted]@127.0.0.1:8080'"},
      {"Uses proxy env variable HTTP_PROXY == 'user:s3cr3t@127.0.0.1:8080'",
       "Uses proxy env variable HTTP_PROXY == '[redacted]@127.0.0.1:8080'"},
      {"POST http://bob:pw@host/v1 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"
       "authorization: Bearer abc\r\nAccept: */*\r\n\r\n",
       "POST http://[redacted]@host/v1 HTTP/1.1\r\nProxy-Authorization: [redacted]\r\n"
       "authorization: [redacted]\r\nAccept: */*\r\n\r\n"},
      {"key or-secret twice or-secret", "key [redacted] twice [redacted]"},
      {"Connected to provider.invalid port 80", "Connected to provider.invalid port 80"},
  };
  for (const auto& [line, redacted] : cases) EXPECT_EQ(redact_credentials(line, secrets), redacted) << line;
}

}  // namespace
}  // namespace ai::internal
