// Credentials on the way to the provider: proxy passwords and API keys stay
// out of the console and the log file, a key that would break the request's
// headers is refused, upper-case HTTP_PROXY is honoured (NO_PROXY too), and
// a provider's error text cannot smuggle terminal controls into the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/fake_provider.hpp"
#include "tests/support/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using core::testing::read_file;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using zorv_test::FakeProvider;
using zorv_test::ServerOptions;
using zorv_test::ServerProcess;

constexpr std::string_view kPassword = "s3cr3t-pass";
constexpr std::string_view kBasic = "dXNlcjpzM2NyM3QtcGFzcw==";  // base64 of user:s3cr3t-pass

// A server with `options`, a topic with content, and its transform call.
class Transform {
 public:
  explicit Transform(ServerOptions options) {
    auto started = ServerProcess::start(std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    server_.emplace(std::move(*started));
    json created = call("voiceservice.create_topic", {{"name", "Standup"}, {"parent_path", ""}});
    sid_ = created["result"]["sid"].get<std::string>();
    call("voiceservice.save_content", {{"topic_sid", sid_}, {"content", "we shipped it"}});
  }

  json call(std::string_view method, const json& params) {
    return zorv_test::rpc_call(server_->socket_path(), method, params);
  }
  json transform() { return call("voiceservice.transform_content", {{"topic_sid", sid_}, {"style", "summary"}}); }

  // Everything the server logged: console (both streams) and the log file.
  // Stops the server first, so that the writer has flushed.
  std::string everything_logged() {
    server_->stop();
    return read_file(server_->root() / "stdout.txt") + server_->stderr_text() +
           read_file(server_->home() / "zorv/var/logs/zorv/voice/server.log");
  }

  std::optional<ServerProcess> server_;
  std::string sid_;
};

// The provider sits behind a proxy that wants credentials (the fake takes
// the proxy's place and records what it got); both spellings of the
// variable are honoured and neither form of the password is ever logged.
TEST(ProxyCredentials, ReachTheProxyButNeverTheLog) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    FakeProvider proxy;
    ServerOptions options = zorv_test::only_provider(proxy, "or-secret-key");
    options.env["ZORV_OPENROUTER_BASE_URL"] = "http://provider.invalid/v1";
    options.env[variable] = "http://user:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(proxy.port());
    options.env["SPDLOG_LEVEL"] = "debug";
    for (const char* other : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      if (std::string_view(other) != variable) options.env[other] = std::string(zorv_test::kUnset);
    }
    proxy.push(FakeProvider::completion("- shipped"));
    Transform transform(options);
    ASSERT_TRUE(transform.server_);
    EXPECT_TRUE(transform.transform().contains("result"));

    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://provider.invalid/v1/chat/completions");
    EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic " + std::string(kBasic));

    const std::string logged = transform.everything_logged();
    EXPECT_THAT(logged, HasSubstr("[redacted]"));  // curl's lines were there
    EXPECT_THAT(logged, Not(HasSubstr(kPassword)));
    EXPECT_THAT(logged, Not(HasSubstr(kBasic)));
    EXPECT_THAT(logged, Not(HasSubstr("or-secret-key")));
  }
}

TEST(ProxyCredentials, NoProxyStillExemptsAHost) {
  FakeProvider provider;
  FakeProvider proxy;
  ServerOptions options = zorv_test::only_provider(provider);
  options.env["HTTP_PROXY"] = "http://user:pass@127.0.0.1:" + std::to_string(proxy.port());
  options.env["NO_PROXY"] = "127.0.0.1";
  for (const char* other : {"http_proxy", "ALL_PROXY", "all_proxy", "no_proxy"}) {
    options.env[other] = std::string(zorv_test::kUnset);
  }
  Transform transform(options);
  ASSERT_TRUE(transform.server_);
  EXPECT_TRUE(transform.transform().contains("result"));
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
}

// The logged text `warning` appears once on the console and once in the log
// file, whatever the number of calls.
void expect_warned_once(const std::string& logged, const std::string& warning) {
  const std::size_t first = logged.find(warning);
  ASSERT_NE(first, std::string::npos) << warning;
  const std::size_t second = logged.find(warning, first + 1);
  EXPECT_NE(second, std::string::npos) << warning;
  EXPECT_EQ(logged.find(warning, second + 1), std::string::npos) << warning;
}

// Keys that would add or break header lines leave their provider out, with
// one warning per variable that names the variable and not the key.
TEST(ApiKeys, WithControlCharactersOrSpacesAreRefused) {
  FakeProvider fake;
  ServerOptions options = zorv_test::only_provider(fake, "k\r\nX-Injected: yes");
  options.env["SAMBANOVA_API_KEY"] = "two words";
  options.env["ZORV_SAMBANOVA_BASE_URL"] = fake.base_url();
  Transform transform(options);
  ASSERT_TRUE(transform.server_);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(transform.transform()["error"]["message"],
              "Internal error: Transform failed: Model DeepSeek V3 not available on any configured provider");
  }
  EXPECT_TRUE(fake.requests().empty());

  const std::string logged = transform.everything_logged();
  for (const char* variable : {"OPENROUTER_API_KEY", "SAMBANOVA_API_KEY"}) {
    expect_warned_once(logged, std::string(variable) + " is ignored: the key holds a control character or white space");
  }
  EXPECT_THAT(logged, Not(HasSubstr("X-Injected")));
  EXPECT_THAT(logged, Not(HasSubstr("two words")));
}

// A base-URL variable that is not an http(s) URL was meant for some other
// server: the provider is unconfigured, and the note's text and the key go
// nowhere (in particular not to the public host).
TEST(BaseUrls, ThatAreNoHttpUrlsLeaveTheProviderUnconfigured) {
  FakeProvider fake;
  ServerOptions options = zorv_test::only_provider(fake, "or-secret-key");
  options.env["ZORV_OPENROUTER_BASE_URL"] = "file:///etc/passwd";
  Transform transform(options);
  ASSERT_TRUE(transform.server_);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(transform.transform()["error"]["message"],
              "Internal error: Transform failed: Model DeepSeek V3 not available on any configured provider");
  }
  EXPECT_TRUE(fake.requests().empty());
  const std::string logged = transform.everything_logged();
  expect_warned_once(logged,
                     "ZORV_OPENROUTER_BASE_URL is not an http:// or https:// URL: OpenRouter is left unconfigured");
  EXPECT_THAT(logged, Not(HasSubstr("/etc/passwd")));
}

// A credential file that is a FIFO (or too large to be a key) is never
// read: the transform answers at once that no provider is configured, and
// one warning names the file.
TEST(ApiKeys, CredentialFilesThatAreNoKeyFilesAreRefusedAtOnce) {
  FakeProvider fake;
  core::testing::TempDir credentials;
  ASSERT_EQ(::mkfifo((credentials.path() / "OPENROUTER_API_KEY").c_str(), 0600), 0);
  core::testing::write_file(credentials.path() / "SAMBANOVA_API_KEY", std::string(64 * 1024 + 1, 'k'));
  ServerOptions options = zorv_test::only_provider(fake, std::string(zorv_test::kUnset));
  options.env["SAMBANOVA_API_KEY"] = std::string(zorv_test::kUnset);
  options.env["ZORV_SAMBANOVA_BASE_URL"] = fake.base_url();
  options.env["CREDENTIALS_DIRECTORY"] = credentials.path().string();
  Transform transform(options);
  ASSERT_TRUE(transform.server_);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(transform.transform()["error"]["message"],
              "Internal error: Transform failed: Model DeepSeek V3 not available on any configured provider");
  }
  EXPECT_TRUE(fake.requests().empty());
  const std::string logged = transform.everything_logged();
  expect_warned_once(
      logged, (credentials.path() / "OPENROUTER_API_KEY").string() + " is not a regular file: no key is read from it");
  expect_warned_once(
      logged, (credentials.path() / "SAMBANOVA_API_KEY").string() + " is larger than 64 KiB: no key is read from it");
}

// U+009B (a terminal's control sequence introducer) and the other C1
// controls are escaped in the failure list, in the answer and in the log.
TEST(ProviderFailures, C1ControlsAreEscaped) {
  FakeProvider fake;
  fake.set_default({.status = 500, .body = R"({"error":{"message":"bad\u009b31m red\u0085"}})"});
  Transform transform(zorv_test::only_provider(fake));
  ASSERT_TRUE(transform.server_);
  EXPECT_EQ(transform.transform()["error"]["message"],
            "Internal error: Transform failed: All providers failed: "
            "[(OpenRouter, \"API error from OpenRouter: bad\\u{9b}31m red\\u{85}\")]");
  const std::string logged = transform.everything_logged();
  EXPECT_THAT(logged, HasSubstr("bad\\u{9b}31m red\\u{85}"));
  EXPECT_THAT(logged, Not(HasSubstr("\xC2\x9B")));
  EXPECT_THAT(logged, Not(HasSubstr("\xC2\x85")));
}

}  // namespace
