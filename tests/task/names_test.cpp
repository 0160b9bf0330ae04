// The names of a task's files: which entry names are files of a kind, and
// the id they carry.
#include "task/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace radu::task {
namespace {

TEST(TaskNames, TheIdOfAFileOfAKind) {
  struct Case {
    std::string_view name;
    File file;
    std::optional<std::string_view> id;
  } cases[] = {
      {"t1.log", File::Log, "t1"},
      {"t1.exit", File::Exit, "t1"},
      {"t1.expired", File::Expired, "t1"},
      {"a.b.log", File::Log, "a.b"},  // the last suffix ends the id
      {"t1.ship-done", File::ShipDone, "t1"},
      {".log", File::Log, ""},           // a name, but no id a request could use
      {"log", File::Log, std::nullopt},  // no dot before the suffix
      {"t1log", File::Log, std::nullopt},
      {"t1.exit", File::Log, std::nullopt},  // another kind
      {"t1.expired", File::Exit, std::nullopt},
      {"t1.log.tmp", File::Log, std::nullopt},
      {"", File::Log, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(task_id_of(c.name, c.file), c.id) << c.name;
}

TEST(TaskNames, TheIdOfAPathIsTheOneItWasMadeWith) {
  for (File file : {File::Log, File::LaunchError, File::RingDone, File::ShipError}) {
    std::string path = task_file_path("/tasks", "job-1", file);
    ASSERT_TRUE(path.starts_with("/tasks/")) << path;
    EXPECT_EQ(task_id_of(std::string_view(path).substr(7), file), "job-1") << path;
  }
}

}  // namespace
}  // namespace radu::task
