// Measures driving a session, each figure beside a baseline measured in the
// same run:
//
//   drive_bench --fake <fake_acp.mjs> [--runtime node] [--turns 2000]
//               [--fetches 10] [--curl curl]
//
// Turns: a user message posted to a ready session of the fake adapter
// (which answers the prompt at once) until the turn's idle event reaches an
// event stream of the session, one turn after the other; beside acp_request
// round trips to the same fake over the same connection. Prints the p50 and
// p99 of each and the ratio of the p50s.
//
// Attachment: a 5 MiB image resolved from the fake attachment host over
// HTTPS (a fetch and its Base64), beside `curl` fetching the same link piped
// to `base64`. Alternating, `--fetches` rounds each; prints the medians and
// their ratio.
//
// Nothing is asserted about speed; exits 1 when an answer is missing or
// wrong.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent/acp.hpp"
#include "agent/adapter.hpp"
#include "agent/attachments.hpp"
#include "agent/config.hpp"
#include "agent/session/events.hpp"
#include "agent/session/manager.hpp"
#include "agent/user_events.hpp"
#include "fakes/attachment_host.hpp"
#include "fakes/fake_http.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

#include "bench_util.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bench::Clock;
using bench::micros_since;
using bench::percentile;
using nlohmann::json;
using namespace radu::agent;

struct Options {
  std::string fake;
  std::string runtime = "node";
  std::string curl = "curl";
  std::size_t turns = 2000, fetches = 10;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parse_flags(argc, argv,
                     {{"--fake", &o.fake},
                      {"--runtime", &o.runtime},
                      {"--curl", &o.curl},
                      {"--turns", &o.turns},
                      {"--fetches", &o.fetches}});
  if (o.fake.empty()) throw std::runtime_error("--fake is required");
  if (o.turns < 100 || o.fetches == 0)
    throw std::runtime_error("--turns must be at least 100 and --fetches positive");
  return o;
}

struct TurnFigures {
  std::vector<double> turns, round_trips;
};

// Waits on `stream` for the next session.status_idle event.
asio::awaitable<void> until_idle(EventStream& stream) {
  for (;;) {
    auto item = co_await stream.next();
    if (!item || !*item) throw std::runtime_error("the event stream ended before the idle event");
    if ((**item)->has_text_field("type", "session.status_idle")) co_return;
  }
}

asio::awaitable<void> measure_turns(const Options& o, const fs::path& dir, TurnFigures& out) {
  auto ex = co_await asio::this_coro::executor;
  auto runtime = resolve_adapter_runtime(
      o.runtime,
      std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt);
  if (!runtime) throw std::runtime_error(runtime.error().render());
  AgentConfig config;
  config.adapter = o.fake;
  config.adapter_runtime = *runtime;
  auto manager = SessionManager::create(config);
  const std::string id = "sesn_0000000000000000bench";
  auto session = std::make_shared<Session>(SessionInit{.id = id,
                                                       .cwd = dir.string(),
                                                       .system = "",
                                                       .created_at = utc_timestamp(),
                                                       .ledger_root = std::nullopt,
                                                       .permission_mode = "default",
                                                       .retained_events = 1000});
  auto handles = spawn_adapter(ex, manager->config(), dir.string());
  if (!handles) throw std::runtime_error(handles.error().render());
  session->acp = std::make_shared<AcpConnection>(std::move(handles->writer));
  session->set_agent_session_id("sess_fake");
  session->start_state.set(1);
  manager->insert_session(session);
  start_adapter_tasks(session, std::move(handles->child), std::move(handles->output));

  auto stream = open_event_stream(session, std::nullopt);
  if (!stream) throw std::runtime_error(stream.error().message);

  const json message{{"type", "user.message"},
                     {"content", json::array({{{"type", "text"}, {"text", "hi"}}})}};
  // Half of each before the figures count, alternating in blocks so that
  // both sides see the same machine.
  const std::size_t warm = o.turns / 10, block = 100;
  for (std::size_t done = 0; done < o.turns + warm;) {
    for (std::size_t i = 0; i < block; ++i, ++done) {
      const auto sent = Clock::now();
      std::vector<json> events = {message};
      auto accepted = co_await post_user_events(manager, id, std::move(events));
      if (!accepted) throw std::runtime_error("a message was refused: " + accepted.error().message);
      co_await until_idle(*stream);
      if (done >= warm) out.turns.push_back(micros_since(sent));
    }
    for (std::size_t i = 0; i < block; ++i) {
      const auto sent = Clock::now();
      json params = {{"n", i}};
      AcpReply reply =
          co_await acp_request(session->acp, "bench/echo", std::move(params), std::nullopt);
      if (!reply) throw std::runtime_error("the fake answered an error: " + reply.error());
      if (done >= warm) out.round_trips.push_back(micros_since(sent));
    }
  }
  session->stop.raise();
  co_await radu::rt::sleep(std::chrono::milliseconds(50));
}

// `curl` fetching `link` piped to `base64`, its output thrown away; the
// wall time in microseconds.
double curl_base64(const Options& o, const std::string& link) {
  const std::string command = o.curl + " -sf --cacert '" +
                              radu::fakes::TestCa::instance().ca_pem_path() + "' '" + link +
                              "' | base64 -w0 > /dev/null";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double took = micros_since(start);
  if (status != 0) throw std::runtime_error("curl | base64 failed: " + command);
  return took;
}

asio::awaitable<double> resolve_once(std::string link, std::size_t expected_base64) {
  std::vector<json> blocks = {
      json{{"type", "image"}, {"mimeType", "image/png"}, {std::string(kFetchMarker), link}}};
  const auto start = Clock::now();
  auto resolved = co_await resolve_attachments(std::move(blocks));
  const double took = micros_since(start);
  if (!resolved) throw std::runtime_error("the attachment failed: " + resolved.error());
  if ((*resolved)[0]["data"].get_ref<const std::string&>().size() != expected_base64)
    throw std::runtime_error("the attachment's Base64 has the wrong length");
  co_return took;
}

void print_ratio(const char* what, double ours, const char* baseline_name, double baseline,
                 const char* unit) {
  std::printf("%s: %.1f %s | %s: %.1f %s | ratio %.2f\n", what, ours, unit, baseline_name, baseline,
              unit, ours / baseline);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    // No proxy for the loopback host either way; curl would otherwise take
    // the variables too.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    radu::fakes::trust_test_ca();
    auto rt = radu::rt::Runtime::create({});
    if (!rt) throw std::runtime_error(rt.error().render());

    bench::ScratchDir dir("drive_bench.");
    std::ofstream(dir.path / "fake_acp.json") << "{}";
    TurnFigures turns;
    rt->run(measure_turns(o, dir.path, turns));
    const double turn_p50 = percentile(turns.turns, 0.50),
                 trip_p50 = percentile(turns.round_trips, 0.50);
    std::printf("turn p50: %.1f us | acp_request round trip p50: %.1f us | ratio %.2f\n", turn_p50,
                trip_p50, turn_p50 / trip_p50);
    std::printf("turn p99: %.1f us | acp_request round trip p99: %.1f us | ratio %.2f\n",
                percentile(turns.turns, 0.99), percentile(turns.round_trips, 0.99),
                percentile(turns.turns, 0.99) / percentile(turns.round_trips, 0.99));

    radu::fakes::AttachmentHost host;
    const std::string image(kImageFetchLimit, '\x5a');
    host.serve("/image.png", image);
    const std::string link = host.url("/image.png");
    const std::size_t base64_size = (image.size() + 2) / 3 * 4;
    std::vector<double> ours, theirs;
    (void)rt->run(resolve_once(link, base64_size));  // warms the TLS roots
    (void)curl_base64(o, link);
    for (std::size_t i = 0; i < o.fetches; ++i) {
      ours.push_back(rt->run(resolve_once(link, base64_size)));
      theirs.push_back(curl_base64(o, link));
    }
    print_ratio("5 MiB image attachment median", bench::median(ours) / 1000, "curl | base64",
                bench::median(theirs) / 1000, "ms");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drive_bench: %s\n", e.what());
    return 1;
  }
}
