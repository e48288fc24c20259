#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "data_url.hpp"
#include "scope.hpp"

namespace vqr::http {
namespace {

// The table the bridge loads on its first fetch.
const lazy::Curl& curl() { return *lazy::libcurl().value(); }

const std::vector<std::string> kAllow = {"http://127.0.0.1:8080",       "http://localhost:8080",
                                         "https://api.m.example",       "https://app.m.example",
                                         "https://app.m.example:30333", "https://update.m.example"};

// The verdict for each URL, and the text the page would see when refused.
TEST(UrlScope, TrickyUrlsNeverWidenTheAllowList) {
  const UrlScope scope(curl(), kAllow);
  ASSERT_TRUE(scope.rejected().empty());
  const struct {
    const char* url;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"http://127.0.0.1:8080/api/x?y=1", nullptr},
      {"http://localhost:8080/", nullptr},
      {"HTTP://LOCALHOST:8080/", nullptr},
      {"https://app.m.example:30333/api/auth/login", nullptr},
      {"https://app.m.example/", nullptr},
      {"https://app.m.example:443/", nullptr},
      {"https://app.m.example:030333/", nullptr},
      // Numeric host forms are normalised by the same parser that connects,
      // so they reach only the listed address.
      {"http://2130706433:8080/", nullptr},
      {"http://127.1:8080/", nullptr},
      {"http://0x7f.1:8080/", nullptr},
      {"https://app.m.example:8443/",
       "url not allowed on the configured scope: https://app.m.example:8443/"},
      {"http://app.m.example:30333/",
       "url not allowed on the configured scope: http://app.m.example:30333/"},
      {"https://app.m.example:80/",
       "url not allowed on the configured scope: https://app.m.example:80/"},
      {"http://127.0.0.1:8081/", "url not allowed on the configured scope: http://127.0.0.1:8081/"},
      {"http://127.0.0.1/", "url not allowed on the configured scope: http://127.0.0.1/"},
      {"http://127.0.0.1:8080@evil.example/",
       "url not allowed on the configured scope: http://127.0.0.1:8080@evil.example/"},
      {"http://127.0.0.1:8080\\@evil.example/",
       "url not allowed on the configured scope: http://127.0.0.1:8080\\@evil.example/"},
      {"http://user:pw@127.0.0.1:8080/",
       "url not allowed on the configured scope: http://user:pw@127.0.0.1:8080/"},
      {"http://localhost.:8080/",
       "url not allowed on the configured scope: http://localhost.:8080/"},
      {"https://app.m.example.:30333/",
       "url not allowed on the configured scope: https://app.m.example.:30333/"},
      {"https://аpp.m.example/", "url not allowed on the configured scope: https://аpp.m.example/"},
      {"https://xn--pp-8cd.m.example/",
       "url not allowed on the configured scope: https://xn--pp-8cd.m.example/"},
      {"https://app.m.example.evil.example/",
       "url not allowed on the configured scope: https://app.m.example.evil.example/"},
      {"http://[::1]:8080/", "url not allowed on the configured scope: http://[::1]:8080/"},
      {"http://[::ffff:127.0.0.1]:8080/",
       "url not allowed on the configured scope: http://[::ffff:127.0.0.1]:8080/"},
      {"http://127.0.0.1%3a8080/",
       "url not allowed on the configured scope: http://127.0.0.1%3a8080/"},
      {"http://127.0.0.1:8080:80/",
       "url not allowed on the configured scope: http://127.0.0.1:8080:80/"},
      {"  http://127.0.0.1:8080/",
       "url not allowed on the configured scope:   http://127.0.0.1:8080/"},
      {"//127.0.0.1:8080/", "url not allowed on the configured scope: //127.0.0.1:8080/"},
      {"/api/ledger/rows", "url not allowed on the configured scope: /api/ledger/rows"},
      {"ftp://127.0.0.1:8080/", "scheme ftp not supported"},
      {"file:///etc/passwd", "scheme file not supported"},
      {"FILE:///etc/passwd", "scheme file not supported"},
      {"javascript:alert(1)", "scheme javascript not supported"},
      {"vqr://localhost/index.html", "scheme vqr not supported"},
      {"gopher://127.0.0.1:8080/", "scheme gopher not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto admitted = scope.admit(c.url);
    if (!c.refusal) {
      ASSERT_TRUE(admitted.has_value()) << admitted.error().display();
      EXPECT_FALSE(admitted->data);
    } else {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error().display(), c.refusal);
    }
  }
  EXPECT_TRUE(scope.admit("data:,hello")->data);
  EXPECT_TRUE(scope.admit("DATA:text/plain,hello")->data);
}

TEST(UrlScope, RejectsEntriesThatAreNotOrigins) {
  const UrlScope scope(curl(), {"http://127.0.0.1:8080", "ftp://files.example",
                                "https://a.example/path", "not a url"});
  EXPECT_EQ(scope.rejected(), (std::vector<std::string>{"ftp://files.example",
                                                        "https://a.example/path", "not a url"}));
}

TEST(LoggableUrl, KeepsNoCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://agent:pw@app.m.example:30333/api/x?token=t#f", "https://app.m.example:30333/api/x"},
      {"http://127.0.0.1:8080/api/ledger/rows", "http://127.0.0.1:8080/api/ledger/rows"},
      {"data:text/plain,secret", "data:…"},
      {"ftp://u:p@host/file", "ftp://host/file"},
      {"not a url", "(unreadable url)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(loggable_url(curl(), url), shown) << url;
}

TEST(DataUrl, DecodesPlainAndBase64) {
  const struct {
    const char* url;
    const char* mime;
    const char* body;
  } cases[] = {
      {"data:,Hello%2C%20World", "text/plain;charset=US-ASCII", "Hello, World"},
      {"data:text/html,<b>x</b>", "text/html", "<b>x</b>"},
      {"data:;base64,aGk=", "text/plain;charset=US-ASCII", "hi"},
      {"data:application/json;base64,eyJhIjoxfQ==", "application/json", "{\"a\":1}"},
      {"data:text/plain;charset=utf-8,%E6%95%B0#frag", "text/plain;charset=utf-8", "数"},
      // An empty payload is an empty body, also when bytes follow it.
      {"data:p,", "p", ""},
      {"data:text/plain,#x", "text/plain", ""},
      {"data:;base64,", "text/plain;charset=US-ASCII", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A buffer of the URL's exact length: a read past it shows under ASan.
    const std::string_view url(c.url);
    auto exact = std::make_unique<char[]>(url.size());
    std::memcpy(exact.get(), url.data(), url.size());
    auto d = decode_data_url(curl(), std::string_view(exact.get(), url.size()));
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->mime, c.mime);
    EXPECT_EQ(d->body, c.body);
  }
  EXPECT_EQ(decode_data_url(curl(), "data:text/plain;base64,aGk=")->mime, "text/plain");
  EXPECT_FALSE(decode_data_url(curl(), "data:text/plain").has_value());
  EXPECT_FALSE(decode_data_url(curl(), "data:;base64,!!!").has_value());
}

}  // namespace
}  // namespace vqr::http
