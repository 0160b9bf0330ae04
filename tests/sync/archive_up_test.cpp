// The archive-up round: layers made from small homes, stored at a fake door
// over the real HTTP client, fetched back and read with `zstd -d` and
// `tar -t`; the full/increment choice, the piece cutting, the upload
// failures and the index left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "fakes/fake_door.hpp"
#include "net/http_client.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "sync/archive_index.hpp"
#include "sync/archive_up.hpp"

namespace radu::sync {
namespace {

using namespace std::chrono_literals;
using digest::sha256_hex;
using fakes::FakeDoor;
using fakes::Reply;
using test_support::make_beneath;
using test_support::PathKind;
using test_support::shell;
using test_support::TempDir;
using test_support::write_file;
using json = nlohmann::json;

constexpr DoorRetryTiming kQuick{1ms, 4ms, 10};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A home, a state directory and a fake door, with rounds run over the real
// HTTP client.
struct Fixture {
  TempDir home;
  TempDir state;
  FakeDoor door;
  std::uint32_t chunk_bytes = kMinChunkBytes;
  std::string door_origin;  // empty: the fake door

  Fixture() { ::signal(SIGPIPE, SIG_IGN); }

  CheckedArchiveUp plan(std::string layer, std::optional<std::string> base = {}) const {
    CheckedArchiveUp p;
    p.settings.door = door_origin.empty() ? door.origin() : door_origin;
    p.settings.token = door.token();
    p.settings.concurrency = 4;
    p.settings.chunk_bytes = chunk_bytes;
    p.layer = std::move(layer);
    p.base = std::move(base);
    return p;
  }

  struct Outcome {
    std::string error;  // empty on success
    json value;
    std::uint64_t answered = 0, unreachable = 0;
    std::string note;  // what the door answered to the failure the round reports
  };

  Outcome run(CheckedArchiveUp p) {
    auto runtime = rt::Runtime::create();
    auto http = net::make_client(runtime->executor(), net::ClientSettings{});
    EXPECT_TRUE(http);
    auto client = std::make_shared<DoorClient>(std::make_shared<DoorStore>(*http, 5s));
    auto answer = runtime->run(archive_up(home.path(), state.path(), std::move(p), client, kQuick));
    Outcome out;
    if (!answer) {
      out.error = answer.error().render();
    } else {
      EXPECT_FALSE(answer->failed);
      out.value = answer->value;
    }
    out.answered = client->answered.load();
    out.unreachable = client->unreachable.load();
    out.note = client->failure_note();
    return out;
  }

  // The layer's chunks fetched back from the door, joined, decompressed by
  // the zstd command and listed by tar.
  std::string list_layer(const json& result) {
    std::string compressed;
    for (const auto& name : result.at("chunks")) {
      auto bytes = door.chunk(name.get<std::string>());
      EXPECT_TRUE(bytes) << name;
      if (bytes) compressed += *bytes;
    }
    EXPECT_EQ(compressed.size(), result.at("bytes").get<std::uint64_t>());
    TempDir out;
    write_file(out / "layer.zst", compressed, {.make_parents = true});
    return shell("zstd -dc " + out / "layer.zst" + " | tar --quoting-style=literal -tf -");
  }

  std::vector<std::string> door_puts() const {
    std::vector<std::string> puts;
    for (const auto& r : door.received())
      if (r.method == "PUT") puts.push_back(r.target);
    return puts;
  }
};

TEST(ArchiveUp, FullLayerThenIncrementsAgainstTheIndex) {
  Fixture f;
  write_file(f.home / "-dash", "looks like an option", {.make_parents = true});
  write_file(f.home / "caf\xe9", "a name that is not UTF-8", {.make_parents = true});
  write_file(f.home / "docs/a.txt", "hello", {.make_parents = true});
  write_file(f.home / "docs/big.bin", random_bytes(300'000, 1), {.make_parents = true});
  write_file(f.home / "top.txt", "top", {.make_parents = true});

  // No index yet: a base is named but the layer is full.
  auto full = f.run(f.plan("L1", "L0"));
  ASSERT_EQ(full.error, "");
  const json& r = full.value;
  EXPECT_EQ(r.at("layer"), "L1");
  EXPECT_EQ(r.at("kind"), "full");
  EXPECT_TRUE(r.at("base").is_null());
  EXPECT_EQ(r.at("files"), 6);
  EXPECT_EQ(r.at("deleted"), json::array());
  EXPECT_TRUE(r.at("ms").is_number_unsigned());
  // Random data does not compress: at least five pieces of 64 KiB, every
  // piece but the last exactly that long.
  ASSERT_GE(r.at("chunks").size(), 5u);
  for (std::size_t i = 0; i + 1 < r.at("chunks").size(); ++i)
    EXPECT_EQ(f.door.chunk(r.at("chunks")[i].get<std::string>())->size(), kMinChunkBytes);
  for (const auto& name : r.at("chunks"))
    EXPECT_EQ(sha256_hex(*f.door.chunk(name.get<std::string>())), name);
  EXPECT_EQ(f.list_layer(r), "-dash\ncaf\xe9\ndocs/\ndocs/a.txt\ndocs/big.bin\ntop.txt\n");
  auto index = read_index(f.state.path());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->layer, "L1");
  EXPECT_EQ(index->entries.size(), 6u);

  // Nothing changed since L1: no tar, no chunks, the index names L2.
  const std::size_t puts = f.door_puts().size();
  auto same = f.run(f.plan("L2", "L1"));
  ASSERT_EQ(same.error, "");
  EXPECT_EQ(same.value, (json{{"layer", "L2"},
                              {"kind", "increment"},
                              {"base", "L1"},
                              {"chunks", json::array()},
                              {"bytes", 0},
                              {"files", 0},
                              {"deleted", json::array()},
                              {"ms", same.value.at("ms")}}));
  EXPECT_EQ(f.door_puts().size(), puts);
  EXPECT_EQ(read_index(f.state.path())->layer, "L2");

  // A file directly in the home removed: the home has no entry of its own,
  // so nothing is archived and the file is deleted.
  ASSERT_EQ(::unlink((f.home / "top.txt").c_str()), 0);
  auto removed = f.run(f.plan("L3", "L2"));
  ASSERT_EQ(removed.error, "");
  EXPECT_EQ(removed.value.at("chunks"), json::array());
  EXPECT_EQ(removed.value.at("files"), 0);
  EXPECT_EQ(removed.value.at("deleted"), json::array({"top.txt"}));

  // A changed file is archived alone (its directory keeps its times).
  write_file(f.home / "docs/a.txt", "hello again", {.make_parents = true});
  auto changed = f.run(f.plan("L4", "L3"));
  ASSERT_EQ(changed.error, "");
  EXPECT_EQ(changed.value.at("kind"), "increment");
  EXPECT_EQ(changed.value.at("files"), 1);
  EXPECT_EQ(f.list_layer(changed.value), "docs/a.txt\n");
  EXPECT_EQ(read_index(f.state.path())->entries.size(), 5u);
}

TEST(ArchiveUp, AnEmptyHomeUploadsNothingAndWritesAnEmptyIndex) {
  Fixture f;
  auto out = f.run(f.plan("L1"));
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.value.at("chunks"), json::array());
  EXPECT_EQ(out.value.at("bytes"), 0);
  EXPECT_TRUE(f.door.received().empty());
  EXPECT_EQ(files::read_all(f.state / "index.json").value_or(""),
            "{\"layer\":\"L1\",\"entries\":[]}");
}

TEST(ArchiveUp, UploadFailuresEndTheRoundAndKeepTheIndex) {
  // The error is the failure's label alone; what the door answered is noted
  // on the client. No reply: the door is not there, and the note begins
  // with the given text.
  struct Case {
    const char* name;
    std::optional<Reply> reply;
    std::string error;
    std::string note;
    std::uint64_t requests;
  };
  const std::vector<Case> cases = {
      {"the door refuses the token", Reply::answer(401), "chunk upload failed: denied",
       "the door refused the round's token (put answered 401 Unauthorized; the door takes the "
       "plan's token after \"Bearer \")",
       1},
      {"the door does not say it stored the chunk", Reply::answer(200, R"({"ok":true})"),
       "chunk upload failed: rejected",
       "the door refused this chunk: the door did not store the chunk (put answered 200 OK with "
       "{\"ok\":true}; expected 200 or 201 with {\"stored\":true})",
       1},
      {"the door is not there", std::nullopt, "chunk upload failed: failed",
       "the door did not answer: unreachable (cannot connect to ", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    write_file(f.home / "file", "content", {.make_parents = true});
    ASSERT_TRUE(write_index(f.state.path(), Index{"L0", {}}));
    if (!c.reply) {
      // A port that was just free and nobody listens on.
      FakeDoor gone;
      f.door_origin = gone.origin();
    } else {
      f.door.push_reply(*c.reply);
    }
    auto out = f.run(f.plan("L1", "L0"));
    EXPECT_EQ(out.error, c.error);
    if (!c.reply) {
      EXPECT_TRUE(out.note.starts_with(c.note)) << out.note;
      EXPECT_EQ(out.unreachable, c.requests);
    } else {
      EXPECT_EQ(out.note, c.note);
      EXPECT_EQ(f.door.received().size(), c.requests);
    }
    EXPECT_EQ(read_index(f.state.path())->layer, "L0");
  }
}

TEST(ArchiveUp, TarStatusOneIsASuccess) {
  Fixture f;
  TempDir bin;
  write_file(bin / "tar", "#!/bin/sh\n/usr/bin/tar \"$@\"\nexit 1\n", {.make_parents = true});
  ASSERT_EQ(::chmod((bin / "tar").c_str(), 0755), 0);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  write_file(f.home / "file", "content", {.make_parents = true});
  auto out = f.run(f.plan("L1"));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(f.list_layer(out.value), "file\n");
}

TEST(ArchiveUp, WalkAndIndexFailuresAreTheRoundsErrors) {
  Fixture f;
  const std::string missing = f.home / "missing";
  auto runtime = rt::Runtime::create();
  auto client = std::make_shared<DoorClient>(std::make_shared<MemoryStore>());
  auto walk = runtime->run(archive_up(missing, f.state.path(), f.plan("L1"), client));
  EXPECT_EQ(test_support::outcome(walk),
            "cannot read " + missing + ": No such file or directory (os error 2)");

  write_file(f.state / "file", "x", {.make_parents = true});
  auto index = runtime->run(archive_up(f.home.path(), f.state / "file", f.plan("L1"), client));
  EXPECT_EQ(test_support::outcome(index),
            "cannot create " + (f.state / "file") + ": Not a directory (os error 20)");
}

// A relative path of exactly `length` bytes whose first name begins with
// `lead`: names of 200 bytes, the last one shorter.
std::string path_of_length(char lead, std::size_t length) {
  std::string path(1, lead);
  while (length - path.size() > 201) path += std::string(199, 'd') + "/d";
  return path + std::string(length - path.size(), 'e');
}

// GNU tar takes names of up to 4,095 bytes: a home whose longest path is that
// long is archived whole, every entry the walk lists in the layer. A path
// one byte longer (and one longer still) is left out of the layer and the
// index, one warning naming each, and the round succeeds with the rest.
TEST(ArchiveUp, PathsLongerThanTarTakesAreLeftOut) {
  struct Case {
    const char* name;
    std::size_t length;
    PathKind kind;
    bool left_out;
  };
  const std::vector<Case> cases = {
      {"a file of 4095 bytes", 4095, PathKind::File, false},
      {"a link of 4095 bytes", 4095, PathKind::Link, false},
      {"a directory of 4095 bytes", 4095, PathKind::Directory, false},
      {"a file of 4096 bytes", 4096, PathKind::File, true},
      {"a link of 4096 bytes", 4096, PathKind::Link, true},
      {"a directory of 4096 bytes", 4096, PathKind::Directory, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    write_file(f.home / "short", "a short name", {.make_parents = true});
    const std::string path = path_of_length('a', c.length);
    ASSERT_EQ(path.size(), c.length);
    make_beneath(f.home.path(), path, c.kind, "target");
    std::vector<std::string> too_long;
    if (c.left_out) {
      const std::string longer = path_of_length('b', 4200);
      make_beneath(f.home.path(), longer, PathKind::File, "b");
      too_long = {path, longer};
    }
    ASSERT_TRUE(write_index(f.state.path(), Index{"L0", {}}));

    std::vector<std::string> warnings;
    log::set_sink([&](std::string_view line) {
      auto value = json::parse(line);
      if (value["level"] == "WARN" && value["fields"].contains("path"))
        warnings.push_back(value["fields"].dump());
    });
    auto out = f.run(f.plan("L1", "L0"));
    log::set_sink(nullptr);
    ASSERT_EQ(out.error, "");

    std::vector<std::string> expected_warnings;
    for (const std::string& p : too_long)
      expected_warnings.push_back(
          json({{"message",
                 "a path of the home is too long for tar; the layer and the index leave it out"},
                {"path", p},
                {"bytes", p.size()}})
              .dump());
    std::sort(warnings.begin(), warnings.end());
    std::sort(expected_warnings.begin(), expected_warnings.end());
    EXPECT_EQ(warnings, expected_warnings);

    auto walked = walk_home_now(f.home.path(), {});
    ASSERT_TRUE(walked);
    EXPECT_EQ(std::count_if(walked->begin(), walked->end(),
                            [&](const Entry& e) { return e.raw_path == path; }),
              c.left_out ? 0 : 1);
    std::string listed;
    for (const Entry& e : *walked) listed += e.raw_path + (e.dir ? "/" : "") + "\n";
    EXPECT_NE(listed.find("short\n"), std::string::npos);
    EXPECT_EQ(out.value.at("files"), walked->size());
    EXPECT_EQ(f.list_layer(out.value), listed);
    EXPECT_EQ(read_index(f.state.path())->entries, *walked);
  }
}

// A round dropped by its deadline while uploads hang: the index stays, and
// the compressor, blocked on the full channel, ends (the runtime's
// destruction waits for it, so a compressor left blocked would hang here).
TEST(ArchiveUp, ARoundDroppedByItsDeadlineLeavesTheIndex) {
  Fixture f;
  write_file(f.home / "random", random_bytes(2'000'000, 2), {.make_parents = true});
  ASSERT_TRUE(write_index(f.state.path(), Index{"L0", {}}));
  {
    auto runtime = rt::Runtime::create();
    auto client = std::make_shared<DoorClient>(std::make_shared<MemoryStore>(60s));
    auto answer = runtime->run(
        rt::with_deadline(archive_up(f.home.path(), f.state.path(), f.plan("L1"), client), 300ms));
    EXPECT_FALSE(answer.has_value());
  }
  EXPECT_EQ(read_index(f.state.path())->layer, "L0");
}

// ---- pieces -----------------------------------------------------------------------------

// Sends `bytes` through a PieceWriter from a thread of its own and takes the
// pieces on the round's side with upload_pieces into a memory store.
struct Pieces {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<DoorClient> client = std::make_shared<DoorClient>(store);

  Result<UploadedLayer> run(std::vector<std::string> writes, std::uint32_t chunk_bytes) {
    auto runtime = rt::Runtime::create();
    auto channel = std::make_shared<PieceChannel>(2);
    std::thread sender([channel, chunk_bytes, writes = std::move(writes)] {
      PieceWriter writer(channel, chunk_bytes);
      Status outcome;
      for (const std::string& w : writes)
        if (outcome) outcome = writer.cut_chunks(w);
      if (outcome) outcome = writer.flush_last_piece();
      channel->close(std::move(outcome));
    });
    TransferSettings settings;
    settings.concurrency = 2;
    auto layer = runtime->run(upload_pieces(channel, client, settings, kQuick));
    sender.join();
    return layer;
  }
};

TEST(UploadPieces, CutsExactPiecesAndUploadsARepeatedOneOnce) {
  Pieces p;
  const std::string a(8, 'a'), b(8, 'b');
  // Two full pieces of "a", one of "b" and nothing left: no empty fourth piece.
  auto layer = p.run({"aaaaa", "aaaaaaaaaaa", "bbbbbbbb"}, 8);
  ASSERT_TRUE(layer) << layer.error().render();
  EXPECT_EQ(layer->chunks, (std::vector<std::string>{sha256_hex(a), sha256_hex(a), sha256_hex(b)}));
  EXPECT_EQ(layer->bytes, 24u);
  EXPECT_EQ(p.store->contents(),
            (std::map<std::string, std::string>{{sha256_hex(a), a}, {sha256_hex(b), b}}));
  EXPECT_EQ(p.client->answered.load(), 2u);

  auto tail = p.run({"aaaaaaaaab"}, 8);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->chunks, (std::vector<std::string>{sha256_hex(a), sha256_hex("ab")}));
  auto empty = p.run({}, 8);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
}

TEST(UploadPieces, ACompressorFailureIsReportedAfterTheUploads) {
  Pieces p;
  auto runtime = rt::Runtime::create();
  auto channel = std::make_shared<PieceChannel>(2);
  std::thread sender([channel] {
    channel->send(Piece{sha256_hex("x"), "x"});
    channel->close(fail("Unknown frame descriptor"));
  });
  auto layer = runtime->run(upload_pieces(channel, p.client, TransferSettings{}, kQuick));
  sender.join();
  EXPECT_EQ(test_support::outcome(layer), "cannot compress the archive: Unknown frame descriptor");
  EXPECT_EQ(p.store->contents().size(), 1u);
}

TEST(UploadPieces, ASenderFailsOnceTheReceiverIsGone) {
  auto channel = std::make_shared<PieceChannel>(1);
  PieceWriter writer(channel, 4);
  ASSERT_TRUE(writer.cut_chunks("1234"));  // fills the channel's one place
  std::thread dropper([channel] {
    std::this_thread::sleep_for(10ms);
    channel->drop_receiver();
  });
  // Blocks on the full channel until the receiver goes.
  EXPECT_EQ(test_support::outcome(writer.cut_chunks("5678")), "the uploader stopped");
  dropper.join();
}

}  // namespace
}  // namespace radu::sync
