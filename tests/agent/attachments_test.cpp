/*
 * Tests the attachment helpers: link checking, file URI naming, loopback detection, fetching over
 * HTTPS with size limits, redirects, proxies and status handling, and resolve_attachments, which
 * fills in blocks marked with a link to fetch. AttachmentHost serves scripted HTTPS routes and
 * records each path it served, and FakeConnectProxy records the requests it receives. Each
 * fetching test first sets the proxy variables through ProxyVariables, so the outer environment
 * cannot reroute requests.
 */
#include "agent/attachments.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "fakes/attachment_host.hpp"
#include "fakes/fake_http.hpp"
#include "support/env.hpp"
#include "support/runtime.hpp"

namespace radu::agent {
namespace {

namespace asio = boost::asio;
using fakes::AttachmentHost;
using nlohmann::json;
using test_support::make_runtime;
using namespace std::chrono_literals;

// Clears the proxy variables for one test, with https_proxy set when given;
// restores them after.
struct ProxyVariables : test_support::ScopedEnv {
  // All proxy variables are cleared first, so only https_proxy (when given) can affect the
  // fetches; ScopedEnv puts the old values back.
  explicit ProxyVariables(const std::optional<std::string>& https_proxy) {
    clear_proxies();
    if (https_proxy) set("https_proxy", https_proxy);
  }
};

// Folds a fetch into one comparable string: "ok" with the body's byte count, or "error" with the
// message.
std::string outcome(const std::expected<std::string, std::string>& fetched) {
  return fetched ? "ok " + std::to_string(fetched->size()) : "error " + fetched.error();
}

TEST(AttachmentLink, AcceptsOnlyLowerCaseHttpsLinks) {
  struct Case {
    json source;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{{"url", "https://h/a.png"}}, true},
      {{{"url", "https://"}}, true},
      {{{"url", "HTTPS://h/a"}}, false},
      {{{"url", "http://h/a"}}, false},
      {{{"url", 5}}, false},
      {json::object(), false},
      {json("https://h/a"), false},
  };
  for (const Case& c : cases) {
    auto link = attachment_link(c.source);
    EXPECT_EQ(bool(link), c.accepted) << c.source.dump();
    if (link) EXPECT_EQ(*link, c.source["url"]);
    else EXPECT_EQ(link.error(), ApiError::invalid_request("an attachment link must be https"));
  }
}

// Per the table, leading dots and slashes do not survive: "../a/b" gives "%2Fa%2Fb" and ". ."
// keeps only "%20.". Unicode spaces are trimmed too, and a name with nothing left becomes
// "attachment". Each UTF-8 byte is encoded on its own, e.g. é is "%C3%A9". "-", "_", "~" and "."
// stay as they are, while "+", "?" and "#" are encoded.
TEST(AttachmentUri, EncodesTheTrimmedNameByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my notes.txt", "file:///my%20notes.txt"},
      {"../a/b", "file:///%2Fa%2Fb"},
      {"   ", "file:///attachment"},
      {"...", "file:///attachment"},
      {"", "file:///attachment"},
      {". .", "file:///%20."},
      {"\u00a0 report\u3000", "file:///report"},
      {"r\u00e9sum\u00e9-v1_2~x.md", "file:///r%C3%A9sum%C3%A9-v1_2~x.md"},
      {"a+b?c#d", "file:///a%2Bb%3Fc%23d"},
  };
  for (const auto& [name, uri] : cases) EXPECT_EQ(attachment_uri(name), uri) << name;
}

// localhost matches in any case, any 127.x.y.x address counts, and so does ::1 however it is
// spelled. Numeric forms other than four dotted decimals, such as 0x7f.1, are read as loopback
// too. No name is resolved, so localhost.example is not loopback.
TEST(IsLoopbackUrl, KnowsLoopbackHostsWithoutResolvingNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://localhost/a", true},
      {"https://LocalHost:8443/a", true},
      {"https://127.0.0.1/a", true},
      {"https://127.200.3.4:9/a", true},
      {"https://[::1]/a", true},
      {"https://[0:0::1]:443/a", true},
      {"https://128.0.0.1/a", false},
      {"https://[::2]/a", false},
      {"https://example.com/a", false},
      {"https://localhost.example/a", false},
      {"not a url", false},
      {"mailto:someone", false},
      {"https://0x7f.1/a", true},
  };
  for (const auto& [link, loopback] : cases) EXPECT_EQ(is_loopback_url(link), loopback) << link;
}

// The limit is inclusive: a body of exactly 5242880 or 307200 bytes is taken, and one byte more is
// an error naming the limit; an empty body is a success of 0 bytes.
TEST(FetchAttachment, TakesBodiesUpToTheLimitAndNoMore) {
  ProxyVariables no_proxy(std::nullopt);
  AttachmentHost host;
  host.serve("/exact", std::string(kImageFetchLimit, 'i'));
  host.serve("/over", std::string(kImageFetchLimit + 1, 'i'));
  host.serve("/text", std::string(kTextFetchLimit, 't'));
  host.serve("/text-over", std::string(kTextFetchLimit + 1, 't'));
  host.serve("/empty", "");
  EXPECT_EQ(outcome(fetch_attachment(host.url("/exact"), kImageFetchLimit)), "ok 5242880");
  EXPECT_EQ(outcome(fetch_attachment(host.url("/over"), kImageFetchLimit)),
            "error the attachment is larger than 5242880 bytes");
  EXPECT_EQ(outcome(fetch_attachment(host.url("/text"), kTextFetchLimit)), "ok 307200");
  EXPECT_EQ(outcome(fetch_attachment(host.url("/text-over"), kTextFetchLimit)),
            "error the attachment is larger than 307200 bytes");
  EXPECT_EQ(outcome(fetch_attachment(host.url("/empty"), kTextFetchLimit)), "ok 0");
}

// Absolute and relative redirects, including 307, are followed to HTTPS only. The plain-HTTP host
// never sees a request. /loop is served 11 times, the first request plus 10 followed redirects,
// before the next redirect is refused.
TEST(FetchAttachment, FollowsRedirectsToHttpsOnlyAndReportsTheFinalStatus) {
  ProxyVariables no_proxy(std::nullopt);
  AttachmentHost host;
  AttachmentHost plain(/*tls=*/false);
  plain.serve("/clear", "never fetched in clear");
  host.redirect("/moved", host.url("/final"));
  host.redirect("/relative", "/final", 307);
  host.serve("/final", "content");
  host.redirect("/to-missing", "/missing");
  host.redirect("/to-clear", plain.url("/clear"));
  host.redirect("/loop", "/loop");

  auto moved = fetch_attachment(host.url("/moved"), kTextFetchLimit);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, "content");
  EXPECT_EQ(outcome(fetch_attachment(host.url("/relative"), kTextFetchLimit)), "ok 7");
  EXPECT_EQ(outcome(fetch_attachment(host.url("/to-missing"), kTextFetchLimit)),
            "error fetch answered 404 Not Found");
  const std::string clear = outcome(fetch_attachment(host.url("/to-clear"), kTextFetchLimit));
  EXPECT_TRUE(clear.starts_with("error fetch failed: ")) << clear;
  EXPECT_TRUE(plain.served().empty());
  const std::string loop = outcome(fetch_attachment(host.url("/loop"), kTextFetchLimit));
  EXPECT_EQ(loop, "error fetch failed: more than 10 redirects");
  EXPECT_EQ(host.served(), (std::vector<std::string>{
                               "/moved", "/final", "/relative", "/final", "/to-missing", "/missing",
                               "/to-clear", "/loop", "/loop", "/loop", "/loop", "/loop", "/loop",
                               "/loop", "/loop", "/loop", "/loop", "/loop"}));
}

// Three spellings of the loopback origin go direct although a proxy is set, so the proxy receives
// nothing.
TEST(FetchAttachment, UsesTheProxyVariablesForOtherHostsOnly) {
  fakes::FakeConnectProxy proxy;
  ProxyVariables via(proxy.url());
  AttachmentHost host;
  host.serve("/a", "direct");
  // Loopback links, in each spelling, go direct although a proxy is set.
  for (const std::string& origin :
       {host.origin(), "https://LOCALHOST:" + std::to_string(host.port()),
        "https://127.0.0.1:" + std::to_string(host.port())})
    EXPECT_EQ(outcome(fetch_attachment(origin + "/a", kTextFetchLimit)), "ok 6") << origin;
  EXPECT_TRUE(proxy.received().empty());
  EXPECT_EQ(host.served().size(), 3u);

  // Any other host is asked for through the proxy's tunnel.
  const std::string other = "attachments.invalid:" + std::to_string(host.port());
  const std::string failed = outcome(fetch_attachment("https://" + other + "/a", kTextFetchLimit));
  EXPECT_TRUE(failed.starts_with("error fetch failed: ")) << failed;
  ASSERT_FALSE(proxy.received().empty());
  EXPECT_EQ(proxy.received().front().method, "CONNECT");
  EXPECT_EQ(proxy.received().front().target, other);
}

TEST(FetchAttachment, AStatusOutsideSuccessIsNamedWithItsReason) {
  ProxyVariables no_proxy(std::nullopt);
  AttachmentHost host;
  host.set("/gone",
           AttachmentHost::Route{
               .status = 410, .body = "bye", .location = std::nullopt, .delay = {}, .held = false});
  EXPECT_EQ(outcome(fetch_attachment(host.url("/missing"), kTextFetchLimit)),
            "error fetch answered 404 Not Found");
  EXPECT_EQ(outcome(fetch_attachment(host.url("/gone"), kTextFetchLimit)),
            "error fetch answered 410 Gone");
  // Port 1 on loopback is expected to refuse the connection, which is reported as "cannot connect"
  // instead of a status.
  const std::string refused = outcome(fetch_attachment("https://127.0.0.1:1/a", kTextFetchLimit));
  EXPECT_TRUE(refused.starts_with("error fetch failed: cannot connect")) << refused;
}

// The status is looked at before the body: a refusal is named at once
// whatever its body, and a body that fails after a success is told by the
// read's own error.
TEST(FetchAttachment, TheStatusDecidesBeforeTheBody) {
  ProxyVariables no_proxy(std::nullopt);
  AttachmentHost host;
  using Action = fakes::Reply::Action;
  // Builds a route that answers with the given status and body, then applies the action to how the
  // body is delivered.
  auto route = [](unsigned status, std::string body, Action action) {
    return AttachmentHost::Route{.status = status,
                                 .body = std::move(body),
                                 .location = std::nullopt,
                                 .delay = {},
                                 .held = false,
                                 .action = action};
  };
  // Twice the text limit, so a status that was only checked after the body would show up here as a
  // size error.
  const std::string large(2 * kTextFetchLimit, 'x');
  host.set("/large-404", route(404, large, Action::Answer));
  host.set("/cut-404", route(404, large, Action::ShortBody));
  host.set("/cut-200", route(200, "half of it", Action::ShortBody));
  host.set("/stalled-404", route(404, large, Action::StallBody));
  for (const char* path : {"/large-404", "/cut-404", "/stalled-404"})
    EXPECT_EQ(outcome(fetch_attachment(host.url(path), kTextFetchLimit)),
              "error fetch answered 404 Not Found")
        << path;
  // A short body after a 200 still fails, but with the read's own error rather than the "fetch
  // failed" wording.
  const std::string cut = outcome(fetch_attachment(host.url("/cut-200"), kTextFetchLimit));
  EXPECT_TRUE(cut.starts_with("error ")) << cut;
  EXPECT_FALSE(cut.starts_with("error fetch failed")) << cut;
}

// ---- resolve_attachments ----------------------------------------------------------

json marked_image(const std::string& link) {
  // The marker field carries the link to fetch; a resolved block drops it and gains "data" for
  // images or "text" for a resource.
  return json{{"type", "image"}, {"mimeType", "image/png"}, {"_tandor_fetch", link}};
}
json marked_document(const std::string& link) {
  return json{{"type", "resource"},
              {"resource", {{"uri", "file:///d.txt"}, {"mimeType", "text/plain"}}},
              {"_tandor_fetch", link}};
}

// Each call runs resolve_attachments on a fresh runtime of its own.
std::expected<std::vector<json>, std::string> resolve(std::vector<json> blocks) {
  auto rt = make_runtime();
  return rt.run(resolve_attachments(std::move(blocks)));
}

TEST(ResolveAttachments, CompletesMarkedBlocksInOrderAndLeavesOthersAlone) {
  ProxyVariables no_proxy(std::nullopt);
  AttachmentHost host;
  // The length is given explicitly because the bytes include a NUL, which would otherwise end the
  // string early.
  const std::string bytes("\x89PNG\r\n\x1a\n\xff\x00", 10);
  host.serve("/a.png", bytes);
  host.serve("/empty.png", "");
  host.serve("/d.txt", "h\xc3\xa9llo");
  const json text{{"type", "text"}, {"text", "see"}};
  auto resolved =
      resolve({text, marked_image(host.url("/a.png")), marked_document(host.url("/d.txt")),
               marked_image(host.url("/empty.png"))});
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_EQ(resolved->size(), 4u);
  EXPECT_EQ((*resolved)[0], text);
  EXPECT_EQ(
      (*resolved)[1],
      (json{{"type", "image"}, {"mimeType", "image/png"}, {"data", encoding::base64(bytes)}}));
  EXPECT_EQ(
      (*resolved)[2],
      (json{{"type", "resource"},
            {"resource",
             {{"uri", "file:///d.txt"}, {"mimeType", "text/plain"}, {"text", "h\xc3\xa9llo"}}}}));
  EXPECT_EQ((*resolved)[3], (json{{"type", "image"}, {"mimeType", "image/png"}, {"data", ""}}));
  // The served order follows the block order, so blocks are fetched one after another; the text
  // block causes no request.
  EXPECT_EQ(host.served(), (std::vector<std::string>{"/a.png", "/d.txt", "/empty.png"}));
}

TEST(ResolveAttachments, StopsAtTheFirstFailure) {
  ProxyVariables no_proxy(std::nullopt);
  AttachmentHost host;
  host.serve("/latin1.txt", "caf\xe9");
  host.serve("/latin1.png", "caf\xe9");
  host.serve("/b.txt", "b");
  // A Latin-1 document is refused; the same bytes as an image are not tested.
  EXPECT_EQ(resolve({marked_document(host.url("/latin1.txt")), marked_document(host.url("/b.txt"))})
                .error(),
            "the attached file is not UTF-8 text");
  EXPECT_TRUE(resolve({marked_image(host.url("/latin1.png"))}));
  EXPECT_EQ(
      resolve({marked_document(host.url("/missing")), marked_document(host.url("/b.txt"))}).error(),
      "fetch answered 404 Not Found");
  // The second block of each list was never asked for.
  EXPECT_EQ(host.served(), (std::vector<std::string>{"/latin1.txt", "/latin1.png", "/missing"}));
}

}  // namespace
}  // namespace radu::agent
