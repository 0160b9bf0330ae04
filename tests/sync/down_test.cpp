// Down rounds against a fake door on loopback (over the real HTTP client) or
// small in-process stores, laying files into a temporary home: the answer
// object, the per-file outcomes, the round's failures, how fetches are shared
// and limited, and that nothing lands outside the home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/utf8.hpp"
#include "fakes/fake_door.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "base/digest.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/dir_flushes.hpp"
#include "sync/down.hpp"

namespace radu::sync {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using digest::sha256_hex;
using fakes::FakeDoor;
using fakes::ReceivedRequest;
using fakes::Reply;
using nlohmann::json;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Every temporary file left anywhere under `dir`.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().ends_with(".tandor-sync.tmp")) out.push_back(entry.path());
  return out;
}

// What a round answered, or its error; "ms" is checked and set to 0.
struct Answer {
  json value;
  bool failed = false;
  std::string error;     // the round's error, when it failed as a whole
  bool finished = true;  // false: the test's generous deadline passed
  std::string note;      // what the door answered, as the round noted it for the log
};

// A home, a fake door and the plan being built.
struct Fixture {
  FakeDoor door;
  TempDir home;
  CheckedDown plan;
  rt::Duration request_limit = kDoorRequestLimit;
  DoorRetryTiming retry{1ms, 4ms, 10};
  rt::Duration deadline = 30s;  // generous: only a round that hangs reaches it

  explicit Fixture(std::uint64_t concurrency = 4) {
    plan.settings.door = door.origin();
    plan.settings.token = door.token();
    plan.settings.concurrency = concurrency;
  }

  // Puts `bytes` into the door and answers its name.
  std::string chunk(std::string bytes) {
    std::string name = sha256_hex(bytes);
    door.put_chunk(name, std::move(bytes));
    return name;
  }
  // An unpacked file at `rel` in the home holding `content`, carried by
  // `chunks` (names).
  std::string add(std::string rel, std::string_view content, std::vector<std::string> chunks,
                  std::uint32_t mode = 0644) {
    CheckedFile f;
    f.path = home / rel;
    f.size = content.size();
    f.digest = sha256_hex(content);
    f.mode = mode;
    f.chunks = std::move(chunks);
    plan.files.push_back(f);
    return f.path;
  }
  // The same, cut into the door as one chunk per piece.
  std::string add_pieces(std::string rel, std::vector<std::string> pieces) {
    std::string content;
    std::vector<std::string> names;
    for (std::string& p : pieces) {
      content += p;
      names.push_back(chunk(p));
    }
    return add(std::move(rel), content, std::move(names));
  }
  std::string add_packed(std::string rel, std::string_view content, std::string pack,
                         std::uint64_t offset) {
    CheckedFile f;
    f.path = home / rel;
    f.size = content.size();
    f.digest = sha256_hex(content);
    f.mode = 0644;
    f.pack = RawDownPack{std::move(pack), offset};
    plan.files.push_back(f);
    return f.path;
  }

  std::size_t gets(const std::string& name) const {
    std::size_t n = 0;
    for (const ReceivedRequest& r : door.received())
      if (r.method == "GET" && r.target == "/v1/chunks/" + name) ++n;
    return n;
  }

  // Runs the round over the real HTTP client, or over `store` when given.
  Answer run(std::shared_ptr<ChunkStore> store = nullptr) {
    auto runtime = rt::Runtime::create();
    if (!runtime) throw std::runtime_error(runtime.error().render());
    // Made after the runtime, so that an HTTP client goes before it.
    std::shared_ptr<ChunkStore> chosen = std::move(store);
    if (!chosen) {
      auto client = net::make_client(runtime->executor(), net::ClientSettings{});
      if (!client) throw std::runtime_error(client.error().render());
      chosen = std::make_shared<DoorStore>(*client, request_limit);
    }
    auto door_client = std::make_shared<DoorClient>(std::move(chosen));
    auto round = sync_down(home.path(), plan, door_client, retry);
    auto bounded = rt::with_deadline(std::move(round), deadline);
    auto outcome = runtime->run(std::move(bounded));
    Answer answer;
    answer.note = door_client->failure_note();
    if (!outcome) {
      answer.finished = false;
      return answer;
    }
    if (!*outcome) {
      answer.error = outcome->error().render();
      return answer;
    }
    answer.value = (*outcome)->value;
    answer.failed = (*outcome)->failed;
    if (answer.value.contains("stats")) {
      EXPECT_TRUE(answer.value["stats"]["ms"].is_number_unsigned());
      answer.value["stats"]["ms"] = 0;
    }
    return answer;
  }
};

json stats(std::uint64_t bytes, std::uint64_t chunks) {
  return {{"bytesDownloaded", bytes}, {"chunksDownloaded", chunks}, {"ms", 0}};
}
json written(const std::string& path) { return {{"path", path}, {"written", true}}; }
json skipped(const std::string& path) { return {{"path", path}, {"skipped", true}}; }
json failed_entry(const std::string& kind, const std::string& path) {
  return {{"error", kind}, {"path", path}};
}
json io_entry(const std::string& path, const std::string& reason) {
  return {{"error", "io_error"}, {"path", path}, {"reason", reason}};
}
json result(json files, json s) { return {{"files", std::move(files)}, {"stats", std::move(s)}}; }

TEST(SyncDown, EmptyPlan) {
  Fixture f;
  Answer a = f.run();
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(a.value, result(json::array(), stats(0, 0)));
  EXPECT_EQ(a.value.dump(),
            R"({"files":[],"stats":{"bytesDownloaded":0,"chunksDownloaded":0,"ms":0}})");
}

TEST(SyncDown, FilesThatHoldTheirContentAreSkippedWithoutARequest) {
  Fixture f;
  std::string plain = f.add("plain", "one", {sha256_hex("one")});
  write_file(plain, "one");
  std::string other_mode = f.add("other-mode", "two", {sha256_hex("two")}, 0644);
  write_file(other_mode, "two");
  ::chmod(other_mode.c_str(), 0600);
  std::string link = f.add("link", "three", {sha256_hex("three")});
  write_file(f.home / "destination", "three");
  fs::create_symlink(f.home / "destination", link);
  std::string packed = f.add_packed("packed", "four", std::string(64, 'c'), 0);
  write_file(packed, "four");

  Answer a = f.run();
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(
      a.value,
      result(json::array({skipped(plain), skipped(other_mode), skipped(link), skipped(packed)}),
             stats(0, 0)));
  EXPECT_TRUE(f.door.received().empty());
  struct stat st {};
  ASSERT_EQ(::stat(other_mode.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the mode of a skipped file stays
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(SyncDown, PackedAndUnpackedFilesInPlanOrder) {
  Fixture f;
  const std::string pack = f.chunk("AAAABBBBBBCC");
  std::string p1 = f.add_packed("p1", "AAAA", pack, 0);
  std::string u1 = f.add_pieces("dir/u1", {"first ", "second"});
  std::string p2 = f.add_packed("sub/p2", "BBBBBB", pack, 4);
  std::string p3 = f.add_packed("p3", "CCDD", pack, 10);  // runs past the chunk's end
  Answer a = f.run();
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(a.value, result(json::array({written(p1), written(u1), written(p2),
                                         failed_entry("digest_mismatch", p3)}),
                            stats(4 + 12 + 6, 1 + 2)));
  EXPECT_EQ(f.gets(pack), 1u);
  EXPECT_EQ(read_file(p1), "AAAA");
  EXPECT_EQ(read_file(p2), "BBBBBB");
  EXPECT_EQ(read_file(u1), "first second");
  EXPECT_FALSE(fs::exists(p3));
  EXPECT_TRUE(leftovers(f.home.path()).empty());
}

// The round flushes each directory it changed once, when every file of the
// plan in it is in place, before it answers: the directory of several
// files (unpacked and packed, one failing) once for all of them, a
// directory of skipped files not at all, and directories made for a file
// with their parents, which gained their entries.
TEST(SyncDown, EachChangedDirectoryIsFlushedOnceWhenItsFilesAreInPlace) {
  Fixture f(2);
  const std::string pack = f.chunk("packedBB");
  std::string one = f.add_pieces("a/one", {"o", "ne"});
  std::string two = f.add_packed("a/two", "packed", pack, 0);
  std::string three = f.add_pieces("a/three", {"three"});
  std::string bad = f.add_packed("a/bad", "BBBB", pack, 6);  // runs past the chunk's end
  std::string four = f.add_pieces("made/deeper/four", {"four"});
  std::string held = f.add("kept/held", "held", {sha256_hex("held")});
  fs::create_directories(f.home / "a");
  fs::create_directories(f.home / "kept");
  write_file(held, "held");

  test::DirFlushLog log;
  Answer a = f.run();
  EXPECT_EQ(a.value, result(json::array({written(one), written(two), written(three),
                                         failed_entry("digest_mismatch", bad), written(four),
                                         skipped(held)}),
                            stats(3 + 6 + 5 + 4, 1 + 2 + 1 + 1)));
  using Names = test::DirFlushLog::Names;
  EXPECT_EQ(log.of(f.home / "a"), std::vector<Names>{Names({"one", "two", "three"})});
  EXPECT_EQ(log.of(f.home / "made/deeper"), std::vector<Names>{Names({"four"})});
  EXPECT_EQ(log.of(f.home / "made"), std::vector<Names>{Names({"deeper"})});
  EXPECT_EQ(log.of(f.home.path()), std::vector<Names>{Names({"a", "kept", "made"})});
  EXPECT_TRUE(log.of(f.home / "kept").empty());
  EXPECT_EQ(log.count(), 4u);
}

// A daemon killed mid-round leaves its temporaries; the next round removes
// those beside its files, whether it writes them or skips them, before it
// lays anything.
TEST(SyncDown, TemporariesAnEarlierRoundLeftGoFirst) {
  Fixture f;
  std::string laid = f.add_pieces("a/one", {"one"});
  std::string held = f.add("b/two", "two", {sha256_hex("two")});
  fs::create_directories(f.home / "a");
  fs::create_directories(f.home / "b");
  write_file(held, "two");
  write_file(f.home / ("a/" + temp_file_name("one", 41)), "on");
  write_file(f.home / ("b/" + temp_file_name("two", 0)), "t");
  write_file(f.home / "a/notes.tmp", "mine");
  fs::create_directory(f.home / "c");
  const std::string elsewhere = f.home / ("c/" + temp_file_name("three", 7));
  write_file(elsewhere, "not beside a file of the plan");

  Answer a = f.run();
  EXPECT_EQ(a.value, result(json::array({written(laid), skipped(held)}), stats(3, 1)));
  EXPECT_EQ(leftovers(f.home.path()), std::vector<std::string>{elsewhere});
  EXPECT_EQ(read_file(f.home / "a/notes.tmp"), "mine");
}

TEST(SyncDown, AMissingChunkFailsItsFileAndCancelsItsOtherFetches) {
  // The hanging chunk would hold the round for a minute per attempt unless
  // its fetch is cancelled when the missing one is found.
  struct Case {
    std::string name;
    bool first_arrives;  // a chunk is written before the missing one is found
  };
  for (const Case& c : {Case{"missing first", false}, Case{"missing after one", true}}) {
    Fixture f(4);
    const std::string hanging = sha256_hex("hangs");
    f.door.set_hook([hanging](const ReceivedRequest& r) -> std::optional<Reply> {
      if (r.target.ends_with(hanging)) return Reply::with(Reply::Action::Hang);
      return std::nullopt;
    });
    std::vector<std::string> chunks;
    if (c.first_arrives) chunks.push_back(f.chunk("arrives"));
    chunks.push_back(sha256_hex("never stored"));
    chunks.push_back(hanging);
    std::string target = f.add("new/deeper/file", "arrivesnever storedhangs", chunks);
    std::string fine = f.add_pieces("fine", {"fine"});
    Answer a = f.run();
    ASSERT_TRUE(a.finished) << c.name;
    EXPECT_EQ(a.value, result(json::array({failed_entry("missing_chunk", target), written(fine)}),
                              stats(4, 1)))
        << c.name;
    EXPECT_FALSE(fs::exists(f.home / "new")) << c.name;
    EXPECT_TRUE(leftovers(f.home.path()).empty()) << c.name;
  }
}

TEST(SyncDown, ADoorThatKeepsFailingWithServerErrorsIsAnIoErrorNotUnreachable) {
  Fixture f;
  std::string target = f.add_pieces("f", {"content"});
  for (int i = 0; i < 10; ++i) f.door.push_reply(Reply::answer(503));
  Answer a = f.run();
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(a.value,
            result(json::array({io_entry(target, "the door did not answer: get")}), stats(0, 0)));
  EXPECT_EQ(f.gets(sha256_hex("content")), 10u);
  EXPECT_FALSE(fs::exists(target));
}

TEST(SyncDown, EveryRequestTimingOutFailsTheRoundAsUnreachable) {
  Fixture f;
  f.request_limit = 100ms;
  f.retry = DoorRetryTiming{1ms, 2ms, 2};
  f.door.set_hook([](const ReceivedRequest&) -> std::optional<Reply> {
    return Reply::with(Reply::Action::Hang);
  });
  std::string held = f.add("held", "held", {sha256_hex("held")});
  write_file(held, "held");
  f.add_pieces("a", {"a"});
  f.add_packed("b", "b", std::string(64, 'd'), 0);
  Answer a = f.run();
  EXPECT_TRUE(a.failed);
  EXPECT_EQ(a.value, json({{"error", "sync down failed: unreachable"}}));
}

TEST(SyncDown, ARefusedTokenFailsTheRoundAndStopsStarting) {
  // One task at a time: while the first file runs, the starting loop already
  // waits for the second one's permit (that start still happens); the third
  // is never started.
  Fixture f(1);
  const std::string refused = f.chunk("refused");
  f.door.set_hook([refused](const ReceivedRequest& r) -> std::optional<Reply> {
    if (r.target.ends_with(refused)) return Reply::answer(401);
    return std::nullopt;
  });
  f.add("first", "refused", {refused});
  std::string second = f.add_pieces("second", {"second"});
  f.add_pieces("third", {"third"});
  Answer a = f.run();
  EXPECT_TRUE(a.failed);
  EXPECT_EQ(a.value, json({{"error", "sync down failed: denied"}}));
  EXPECT_EQ(a.note,
            "the door refused the round's token (get answered 401 Unauthorized; the door takes "
            "the plan's token after \"Bearer \")");
  EXPECT_EQ(f.gets(refused), 1u);
  EXPECT_EQ(f.gets(sha256_hex("second")), 1u);
  EXPECT_EQ(f.gets(sha256_hex("third")), 0u);
  EXPECT_EQ(read_file(second), "second");
}

TEST(SyncDown, RepeatedChunkNamesAreFetchedPerOccurrence) {
  Fixture f;
  const std::string a = f.chunk("ab");
  std::string twice = f.add("twice", "abab", {a, a});
  std::string once = f.add("once", "ab", {a});
  Answer answer = f.run();
  EXPECT_EQ(answer.value, result(json::array({written(twice), written(once)}), stats(6, 3)));
  EXPECT_EQ(f.gets(a), 3u);
  EXPECT_EQ(read_file(twice), "abab");
}

TEST(SyncDown, TwoEntriesForOnePathAreBothLaidDown) {
  Fixture f;
  std::string path = f.add_pieces("same", {"one"});
  f.add_pieces("same", {"two"});
  Answer a = f.run();
  EXPECT_EQ(a.value, result(json::array({written(path), written(path)}), stats(6, 2)));
  const std::string content = read_file(path);
  EXPECT_TRUE(content == "one" || content == "two") << content;
  EXPECT_TRUE(leftovers(f.home.path()).empty());
}

TEST(SyncDown, AFileWithMoreChunksThanTheWindow) {
  Fixture f(8);
  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) pieces.push_back("piece " + std::to_string(i) + ";");
  std::string target = f.add_pieces("many", pieces);
  std::string small = f.add_pieces("small", {"small"});
  Answer a = f.run();
  ASSERT_TRUE(a.finished);
  std::string content;
  for (const auto& p : pieces) content += p;
  EXPECT_EQ(a.value,
            result(json::array({written(target), written(small)}), stats(content.size() + 5, 301)));
  EXPECT_EQ(read_file(target), content);
}

TEST(SyncDown, HomeSafetyThroughARound) {
  TempDir outside;
  Fixture f;
  fs::create_directory(f.home / "real");
  fs::create_directory_symlink(f.home / "real", f.home / "inside");
  fs::create_directory_symlink(outside.path(), f.home / "escape");
  std::string followed = f.add_pieces("inside/f", {"in"});
  std::string refused = f.add_pieces("escape/f", {"out"});
  std::string refused_deeper = f.add_pieces("escape/new/f", {"deeper"});
  Answer a = f.run();
  EXPECT_EQ(a.value, result(json::array({written(followed), io_entry(refused, kLeavesHome),
                                         io_entry(refused_deeper, kLeavesHome)}),
                            stats(2, 1)));
  EXPECT_EQ(read_file(f.home / "real/f"), "in");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A final link counts as holding its content only while it resolves
// beneath the home: else the answer would tell what any file the daemon
// can read holds.
TEST(SyncDown, AFinalLinkOutOfTheHomeNeverHoldsTheDigest) {
  TempDir outside;
  Fixture f;
  write_file(outside / "secret", "guess");
  std::string out_link = f.add_pieces("out-link", {"guess"});
  fs::create_symlink(outside / "secret", out_link);
  std::string hop = f.add_pieces("hop", {"guess"});
  fs::create_symlink("out-link", hop);  // a link inside, to the link out
  write_file(f.home / "inside-target", "kept");
  std::string in_link = f.add("in-link", "kept", {sha256_hex("kept")});
  fs::create_symlink(f.home / "inside-target", in_link);

  Answer a = f.run();
  EXPECT_FALSE(a.failed);
  EXPECT_EQ(a.value,
            result(json::array({written(out_link), written(hop), skipped(in_link)}), stats(10, 2)));
  for (const std::string& laid : {out_link, hop}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(laid))) << laid;
    EXPECT_EQ(read_file(laid), "guess");
  }
  EXPECT_EQ(read_file(outside / "secret"), "guess");
  EXPECT_TRUE(fs::is_symlink(in_link));
}

TEST(SyncDown, ARoundDroppedAtItsDeadlineCancelsItsTasks) {
  // Every fetch hangs; the round's deadline drops it with its file, pack and
  // chunk tasks in flight, and nothing is left behind in the home.
  Fixture f(2);
  f.deadline = 200ms;
  f.door.set_hook([](const ReceivedRequest&) -> std::optional<Reply> {
    return Reply::with(Reply::Action::Hang);
  });
  f.add_pieces("a/one", {"1", "2", "3"});
  f.add_pieces("two", {"two"});
  f.add_packed("three", "x", std::string(64, 'f'), 0);
  Answer a = f.run();
  EXPECT_FALSE(a.finished);
  EXPECT_EQ(f.home.names(), std::set<std::string>{});
}

// A store that answers every get with one refusal or one exception.
class FailingStore : public ChunkStore {
 public:
  explicit FailingStore(std::optional<StoreError> error) : error_(std::move(error)) {}
  asio::awaitable<StoreResult<void>> put(TransferSettings, std::string, std::string) override {
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<std::string>> get(TransferSettings, std::string) override {
    if (!error_) throw std::runtime_error("boom");
    co_return std::unexpected(*error_);
  }

 private:
  std::optional<StoreError> error_;
};

TEST(SyncDown, AnIoReasonIsCutAfter200Characters) {
  Fixture f;
  std::string detail;
  for (int i = 0; i < 300; ++i) detail += "\xC3\xA9";  // two bytes, one character
  std::string target = f.add("f", "x", {sha256_hex("x")});
  Answer a = f.run(std::make_shared<FailingStore>(StoreError::refused(detail)));
  const std::string whole = "the door refused this chunk: " + detail;
  const std::string cut(utf8::first_chars(whole, 200));
  EXPECT_EQ(utf8::count_chars(cut), 200u);
  EXPECT_EQ(a.value, result(json::array({io_entry(target, cut)}), stats(0, 0)));
}

TEST(SyncDown, AThrowingFetch) {
  // Inside a file's chunk task it fails that file; inside a pack task (which
  // fetches itself) it ends the round with the task's description.
  {
    Fixture f;
    std::string target = f.add("f", "x", {sha256_hex("x")});
    Answer a = f.run(std::make_shared<FailingStore>(std::nullopt));
    EXPECT_EQ(a.value, result(json::array({io_entry(target, "task panicked with message boom")}),
                              stats(0, 0)));
  }
  {
    Fixture f;
    f.add_packed("p", "x", std::string(64, 'e'), 0);
    Answer a = f.run(std::make_shared<FailingStore>(std::nullopt));
    EXPECT_EQ(a.error, "a download task failed: task panicked with message boom");
  }
}

// Chunks in memory, except `held`, whose get waits until `laid` is on disk
// (at most 30 s) and a moment longer, for its round to take in the laid
// file, then throws or hangs.
class HeldStore : public ChunkStore {
 public:
  enum class Then { Throw, Hang };
  HeldStore(std::string held, std::string laid, Then then)
      : held_(std::move(held)), laid_(std::move(laid)), then_(then) {}
  asio::awaitable<StoreResult<void>> put(TransferSettings, std::string, std::string) override {
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<std::string>> get(TransferSettings settings,
                                                std::string name) override {
    if (name != held_) co_return co_await inner.get(std::move(settings), std::move(name));
    for (int i = 0; i < 3000 && !fs::exists(laid_); ++i) co_await rt::sleep(10ms);
    co_await rt::sleep(100ms);
    if (then_ == Then::Throw) throw std::runtime_error("boom");
    co_await rt::sleep(600s);
    co_return std::unexpected(StoreError::missing());
  }
  MemoryStore inner;

 private:
  std::string held_;
  std::string laid_;
  Then then_;
};

// A round that ends before it collects all its files (dropped at its
// deadline, or ended by a task that failed) still flushes the directories
// of the files it laid: here the one beside a file that never ended, and
// the home, where the directory was made.
TEST(SyncDown, ARoundThatEndsEarlyStillFlushesWhatItLaid) {
  using Names = test::DirFlushLog::Names;
  for (const HeldStore::Then then : {HeldStore::Then::Hang, HeldStore::Then::Throw}) {
    const bool hangs = then == HeldStore::Then::Hang;
    SCOPED_TRACE(hangs ? "dropped at its deadline" : "a task failed");
    Fixture f(2);
    const std::string held(64, 'e');
    if (hangs) {
      f.add("d/held", "held", {held});
    } else {
      f.add_packed("d/held", "held", held, 0);
    }
    const std::string laid = f.add("d/laid", "laid", {sha256_hex("laid")});
    auto store = std::make_shared<HeldStore>(held, laid, then);
    store->inner.insert(sha256_hex("laid"), "laid");
    f.deadline = hangs ? 1s : 30s;

    test::DirFlushLog log;
    Answer a = f.run(store);
    if (hangs) {
      EXPECT_FALSE(a.finished);
    } else {
      EXPECT_EQ(a.error, "a download task failed: task panicked with message boom");
    }
    EXPECT_EQ(read_file(laid), "laid");
    EXPECT_EQ(log.of(f.home / "d"), std::vector<Names>{Names({"laid"})});
    EXPECT_EQ(log.of(f.home.path()), std::vector<Names>{Names({"d"})});
    EXPECT_EQ(log.count(), 2u);
  }
}

// Chunks in memory; the get of `slow` takes a while, and the store notes how
// many gets had begun when it answers.
class GatedStore : public ChunkStore {
 public:
  explicit GatedStore(std::string slow) : slow_(std::move(slow)) {}
  asio::awaitable<StoreResult<void>> put(TransferSettings, std::string, std::string) override {
    co_return StoreResult<void>{};
  }
  asio::awaitable<StoreResult<std::string>> get(TransferSettings settings,
                                                std::string name) override {
    ++begun;
    if (name == slow_) {
      co_await rt::sleep(300ms);
      begun_when_slow_answered = begun;
    }
    co_return co_await inner.get(std::move(settings), std::move(name));
  }
  MemoryStore inner;
  int begun = 0;
  int begun_when_slow_answered = -1;

 private:
  std::string slow_;
};

TEST(SyncDown, AFileHoldsAtMostConcurrencyChunksBeyondTheNextToWrite) {
  Fixture f(2);
  std::vector<std::string> names;
  std::string content;
  for (int i = 0; i < 10; ++i) {
    std::string piece = "chunk " + std::to_string(i) + "\n";
    content += piece;
    names.push_back(sha256_hex(piece));
  }
  auto store = std::make_shared<GatedStore>(names[0]);
  for (int i = 0; i < 10; ++i) store->inner.insert(names[i], "chunk " + std::to_string(i) + "\n");
  std::string target = f.add("big", content, names);
  Answer a = f.run(store);
  EXPECT_EQ(a.value, result(json::array({written(target)}), stats(content.size(), 10)));
  EXPECT_EQ(read_file(target), content);
  // The first chunk and two beyond it; the rest wait until it is written.
  EXPECT_EQ(store->begun_when_slow_answered, 3);
  EXPECT_EQ(store->begun, 10);
}

}  // namespace
}  // namespace radu::sync
