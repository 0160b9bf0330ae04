// The archive-down round: layers made here with tar and zstd, kept in an
// in-memory store (or a scripted one), laid into a fresh home; the zstd
// stream reader, the chunk fetch order and read-ahead, the deletions, the
// failures of a layer and the index left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/shell.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_dir.hpp"
#include "sync/archive_down.hpp"
#include "sync/archive_index.hpp"
#include "sync/archive_up.hpp"
#include "sync/zstd_stream.hpp"

namespace radu::sync {
namespace {

using namespace std::chrono_literals;
using digest::sha256_hex;
using test_support::outcome;
using test_support::read_file;
using test_support::shell;
using test_support::TempDir;
using test_support::write_file;
using json = nlohmann::json;

// Retry timing kept to milliseconds so failing downloads end quickly; its attempts count, 3, is
// what the unanswered-door case expects the scripted store to have recorded.
constexpr DoorRetryTiming kQuick{1ms, 4ms, 3};

// Uses lstat, so a symbolic link counts as present even when what it names is gone, and a removed
// link is told apart from a removed target.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The tar archive of everything inside `dir`.
std::string tar_of(const std::string& dir) { return shell("tar -C '" + dir + "' -cf - ."); }

// One zstd frame at level 1: the buffer is sized by ZSTD_compressBound, the worst case for this
// input, then trimmed to what was written. An empty input still yields a whole, empty frame.
std::string compress_frame(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// `bytes` compressed as `frames` frames one after another.
std::string compress_frames(std::string_view bytes, std::size_t frames) {
  std::string out;
  // The step rounds up so the pieces never outnumber `frames`: 100'000 bytes in 2 gives a step of
  // 50'001 and frames of 50'001 and 49'999 bytes. An empty input gives no frame at all, so the
  // stream is empty.
  const std::size_t step = bytes.size() / frames + 1;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    out += compress_frame(bytes.substr(at, step));
  return out;
}

// Pieces of `piece` bytes, the last one shorter; an empty input gives no pieces.
std::vector<std::string> cut(std::string_view bytes, std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    out.emplace_back(bytes.substr(at, piece));
  return out;
}

// A home, a state directory and the chunks of the layers made for it.
struct Fixture {
  TempDir home;
  TempDir state;
  // Holds every chunk layer() makes. `door` starts as this same store, and tests swap in a
  // ScriptedStore wrapping it, so the chunks stay reachable.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ChunkStore> door = store;  // what the round talks to

  // With SIGPIPE ignored, a write into a pipe whose reader is gone fails with EPIPE instead of
  // ending the test process.
  Fixture() { ::signal(SIGPIPE, SIG_IGN); }

  // Stores the compressed stream in pieces of `piece` bytes and answers a
  // layer that names them.
  RawLayer layer(std::string id, std::string_view stream, std::size_t piece,
                 std::vector<std::string> deleted = {}) {
    // Each piece is named by the SHA-256 hex of its own bytes, and the chunk list keeps the pieces
    // in stream order.
    RawLayer l{std::move(id), {}, std::move(deleted)};
    for (std::string& bytes : cut(stream, piece)) {
      std::string name = sha256_hex(bytes);
      store->insert(name, std::move(bytes));
      l.chunks.push_back(std::move(name));
    }
    return l;
  }

  // `concurrency` bounds the gets in flight, as the read-ahead test checks against the scripted
  // store.
  CheckedArchiveDown plan(std::vector<RawLayer> layers, std::uint64_t concurrency = 4) const {
    CheckedArchiveDown p;
    p.settings.door = "http://127.0.0.1:9";
    p.settings.token = "token";
    p.settings.concurrency = concurrency;
    p.layers = std::move(layers);
    return p;
  }

  Result<RoundAnswer> run(CheckedArchiveDown p) {
    auto runtime = rt::Runtime::create();
    auto client = std::make_shared<DoorClient>(door);
    auto answer =
        runtime->run(archive_down(home.path(), state.path(), std::move(p), client, kQuick));
    // Read after the run, so it holds what this round's client noted, for the download-failure
    // test to compare.
    note = client->failure_note();
    return answer;
  }
  std::string note;  // what the door answered, as the last round noted it
};

// ---- the zstd stream ---------------------------------------------------------------

struct Decoded {
  std::string text;  // outcome of feed and finish
  std::string out;
};

// Feeds the stream in pieces, stops at the first failing feed, and calls finish only if every feed
// succeeded. The text is "ok" or the rendered error; `out` holds whatever was decoded before any
// failure.
Decoded decode(std::string_view stream, std::size_t piece) {
  Decoded d;
  auto frames = ZstdFrames::create();
  EXPECT_TRUE(frames);
  const ZstdFrames::Sink sink = [&](std::string_view bytes) -> Status {
    d.out.append(bytes);
    return {};
  };
  Status status;
  for (const std::string& p : cut(stream, piece)) {
    status = frames->feed(p, sink);
    if (!status) break;
  }
  if (status) status = frames->finish();
  d.text = outcome(status);
  return d;
}

TEST(ZstdFrames, ConcatenatedFramesAreOneStreamAtAnyPieceSize) {
  std::string plain;
  // Lines of growing numbers until the text passes 600'000 bytes.
  for (int i = 0; plain.size() < 600'000; ++i) plain += "line " + std::to_string(i * 7919) + "\n";
  const std::string one = compress_frames(plain, 1);
  const std::string three = compress_frames(plain, 3);
  // A frame that decodes to far more than one output buffer.
  const std::string zeros(5'000'000, '\0');
  struct Case {
    std::string stream;
    std::size_t piece;
    std::string expected;
  };
  // The whole stream in one piece, single bytes, pieces of 4093 bytes, a large all-zero frame
  // after three others, and an empty stream, which decodes to nothing and still counts as whole.
  const std::vector<Case> cases = {
      {one, one.size(), plain},
      {three, 1, plain},
      {three, 4093, plain},
      {three + compress_frame(zeros), 100'000, plain + zeros},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.stream, c.piece);
    EXPECT_EQ(d.text, "ok") << c.piece;
    EXPECT_TRUE(d.out == c.expected) << "piece " << c.piece << ": " << d.out.size();
  }
}

TEST(ZstdFrames, IncompleteAndDamagedStreams) {
  const std::string plain(100'000, 'x');
  // Two frames, of 50'001 and 49'999 bytes of plain text.
  const std::string two = compress_frames(plain, 2);
  // Dropping the last byte leaves the second frame unfinished.
  EXPECT_EQ(decode(two.substr(0, two.size() - 1), 1000).text, "incomplete frame");
  // Cut exactly after the first frame: that is a whole stream.
  const std::string first = compress_frame(plain.substr(0, 50'001));
  EXPECT_EQ(decode(first, 7).text, "ok");
  // Just the first four bytes, zstd's magic number: a frame begun and never ended.
  EXPECT_EQ(decode(first.substr(0, 4), 7).text, "incomplete frame");
  // Bytes that are not a frame fail with zstd's own error name.
  EXPECT_EQ(decode("this is not zstd at all", 100).text, "Unknown frame descriptor");
}

TEST(DecompressLayer, WritesTheStreamAndClosesTheDescriptorEitherWay) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string plain(300'000, 'q');
  // Damaged: the stream ends inside its frame. Unread: the reader stops at
  // once, as a tar that ends early does.
  for (const std::string way : {"whole", "damaged", "unread"}) {
    SCOPED_TRACE(way);
    const bool damaged = way == "damaged";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ChunkChannel channel(2);
    const std::string stream = compress_frames(plain, 2);
    std::string got;
    // Reads to end of file. With "unread" it closes the read end at once, so the decompressor's
    // next write fails with EPIPE, SIGPIPE being ignored above.
    std::thread reader([&] {
      char buf[65536];
      if (way != "unread")
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
      ::close(fds[0]);
    });
    auto runtime = rt::Runtime::create();
    Status status;
    // decompress_layer runs on a plain thread, owning the write end through UniqueFd, while the
    // runtime below feeds it chunks through the channel.
    std::thread job([&] { status = decompress_layer(channel, UniqueFd(fds[1])); });
    struct Feed {
      ChunkChannel& channel;
      std::vector<std::string> pieces;
      // Sends each piece, stops once a send answers false, and always closes the channel so the
      // decompressor sees the end of its input.
      boost::asio::awaitable<void> operator()() {
        for (std::string& p : pieces)
          if (!co_await channel.send(std::move(p))) break;
        channel.close();
      }
    };
    // The damaged stream loses its last three bytes, inside its second frame.
    Feed feed{channel, cut(damaged ? stream.substr(0, stream.size() - 3) : stream, 1000)};
    runtime->run(feed());
    job.join();
    reader.join();  // ends only once the write end is closed
    if (damaged) {
      EXPECT_EQ(outcome(status), "incomplete frame");
    } else if (way == "unread") {
      // The rendered error of a write into a pipe with no reader.
      EXPECT_EQ(outcome(status), "Broken pipe (os error 32)");
    } else {
      EXPECT_EQ(outcome(status), "ok");
      EXPECT_TRUE(got == plain) << got.size();
    }
  }
}

// ---- rounds ------------------------------------------------------------------------------

TEST(ArchiveDown, ChunklessLayerOnlyRemovesItsDeletedPaths) {
  Fixture f;
  write_file(f.home / "a.txt", "a", {.make_parents = true});
  write_file(f.home / "dir/sub/deep.txt", "deep", {.make_parents = true});
  write_file(f.home / "keep", "kept", {.make_parents = true});
  // A layer with no chunks, only deletions: a file, a directory with its contents, and a path that
  // never existed, which is not an error.
  auto answer = f.run(f.plan({RawLayer{"L1", {}, {"a.txt", "dir", "never/was/here"}}}));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_FALSE(answer->failed);
  EXPECT_EQ(answer->value.at("layer"), "L1");
  EXPECT_EQ(answer->value.at("layers"), 1);
  // Only keep is left in the home, so the count is 1.
  EXPECT_EQ(answer->value.at("files"), 1);
  EXPECT_GE(answer->value.at("ms").get<std::int64_t>(), 0);
  EXPECT_EQ(f.home.names(), (std::set<std::string>{"keep"}));
  auto index = read_index(f.state.path());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->layer, "L1");
  ASSERT_EQ(index->entries.size(), 1u);
  EXPECT_EQ(index->entries[0].path, "keep");
}

TEST(ArchiveDown, DeletionsNeverFollowTheLastComponentNorLeaveTheHome) {
  Fixture f;
  TempDir outside;
  write_file(outside / "victim", "must stay", {.make_parents = true});
  write_file(f.home / "real/inside.txt", "kept", {.make_parents = true});
  write_file(f.home / "sub/f", "removed through a link", {.make_parents = true});
  // Three links: an absolute one to a directory inside the home, a relative one to sub, and one to
  // a directory outside the home.
  ASSERT_EQ(::symlink((f.home / "real").c_str(), (f.home / "to_real").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (f.home / "inner").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (f.home / "out").c_str()), 0);

  // to_real is the last component, so the link goes and real stays; inner is an inner component
  // that stays within the home, so inner/f removes sub/f.
  auto answer = f.run(f.plan({RawLayer{"L1", {}, {"to_real", "inner/f"}}}));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_FALSE(exists_no_follow(f.home / "to_real"));
  EXPECT_EQ(read_file(f.home / "real/inside.txt"), "kept");
  EXPECT_TRUE(exists_no_follow(f.home / "inner"));
  EXPECT_FALSE(exists_no_follow(f.home / "sub/f"));
  EXPECT_TRUE(std::filesystem::is_directory(f.home / "sub"));

  // An earlier index, so the refused round can be seen to leave it as it was.
  write_index(f.state.path(), Index{"before", {}});
  auto refused = f.run(f.plan({RawLayer{"L2", {}, {"out/victim"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "layer L2: cannot remove " + f.home.path() +
                                          "/out/victim: parent directory leads outside the home");
  EXPECT_EQ(read_file(outside / "victim"), "must stay");
  EXPECT_EQ(read_index(f.state.path())->layer, "before");
  // The link itself, as a last component, is removed, not what it names.
  auto link = f.run(f.plan({RawLayer{"L3", {}, {"out"}}}));
  ASSERT_TRUE(link) << link.error().render();
  EXPECT_FALSE(exists_no_follow(f.home / "out"));
  EXPECT_EQ(read_file(outside / "victim"), "must stay");
}

TEST(ArchiveDown, TwoLayersOfSeveralFramesAndChunks) {
  Fixture f;
  TempDir first, second;
  write_file(first / "docs/a.txt", "alpha", {.make_parents = true});
  write_file(first / "docs/old.txt", "to be deleted by the second layer", {.make_parents = true});
  std::string big;
  for (int i = 0; big.size() < 200'000; ++i) big += std::to_string(i) + ",";
  write_file(first / "big.csv", big, {.make_parents = true});
  write_file(second / "docs/a.txt", "alpha, changed", {.make_parents = true});
  write_file(second / "new file", "added", {.make_parents = true});

  // Three frames in 1000-byte chunks, then one frame in 333-byte chunks that also deletes
  // docs/old.txt; the round runs with concurrency 2.
  RawLayer l1 = f.layer("L1", compress_frames(tar_of(first.path()), 3), 1000);
  RawLayer l2 = f.layer("L2", compress_frames(tar_of(second.path()), 1), 333, {"docs/old.txt"});
  ASSERT_GT(l1.chunks.size(), 4u);
  auto answer = f.run(f.plan({l1, l2}, 2));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(answer->value.at("layer"), "L2");
  EXPECT_EQ(answer->value.at("layers"), 2);
  // docs, docs/a.txt, big.csv, "new file": the final walk, not the archives.
  EXPECT_EQ(answer->value.at("files"), 4);
  EXPECT_EQ(read_file(f.home / "docs/a.txt"), "alpha, changed");
  EXPECT_EQ(read_file(f.home / "big.csv"), big);
  EXPECT_EQ(read_file(f.home / "new file"), "added");
  EXPECT_FALSE(exists_no_follow(f.home / "docs/old.txt"));
  EXPECT_EQ(read_index(f.state.path())->layer, "L2");
}

TEST(ArchiveDown, FilesSmallAndLargeReachTarWholeAndInOrder) {
  Fixture f;
  TempDir source;
  std::map<std::string, std::string> files;
  std::string text;
  // Text of over 3'000'000 bytes; each large file takes a slice starting at its own index and of
  // its own size.
  for (std::uint64_t i = 0; text.size() < 3'000'000; ++i) text += std::to_string(i * 7919) + "\n";
  // Sizes around the pieces tar is written in, each after a small file.
  const std::size_t sizes[] = {1, 100, 65'535, 65'536, 131'072, 131'073, 1'000'003, 2'500'000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    files["small" + std::to_string(i)] = "s" + std::to_string(i);
    files["large" + std::to_string(i)] = text.substr(i, sizes[i]);
  }
  for (const auto& [name, content] : files) write_file(source / name, content);
  // One frame for the whole archive, in 1 MiB chunks.
  auto answer = f.run(f.plan({f.layer("L", compress_frame(tar_of(source.path())), 1 << 20)}));
  ASSERT_TRUE(answer) << answer.error().render();
  for (const auto& [name, content] : files) EXPECT_EQ(read_file(f.home / name), content) << name;
}

TEST(ArchiveDown, DeletedAndArchivedInOneLayerEndsAsTheLayerHoldsIt) {
  Fixture f;
  write_file(f.home / "x/inner/file", "a directory with entries", {.make_parents = true});
  TempDir source;
  write_file(source / "x", "now a file", {.make_parents = true});
  // The home holds x as a directory with contents, and the layer both deletes x and archives x as
  // a plain file; the file must be what remains.
  RawLayer l = f.layer("L1", compress_frame(tar_of(source.path())), 4096, {"x"});
  auto answer = f.run(f.plan({l}));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(read_file(f.home / "x"), "now a file");
}

TEST(ArchiveDown, ExclusionsShapeOnlyTheIndex) {
  Fixture f;
  TempDir source;
  write_file(source / "cache/blob", "extracted anyway", {.make_parents = true});
  write_file(source / "work/a", "a", {.make_parents = true});
  RawLayer l = f.layer("L1", compress_frame(tar_of(source.path())), 4096);
  CheckedArchiveDown p = f.plan({l});
  // Excluding the name cache leaves extraction unchanged but keeps cache out of the index and the
  // files count.
  p.exclude.names.insert("cache");
  auto answer = f.run(std::move(p));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(read_file(f.home / "cache/blob"), "extracted anyway");
  auto index = read_index(f.state.path());
  ASSERT_TRUE(index);
  std::vector<std::string> paths;
  for (const Entry& e : index->entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"work", "work/a"}));
  EXPECT_EQ(answer->value.at("files"), 2);
  // The index must have as many entries as a fresh walk of the home under the same rules.
  ExcludeRules rules;
  rules.names.insert("cache");
  auto walked = walk_home_now(f.home.path(), rules);
  ASSERT_TRUE(walked);
  EXPECT_EQ(index->entries.size(), walked->size());
}

// A store in front of the memory store that records the order of gets and
// how many run at once, and answers some names in its own way.
class ScriptedStore : public ChunkStore {
 public:
  explicit ScriptedStore(std::shared_ptr<MemoryStore> inner) : inner_(std::move(inner)) {}
  // Chunk names whose get answers the given error instead of the stored bytes.
  std::map<std::string, StoreError> errors;
  // Chunk names whose get answers the given bytes; applied after errors, so a name in both answers
  // its replacement.
  std::map<std::string, std::string> replaced;
  // Wait before each get; zero skips the wait, a long one keeps gets overlapping or running past a
  // deadline.
  rt::Duration delay = rt::Duration::zero();

  boost::asio::awaitable<StoreResult<void>> put(TransferSettings, std::string,
                                                std::string) override {
    // Rounds only read, so every put is refused.
    co_return std::unexpected(StoreError::refused("read only"));
  }
  boost::asio::awaitable<StoreResult<std::string>> get(TransferSettings settings,
                                                       std::string name) override {
    {
      std::lock_guard lock(mutex_);
      // The name is recorded and the running count raised before the delay, so each retry shows as
      // another entry in order(), and gets that overlap raise max_running.
      order_.push_back(name);
      max_running_ = std::max(max_running_, ++running_);
    }
    if (delay > rt::Duration::zero()) co_await rt::sleep(delay);
    StoreResult<std::string> result = co_await inner_->get(settings, name);
    if (auto e = errors.find(name); e != errors.end()) result = std::unexpected(e->second);
    if (auto r = replaced.find(name); r != replaced.end()) result = r->second;
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    co_return result;
  }
  std::vector<std::string> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::size_t max_running() const {
    std::lock_guard lock(mutex_);
    return max_running_;
  }

 private:
  std::shared_ptr<MemoryStore> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::size_t running_ = 0, max_running_ = 0;
};

TEST(ArchiveDown, FetchesInOrderWithBoundedReadAhead) {
  Fixture f;
  TempDir source;
  std::string text;
  for (int i = 0; text.size() < 60'000; ++i) text += std::to_string(i * 31) + " ";
  write_file(source / "t", text, {.make_parents = true});
  // 700-byte chunks, more than eight of them.
  RawLayer l = f.layer("L1", compress_frame(tar_of(source.path())), 700);
  ASSERT_GT(l.chunks.size(), 8u);
  // A chunk listed twice in a row is fetched twice: the stream repeats it
  // only as the plan says, so here it sits as a whole empty frame.
  const std::string empty_frame = compress_frame("");
  const std::string empty_name = sha256_hex(empty_frame);
  f.store->insert(empty_name, empty_frame);
  // The empty frame's name is listed twice at the head of the plan; both listings must be fetched,
  // and the order must match the plan exactly.
  l.chunks.insert(l.chunks.begin(), {empty_name, empty_name});

  auto scripted = std::make_shared<ScriptedStore>(f.store);
  // Each get lasts 20ms, so later gets start while earlier ones are out; with concurrency 3 the
  // store must see two or three at once.
  scripted->delay = 20ms;
  f.door = scripted;
  auto answer = f.run(f.plan({l}, 3));
  ASSERT_TRUE(answer) << answer.error().render();
  EXPECT_EQ(read_file(f.home / "t"), text);
  EXPECT_EQ(scripted->order(), l.chunks);
  // Never more than the plan's concurrency at once, and more than one: the
  // later chunks are fetched while the earlier ones are still out.
  EXPECT_LE(scripted->max_running(), 3u);
  EXPECT_GE(scripted->max_running(), 2u);
}

TEST(ArchiveDown, AFailedLayerStopsTheRoundAndKeepsTheIndex) {
  TempDir good_source, source;
  write_file(good_source / "from-base", "base", {.make_parents = true});
  std::string text;
  for (int i = 0; text.size() < 50'000; ++i) text += std::to_string(i) + "\n";
  write_file(source / "f", text, {.make_parents = true});
  const std::string archive = tar_of(source.path());
  // The archive cut inside the data of its one file, compressed whole.
  const std::string cut_inside = archive.substr(0, 512 + 20'000);

  struct Case {
    std::string name;
    std::string stream;
    // What the scripted store does: "missing last", "wrong bytes", "drop
    // last" (the plan leaves out its last chunk), or "".
    std::string script;
    std::string expected;  // the whole error, or its start when it ends in "*"
  };
  // missing last fails the last chunk's get, wrong bytes swaps the second chunk's bytes, drop last
  // leaves the final chunk out of the plan, not zstd sends the tar uncompressed, not tar
  // compresses plain text, and the last compresses a tar cut 20'000 bytes into its file's data.
  const std::vector<Case> cases = {
      {"missing", compress_frame(archive), "missing last",
       "layer bad: chunk download failed: missing_chunk"},
      {"rejected", compress_frame(archive), "wrong bytes",
       "layer bad: chunk download failed: rejected"},
      {"cut", compress_frame(archive), "drop last",
       "layer bad: cannot decompress the archive: incomplete frame"},
      {"not zstd", archive, "",
       "layer bad: cannot decompress the archive: Unknown frame descriptor"},
      {"not tar", compress_frame(text), "",
       "layer bad: tar stream: tar header checksum does not match at byte 0"},
      {"ends inside a member", compress_frame(cut_inside), "",
       "layer bad: f: the archive ends inside a member"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, with its own home, state and store.
    Fixture f;
    RawLayer base = f.layer("base", compress_frame(tar_of(good_source.path())), 1000);
    // 1500-byte chunks; the scripts act on the second or last chunk, so at least two are needed.
    RawLayer bad = f.layer("bad", c.stream, 1500);
    ASSERT_GT(bad.chunks.size(), 1u);
    auto scripted = std::make_shared<ScriptedStore>(f.store);
    if (c.script == "missing last")
      scripted->errors.emplace(bad.chunks.back(), StoreError::missing());
    if (c.script == "wrong bytes") scripted->replaced.emplace(bad.chunks[1], "other bytes");
    if (c.script == "drop last") bad.chunks.pop_back();
    f.door = scripted;
    ASSERT_TRUE(write_index(f.state.path(), Index{"before", {}}));

    // base is laid, bad fails, and after, which would delete from-base, never runs.
    auto answer = f.run(f.plan({base, bad, RawLayer{"after", {}, {"from-base"}}}));
    ASSERT_FALSE(answer);
    const std::string text = answer.error().render();
    if (c.expected.ends_with('*')) {
      // An expected text ending in "*" matches any longer error with that start.
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 1))) << text;
      EXPECT_GT(text.size(), c.expected.size()) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(read_file(f.home / "from-base"), "base");  // laid, and "after" never ran
    EXPECT_EQ(read_index(f.state.path())->layer, "before");
  }
}

TEST(ArchiveDown, DirectoriesMadeBeforeAFailedMemberStillGetTheirModes) {
  Fixture f;
  // Two directories with their own modes and a file beneath them, then a member with an absolute
  // name that the round refuses.
  const std::string stream = test_support::TarBuilder()
                                 .dir("made/", 0755)
                                 .dir("made/inner/", 0751)
                                 .file("made/inner/f", "f")
                                 .file("/etc/refused", "x")
                                 .finish();
  auto answer = f.run(f.plan({f.layer("bad", compress_frame(stream), 1 << 20)}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().render(),
            "layer bad: /etc/refused: parent directory leads outside the home");
  // Both directories made before the refusal keep the modes the archive gave them.
  struct stat st {};
  ASSERT_EQ(::stat((f.home / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((f.home / "made/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// A door that does not answer is retried, then fails with the label; one
// that answers what is not taken is not retried. The error is the label
// alone; what the door answered and what was expected is noted on the
// client.
TEST(ArchiveDown, AFailedDownloadNamesItsLabelAndNotesWhatTheDoorAnswered) {
  struct Case {
    StoreError error;
    std::string expected;
    std::string note;
    std::size_t attempts;
  };
  const Case cases[] = {
      {StoreError::unanswered("unreachable"), "layer L9: chunk download failed: failed",
       "the door did not answer: unreachable", static_cast<std::size_t>(kQuick.attempts)},
      {StoreError::refused("get answered 500 Internal Server Error")
           .with_note("expected 200 with the chunk's bytes"),
       "layer L9: chunk download failed: rejected",
       "the door refused this chunk: get answered 500 Internal Server Error (expected 200 with "
       "the chunk's bytes)",
       1},
  };
  for (const Case& c : cases) {
    Fixture f;
    TempDir source;
    write_file(source / "f", "x", {.make_parents = true});
    RawLayer l = f.layer("L9", compress_frame(tar_of(source.path())), 4096);
    auto scripted = std::make_shared<ScriptedStore>(f.store);
    // The layer's first chunk answers with the case's error.
    scripted->errors.emplace(l.chunks[0], c.error);
    f.door = scripted;
    auto answer = f.run(f.plan({l}));
    ASSERT_FALSE(answer) << c.expected;
    EXPECT_EQ(answer.error().render(), c.expected);
    EXPECT_EQ(f.note, c.note);
    EXPECT_EQ(scripted->order().size(), c.attempts) << c.expected;
  }
}

TEST(ArchiveDown, ARoundCutOffByItsDeadlineLetsItsPartsGo) {
  Fixture f;
  TempDir source;
  write_file(source / "f", "laid by the second round", {.make_parents = true});
  // Two frames in 300-byte chunks.
  RawLayer l = f.layer("L1", compress_frames(tar_of(source.path()), 2), 300);
  ASSERT_TRUE(write_index(f.state.path(), Index{"before", {}}));
  auto scripted = std::make_shared<ScriptedStore>(f.store);
  scripted->delay = 60s;  // far beyond the deadline below
  {
    auto runtime = rt::Runtime::create();
    auto client = std::make_shared<DoorClient>(scripted);
    // The round is built before the file is written; an awaitable does not start until it is run,
    // so never-touched exists by the time L2 could reach it.
    auto round = archive_down(f.home.path(), f.state.path(),
                              f.plan({l, RawLayer{"L2", {}, {"never-touched"}}}), client, kQuick);
    write_file(f.home / "never-touched", "kept", {.make_parents = true});
    // with_deadline ends the round after 100ms with no value; leaving this block destroys the
    // runtime before the checks below.
    auto answer = runtime->run(rt::with_deadline(std::move(round), 100ms));
    EXPECT_FALSE(answer.has_value());
  }
  EXPECT_EQ(read_file(f.home / "never-touched"), "kept");
  EXPECT_EQ(read_index(f.state.path())->layer, "before");
  // Nothing of the cut-off round stands in the way of the next one.
  auto again = f.run(f.plan({l}));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(read_file(f.home / "f"), "laid by the second round");
}

}  // namespace
}  // namespace radu::sync
