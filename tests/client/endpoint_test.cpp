#include "client/endpoint.h"

#include <gtest/gtest.h>

namespace qv::client {

using query::ClientError;
namespace {

TEST(ParseUrl, SerialisesAsTheUrlRulesDo) {
  struct Case {
    const char* input;
    const char* serialised;  // nullptr: the parse fails with `error`
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"http://LOCALHOST:8080/a/b?x=1#f", "http://localhost:8080/a/b?x=1#f"},
      {"  http://example.com  ", "http://example.com/"},
      {"HTTP://Ex\tample.COM:80/", "http://example.com/"},
      {"https://h:443/p", "https://h/p"},
      {"http:example.com/x", "http://example.com/x"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://u:p@h/", "http://u:p@h/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1./", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:9/", "http://[::1]:9/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://b\xc3\xbc"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://%6c%6Fcalhost/", "http://localhost/"},
      {"bolt://LOCALHOST:7687", "bolt://LOCALHOST:7687"},
      {"bolt://127.1", "bolt://127.1"},
      {"bolt://[::1]:7687/db", "bolt://[::1]:7687/db"},
      {"bolt+s://db.example.com:7687", "bolt+s://db.example.com:7687"},
      {"bolt:///path", "bolt:///path"},
      {"bolt:opaque", "bolt:opaque"},
      {"neo4j+s://h", "neo4j+s://h"},
      {"", nullptr, "relative URL without a base"},
      {"localhost:7687", "localhost:7687"},  // scheme "localhost", opaque path
      {"127.0.0.1:7687", nullptr, "relative URL without a base"},
      {"//localhost/", nullptr, "relative URL without a base"},
      {"1http://h/", nullptr, "relative URL without a base"},
      {"http://", nullptr, "empty host"},
      {"http://:80/", nullptr, "empty host"},
      {"http://u@/", nullptr, "empty host"},
      {"http://h:65536/", nullptr, "invalid port number"},
      {"http://h:8x/", nullptr, "invalid port number"},
      {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
      {"http://09.1/", nullptr, "invalid IPv4 address"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
      {"http://[::1.2.3]/", nullptr, "invalid IPv6 address"},
      {"http://h%00st/", nullptr, "invalid domain character"},
      {"http://a<b/", nullptr, "invalid domain character"},
      {"bolt://a b/", nullptr, "invalid domain character"},
      {"http://xn--a/", nullptr, "invalid international domain name"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    if (c.serialised != nullptr) {
      ASSERT_TRUE(url) << c.input << ": " << url.error();
      EXPECT_EQ(url->serialize(), c.serialised) << c.input;
    } else {
      ASSERT_FALSE(url) << c.input << " -> " << url->serialize();
      EXPECT_EQ(url.error(), c.error) << c.input;
    }
  }
}

TEST(ParseUrl, PartsAndPorts) {
  auto url = parse_url("http://[::1]:8080/a?q#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->connect_host(), "::1");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/a");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_EQ(parse_url("https://h/")->port_or_known_default(), 443);
  EXPECT_EQ(parse_url("bolt://h/")->port_or_known_default(), std::nullopt);
  EXPECT_EQ(parse_url("bolt://h:7687")->port, 7687);
}

TEST(LocalEndpoint, OnlyLocalHostsPassPlain) {
  const char* kForbidden = "invalid client configuration: plain remote connections are forbidden; use mutual TLS";
  struct Case {
    const char* url;
    const char* scheme;
    const char* error;  // nullptr: admitted
  };
  const Case cases[] = {
      {"http://localhost:1/", "http", nullptr},
      {"http://LOCALHOST/", "http", nullptr},
      {"http://127.0.0.1:8080/x", "http", nullptr},
      {"http://127.255.0.7/", "http", nullptr},
      {"http://[::1]:9/", "http", nullptr},
      {"http://127.1/", "http", nullptr},  // the parser prints 127.0.0.1
      {"bolt://localhost:7687", "bolt", nullptr},
      {"bolt://LocalHost", "bolt", nullptr},
      {"bolt://127.0.0.1:7687", "bolt", nullptr},
      {"bolt://[::1]:7687", "bolt", nullptr},
      {"http://localhost./", "http", kForbidden},
      {"http://localhost.localdomain/", "http", kForbidden},
      {"http://0.0.0.0/", "http", kForbidden},
      {"http://10.0.0.1/", "http", kForbidden},
      {"http://[::ffff:127.0.0.1]/", "http", kForbidden},
      {"http://example.com/", "http", kForbidden},
      {"http://127.0.0.1.example.com/", "http", kForbidden},
      {"bolt://127.1", "bolt", kForbidden},  // opaque, not an address
      {"bolt://127.0.0.01", "bolt", kForbidden},
      {"bolt://db.example.com", "bolt", kForbidden},
      // What a reader might take for the host is not.
      {"http://127.0.0.1@db.example.com/", "http", kForbidden},
      {"http://db.example.com#@127.0.0.1/", "http", kForbidden},
      {"http://db.example.com\\@127.0.0.1/", "http", kForbidden},
      {"http://db.example.com?@127.0.0.1/", "http", kForbidden},
      {"http://localhost:80@db.example.com/", "http", kForbidden},
      {"http://"
       "\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",
       "http", nullptr},  // full-width letters map to localhost
      {"http://0177.0.0.1/", "http", nullptr},
      {"https://localhost/", "http", "invalid client configuration: plain local endpoint must use http"},
      {"bolt+s://localhost", "bolt", "invalid client configuration: plain local endpoint must use bolt"},
      {"neo4j://localhost", "bolt", "invalid client configuration: plain local endpoint must use bolt"},
      {"http://localhost/", "bolt", "invalid client configuration: plain local endpoint must use bolt"},
      {"bolt:///db", "bolt", "invalid client configuration: endpoint has no host"},
      {"bolt:localhost", "bolt", "invalid client configuration: endpoint has no host"},
      {"localhost:7687", "bolt", "invalid client configuration: plain local endpoint must use bolt"},
      {"127.0.0.1:7687", "bolt", "invalid client configuration: relative URL without a base"},
      {"http://h:99999/", "http", "invalid client configuration: invalid port number"},
  };
  for (const Case& c : cases) {
    auto url = parse_local_endpoint(c.url, c.scheme);
    if (c.error == nullptr) {
      EXPECT_TRUE(url) << c.url << ": " << url.error().display();
    } else {
      ASSERT_FALSE(url) << c.url;
      EXPECT_EQ(url.error().kind(), ClientError::Kind::InvalidConfiguration);
      EXPECT_EQ(url.error().display(), c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace qv::client
