#include "app/commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/agent.hpp"
#include "app/client.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/path.hpp"
#include "wire/layout.hpp"
#include "wire/protocol.hpp"
#include "wire/version.hpp"
#include "daemon/server.hpp"
#include "sync/door_store.hpp"
#include "sync/round.hpp"
#include "sync/test_hooks.hpp"

namespace radu::app {

namespace {

// Where the archive index of the home lives, under the machine home.
constexpr std::string_view kSyncStateDir = "state/sync";

// What the daemon's sync rounds share: the daemon user's home directory
// (from the user database) as the home they work on and the state directory
// of the archive index. The HTTP clients are made with the first round, on
// the daemon's scheduler.
Result<std::shared_ptr<sync::SyncContext>> make_sync_context(const wire::Layout& layout) {
  auto context = std::make_shared<sync::SyncContext>();
  context->home_dir = TRY(wire::effective_user_home());
  context->sync_state_dir = path::join(layout.home, kSyncStateDir);
  context->door_store = [](std::shared_ptr<net::HttpClient> client) {
    return std::make_shared<sync::DoorStore>(std::move(client));
  };
  sync::apply_test_hooks(*context);
  return context;
}

// The default door client (proxies from the environment) and the builder of
// the clients of plan proxies, for clients that run on `executor`. Without a
// default client the rounds that need the door are refused, as the round
// driver says.
void make_http_clients(sync::SyncContext& context, boost::asio::any_io_executor executor) {
  if (context.build_client) return;
  context.build_client = [executor](const net::ClientSettings& settings) {
    return net::make_client(executor, settings);
  };
  auto client = net::make_client(executor, net::ClientSettings{});
  if (client) {
    context.door_client = std::move(*client);
  } else {
    log::warn(log::target::runtime, "cannot build the sync HTTP client",
              {{"error", client.error().render()}});
  }
}

boost::asio::awaitable<nlohmann::json> run_round(std::shared_ptr<sync::SyncContext> context,
                                                 wire::PendingSync request) {
  make_http_clients(*context, co_await boost::asio::this_coro::executor);
  const wire::Direction direction = request.direction;
  sync::RoundAnswer answer = co_await sync::run_sync_round(std::move(context), std::move(request));
  // A failed round's error goes to the daemon's log as well as to the
  // client; the log also says what the door answered, when it had a part.
  if (answer.failed) {
    log::Fields fields = {{"direction", wire::to_string(direction)},
                          {"error", answer.value.value("error", std::string())}};
    if (!answer.door_answer.empty()) fields.emplace_back("door_answer", answer.door_answer);
    log::warn(log::target::runtime, "sync round failed", fields);
  }
  co_return std::move(answer.value);
}

daemon::SyncRoundFn sync_round_fn(std::shared_ptr<sync::SyncContext> context) {
  return [context = std::move(context)](wire::PendingSync request) {
    return run_round(context, std::move(request));
  };
}

Status run_agent_command(const cli::AgentCommand& command,
                         const std::optional<std::string>& state_dir) {
  return std::visit(
      Overload{
          [&](const agent::ServeOptions& serve) { return run_agent_serve(serve, state_dir); },
          [&](const cli::AgentConnect& connect) { return run_agent_connect(connect); },
      },
      command);
}

}  // namespace

Status run_command(const cli::Cli& command_line, const std::vector<std::string>& args) {
  auto layout = [&] { return wire::resolve_layout(command_line.state_dir, command_line.socket); };
  return std::visit(
      Overload{
          [&](const cli::command::Version&) -> Status {
            print_json_line(wire::version_answer());
            return {};
          },
          [&](const cli::command::Info&) -> Status {
            print_json_line(wire::info_answer(TRY(layout())));
            return {};
          },
          [&](const cli::command::Serve&) -> Status {
            wire::Layout home = TRY(layout());
            auto context = TRY(make_sync_context(home));
            return daemon::serve_command(home, args, sync_round_fn(std::move(context)));
          },
          [&](const cli::command::ServeRadu&) -> Status {
            TRY(wire::resolve_strict_layout());
            return fail("serve-radu requires Linux sandbox isolation and subreaper");
          },
          [&](const cli::command::TaskCmd& task) -> Status {
            return run_task_client(TRY(layout()), task.task);
          },
          [&](const cli::command::Sync& command) -> Status {
            return run_sync_client(TRY(layout()), command);
          },
          [&](const cli::command::Reexec&) -> Status { return run_reexec_client(TRY(layout())); },
          [&](const cli::command::Agent& agent) -> Status {
            return run_agent_command(agent.agent, command_line.state_dir);
          },
      },
      command_line.command);
}

}  // namespace radu::app
