// Pieces shared by the end-to-end tests of the archive rounds: a layer
// stored at the fake door, the two ways the daemon's tar runs, and a daemon
// whose rounds work on a test home (a build with RADU_TEST_HOOKS).
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "fakes/fake_door.hpp"

namespace radu::e2e {

// The plan entry of a layer whose stream is `tar`: compressed as one zstd
// frame and stored at `door` as one chunk.
nlohmann::json store_layer(fakes::FakeDoor& door, const std::string& id, const std::string& tar);

// How the daemon starts tar for an extraction: confined to the home by the
// kernel, or (forced by the test hook) without, as on a kernel that cannot
// confine it, kept in the home by the check of its stream alone.
struct TarMode {
  std::string name;  // a test name's part
  EnvChanges env;    // for the daemon
};
inline const TarMode kConfinedTar{"Confined", {}};
inline const TarMode kUnconfinedTar{"Unconfined", {{"TANDOR_RADU_TEST_UNCONFINED_TAR", "1"}}};
// Test names carry the mode's name; so do failure messages.
inline void PrintTo(const TarMode& mode, std::ostream* out) { *out << mode.name; }
inline const std::vector<TarMode> kTarModes = {kConfinedTar, kUnconfinedTar};

// Removes everything inside `dir`, which stays.
void empty_dir(const std::string& dir);

// A daemon on a machine home of its own whose sync rounds work on `home`,
// with the fake door its plans name. It runs as root, or with `user` other
// than 0 as that user and group (setpriv), owning its machine home.
class SyncDaemon {
 public:
  SyncDaemon(const std::string& home, const TarMode& mode, uid_t user = 0);

  // One round's answer as the `sync` command printed it; an answer that
  // is no JSON is given back as {"unreadable answer": what was printed}.
  nlohmann::json archive_down(const std::vector<nlohmann::json>& layers);
  nlohmann::json archive_up(const std::string& layer);

  // Empty while the daemon answers a request and its output holds no
  // sanitizer report; else what is wrong, with the end of that output.
  std::string trouble() const;
  // Stops the daemon and says what is wrong as trouble() does, adding an
  // exit status other than 0.
  std::string stop();

  const std::string& home() const { return home_; }
  fakes::FakeDoor door;

 private:
  nlohmann::json round(const std::string& direction, const nlohmann::json& plan);

  TempDir machine_;
  std::string home_;
  std::optional<Daemon> daemon_;
};

}  // namespace radu::e2e
