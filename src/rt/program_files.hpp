// The files a dynamically linked program needs from the file system to
// start: the program, its ELF interpreter (the dynamic loader named in its
// PT_INTERP header), the shared libraries the interpreter maps for it and the
// interpreter's own files (its cache and preload list). Found from the
// programs themselves, never from a list of directories: the interpreter is
// read from the ELF headers, run once with "--list <program>" to name the
// libraries as it resolves them (its search path, cache, preloads and
// environment included), and searched for the files under /etc/ld it names.
// The answer is kept per process and found again when one of its files
// changes, so a child confined to these files (rt/landlock.hpp) pays for the
// search once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace radu::rt {

struct ProgramFiles {
  // The programs and their interpreters: opened for execution.
  std::vector<std::string> executed;
  // The shared libraries and the interpreters' files that exist: opened for
  // reading.
  std::vector<std::string> read;
  // The interpreters' files that do not exist now (glibc's preload list,
  // usually); one that appears makes the search run again.
  std::vector<std::string> absent;
  bool operator==(const ProgramFiles&) const = default;
};

// The PT_INTERP path of the ELF file at `path`, or nullopt for a program
// without one (statically linked). Errors: the open's os error, "<path> is
// not a regular file", "<path> is not an ELF file", "<path> is an ELF file of
// another byte order", "<path> has a malformed ELF header". Blocks.
Result<std::optional<std::string>> elf_interpreter(const std::string& path);

// The absolute paths in the interpreter's "--list" output, in order, once
// each: the path after "=>" and a line that is a path by itself (the
// interpreter), each without its " (0x…)" load address; lines without a path
// (the vDSO) are left out. Error: "<name> => not found" (or whatever else
// follows "=>" instead of a path), for a library it cannot find.
Result<std::vector<std::string>> parse_loader_list(std::string_view text);

// The NUL-terminated strings in `image` (an interpreter's bytes) that start
// with "/etc/ld", in order, once each.
std::vector<std::string> loader_etc_files(std::string_view image);

// What starting each of `programs` (paths as a spawn takes them, followed if
// links) needs, for a child started with `env` ("KEY=value" entries;
// nullopt: this process's environment), whose LD_ variables steer the
// interpreter. Errors: a program that cannot be read as ELF (above), an
// interpreter that cannot be run or ends without listing the program ("<interp>
// --list <program>: …"), a library it cannot find. Blocks: a search runs
// each program's interpreter once; a kept answer is checked by looking up
// every file in it.
Result<ProgramFiles> program_files(const std::vector<std::string>& programs,
                                   const std::optional<std::vector<std::string>>& env = {});

}  // namespace radu::rt
