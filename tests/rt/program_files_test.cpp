// The files a program needs to start: its interpreter read from the ELF
// headers, the interpreter's listing parsed, the interpreter's own files
// found in its bytes, the answer kept until one of its files changes, and,
// for sh and GNU tar, every ELF file a running instance maps named.
#include <elf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "rt/process.hpp"
#include "rt/program_files.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace radu::rt {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

template <class T>
std::string bytes_of(const T& value) {
  // The object's bytes are copied as they lie in memory, so every field comes out in this host's
  // byte order.
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A 64-bit ELF file: the header, `loads` PT_LOAD headers, then a PT_INTERP
// for `interp` when given, its string right after the headers (or `shift`
// bytes further on, by the header's word). `phnum` overrides the count of
// headers the ELF header claims.
std::string elf64(std::size_t loads, const std::optional<std::string>& interp,
                  unsigned char data = ELFDATA2LSB, std::uint64_t shift = 0,
                  std::optional<Elf64_Half> phnum = std::nullopt) {
  // The count includes the PT_INTERP header when one is written.
  const std::size_t count = loads + (interp ? 1 : 0);
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = data;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_version = EV_CURRENT;
  h.e_phoff = sizeof(Elf64_Ehdr);
  h.e_ehsize = sizeof(Elf64_Ehdr);
  h.e_phentsize = sizeof(Elf64_Phdr);
  // phnum can claim more headers than are written. For example, 40 headers of 56 bytes from offset
  // 64 run far past a file of 64+56 bytes.
  h.e_phnum = phnum.value_or(static_cast<Elf64_Half>(count));
  std::string out = bytes_of(h);
  for (std::size_t i = 0; i < loads; ++i) {
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    out += bytes_of(load);
  }
  if (interp) {
    Elf64_Phdr ph{};
    ph.p_type = PT_INTERP;
    // The string follows all the headers. A shift of 4096 points the offset past the end of the
    // file.
    ph.p_offset = sizeof(Elf64_Ehdr) + count * sizeof(Elf64_Phdr) + shift;
    // The size counts the terminating NUL, which is written too.
    ph.p_filesz = interp->size() + 1;
    out += bytes_of(ph) + *interp + '\0';
  }
  return out;
}

// A 32-bit little-endian header with a single PT_INTERP right after it and the string after that.
std::string elf32_with_interp(const std::string& path) {
  Elf32_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS32;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_phoff = sizeof(Elf32_Ehdr);
  h.e_phentsize = sizeof(Elf32_Phdr);
  h.e_phnum = 1;
  Elf32_Phdr ph{};
  ph.p_type = PT_INTERP;
  ph.p_offset = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
  ph.p_filesz = static_cast<Elf32_Word>(path.size() + 1);
  return bytes_of(h) + bytes_of(ph) + path + '\0';
}

TEST(ElfInterpreter, ReadsPtInterpFromTheProgramHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  // Each outcome is the interpreter path, "none" for an ELF file without PT_INTERP, or the
  // rendered error with the temporary path shown as P.
  const std::vector<Case> cases = {
      {"PT_INTERP after a PT_LOAD", elf64(1, "/lib/ld-test.so.2"), "/lib/ld-test.so.2"},
      {"32-bit", elf32_with_interp("/lib/ld-linux.so.2"), "/lib/ld-linux.so.2"},
      {"no PT_INTERP: statically linked", elf64(2, std::nullopt), "none"},
      {"a script", "#!/bin/sh\necho hi\n", "P is not an ELF file"},
      {"shorter than the identification",
       "\x7f"
       "ELF",
       "P is not an ELF file"},
      {"another byte order", elf64(0, "/ld", ELFDATA2MSB),
       "P is an ELF file of another byte order"},
      {"interpreter past the end", elf64(0, "/lib/ld.so", ELFDATA2LSB, 4096),
       "P has a malformed ELF header"},
      {"empty interpreter", elf64(0, ""), "P has a malformed ELF header"},
      {"program headers past the end", elf64(1, std::nullopt, ELFDATA2LSB, 0, 40),
       "P has a malformed ELF header"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "P";
    write_file(path, c.bytes, 0755);
    auto interp = elf_interpreter(path);
    std::string got = interp ? interp->value_or("none") : interp.error().render();
    // Replacing the temporary path keeps the expected strings independent of where the directory
    // was made.
    if (const std::size_t at = got.find(path); at != std::string::npos)
      got.replace(at, path.size(), "P");
    EXPECT_EQ(got, c.outcome);
  }
  // A missing file gives the OS error, and a directory is rejected as not a regular file.
  EXPECT_EQ(test_support::outcome(elf_interpreter(dir / "missing")),
            "No such file or directory (os error 2)");
  EXPECT_EQ(test_support::outcome(elf_interpreter(dir.path())),
            dir.path() + " is not a regular file");
}

TEST(ParseLoaderList, TakesThePathsOfTheListing) {
  struct Case {
    const char* name;
    std::string text;
    std::string outcome;  // the paths joined by spaces, or the error
  };
  // A path is taken from after "=> " when present, otherwise from the line's first field, without
  // the "(0x...)" address. The linux-vdso line has no path and is skipped, and the musl loader
  // named twice appears once. A "not found" line fails the whole parse with that line as the
  // error, while empty text gives no paths and no error.
  const std::vector<Case> cases = {
      {"glibc",
       "\tlinux-vdso.so.1 (0x00007ffd6b5f2000)\n"
       "\tlibacl.so.1 => /lib/x86_64-linux-gnu/libacl.so.1 (0x00007f2c31a07000)\n"
       "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f2c317f7000)\n"
       "\t/lib64/ld-linux-x86-64.so.2 (0x00007f2c31aaa000)\n",
       "/lib/x86_64-linux-gnu/libacl.so.1 /lib/x86_64-linux-gnu/libc.so.6 "
       "/lib64/ld-linux-x86-64.so.2"},
      {"musl",
       "\t/lib/ld-musl-x86_64.so.1 (0x7f0c)\n\tlibc.musl-x86_64.so.1 => /lib/ld-musl-x86_64.so.1 "
       "(0x7f0c)\n",
       "/lib/ld-musl-x86_64.so.1"},
      {"a path with spaces and no address, CRLF", "\tlibx.so => /opt/my libs/libx.so\r\n",
       "/opt/my libs/libx.so"},
      {"a library not found", "\tlibc.so.6 => /lib/libc.so.6 (0x1)\n\tlibgone.so.3 => not found\n",
       "libgone.so.3 => not found"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = parse_loader_list(c.text);
    std::string got;
    if (paths) {
      for (const std::string& p : *paths) got += (got.empty() ? "" : " ") + p;
    } else {
      got = paths.error().render();
    }
    EXPECT_EQ(got, c.outcome);
  }
}

TEST(LoaderEtcFiles, TakesWholeStringsUnderEtcLd) {
  using namespace std::string_literals;
  // Only whole, printable strings count: not a part of another string, not
  // one with a control byte, not the unterminated end.
  const std::string image =
      "\x7f"
      "ELF\0/etc/ld.so.cache\0not/etc/ld.so.part\0/etc/ld.so.preload\0"
      "/etc/ld.so.cache\0/etc/ld\x01x\0/etc/ld-tail"s;
  // The cache string occurs twice in the image but is listed once, in first-seen order.
  EXPECT_EQ(loader_etc_files(image),
            (std::vector<std::string>{"/etc/ld.so.cache", "/etc/ld.so.preload"}));
}

// A program whose interpreter is a script of the test's making: it records
// each run in `runs` and lists what the test says.
struct FakeProgram {
  // Members are initialized in declaration order, so dir exists before the paths built from it.
  TempDir dir;
  std::string program = dir / "prog";
  std::string interp = dir / "ld-fake";
  std::string library = dir / "libfake.so.1";
  std::string runs = dir / "runs";

  explicit FakeProgram(const std::string& listing_body) {
    // prog is an ELF stub whose PT_INTERP names the fake script, so program_files runs that script
    // as the interpreter.
    write_file(program, elf64(0, interp), 0755);
    // The script appends its arguments to runs, one line per run, then executes listing_body to
    // print the listing.
    write_file(interp, "#!/bin/sh\necho \"$*\" >> '" + runs + "'\n" + listing_body + "\n", 0755);
    write_file(library, "library", 0644);
  }
  std::size_t run_count() const {
    std::ifstream in(runs);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST(ProgramFiles, AnAnswerIsKeptUntilOneOfItsFilesChanges) {
  // $(dirname "$0") lists the library in the fake's own directory, where the constructor wrote it.
  FakeProgram fake("echo \"\tlibfake.so.1 => $(dirname \"$0\")/libfake.so.1 (0x1)\"");
  auto first = program_files({fake.program});
  ASSERT_TRUE(first) << first.error().render();
  // executed holds the program and then its interpreter, and read holds the listed library.
  EXPECT_EQ(first->executed, (std::vector<std::string>{fake.program, fake.interp}));
  EXPECT_EQ(first->read, (std::vector<std::string>{fake.library}));
  EXPECT_EQ(fake.run_count(), 1u);
  EXPECT_EQ(read_file(fake.runs), "--list " + fake.program + "\n");

  // The second call is answered from the kept result, so the interpreter's run count stays at 1.
  auto again = program_files({fake.program});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake.run_count(), 1u);

  // A library replaced (a new file under the same name) is searched again.
  write_file(fake.dir / "libfake.new", "library 2", 0644);
  fs::rename(fake.dir / "libfake.new", fake.library);
  auto replaced = program_files({fake.program});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, *first);
  EXPECT_EQ(fake.run_count(), 2u);

  // Another set of programs, or other LD_ variables, is another answer.
  auto with_env = program_files({fake.program}, std::vector<std::string>{"LD_LIBRARY_PATH=/x"});
  ASSERT_TRUE(with_env);
  EXPECT_EQ(fake.run_count(), 3u);
  auto with_other_env =
      program_files({fake.program}, std::vector<std::string>{"HOME=/y", "LD_LIBRARY_PATH=/x"});
  ASSERT_TRUE(with_other_env);
  EXPECT_EQ(fake.run_count(), 3u);
}

TEST(ProgramFiles, AnInterpreterThatFailsGivesNoAnswer) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // after "<interp> --list <program>: "
  };
  const std::vector<Case> cases = {
      {"a library not found", "echo '\tlibgone.so.3 => not found'", "libgone.so.3 => not found"},
      {"a failing status", "echo \"\t/lib/x.so (0x1)\"; exit 3", "exited with code 3"},
      {"an empty listing", "true", "nothing listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram fake(c.body);
    auto found = program_files({fake.program});
    EXPECT_EQ(test_support::outcome(found),
              fake.interp + " --list " + fake.program + ": " + c.error);
  }
  TempDir dir;
  // A #! script is not ELF, so no interpreter is run and the error names the path.
  write_file(dir / "script", "#!/bin/sh\n", 0755);
  EXPECT_EQ(test_support::outcome(program_files({dir / "script"})),
            dir / "script" + " is not an ELF file");
}

// Asks the shell for the path; an empty result means the name was not found.
std::string on_path(const std::string& name) {
  std::string found = test_support::shell("command -v " + name);
  while (!found.empty() && found.back() == '\n') found.pop_back();
  return found;
}

// The ELF files a process maps, as canonical paths.
std::set<std::string> mapped_elf_files(pid_t pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    // The path on a maps line starts at the first '/'. Anonymous mappings have none and are
    // skipped.
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    // Only files that open and start with the ELF magic are kept. This drops mapped data files and
    // paths that cannot be opened.
    if (file.read(magic, 4) && std::memcmp(magic, ELFMAG, SELFMAG) == 0)
      out.insert(fs::canonical(path).string());
  }
  return out;
}

TEST(ProgramFiles, NamesEveryElfFileShAndTarMap) {
  const std::string sh = on_path("sh"), tar = on_path("tar");
  ASSERT_FALSE(sh.empty());
  ASSERT_FALSE(tar.empty());
  auto files = program_files({sh, tar});
  ASSERT_TRUE(files) << files.error().render();
  std::set<std::string> named;
  // Paths are made canonical so they compare with the canonical paths taken from /proc maps.
  for (const auto* list : {&files->executed, &files->read})
    for (const std::string& p : *list) named.insert(fs::canonical(p).string());
  EXPECT_TRUE(named.contains(fs::canonical(sh).string()));
  EXPECT_TRUE(named.contains(fs::canonical(tar).string()));
  for (const std::string& program : {sh, tar}) {
    auto interp = elf_interpreter(program);
    ASSERT_TRUE(interp && *interp) << program;
    // The outer check is the result, the inner one the optional interpreter. Each program's
    // interpreter must be among the executed files.
    EXPECT_NE(std::find(files->executed.begin(), files->executed.end(), **interp),
              files->executed.end())
        << **interp;
  }

  // sh running a script, and tar in the middle of a create with the
  // daemon's options: each waits on its standard input once it has said
  // something, every library it needs mapped by then.
  TempDir home;
  write_file(home / "x", "x");
  struct Running {
    std::vector<std::string> argv;
    std::string input;
    bool said_on_stdout;
  };
  // tar writes its archive to stdout here, so its verbose listing on stderr is what signals that
  // it has started.
  const std::vector<Running> programs = {
      {{sh, "-c", "echo ready; read line"}, "", true},
      {{tar, "--directory", home.path(), "--create", "--file=-", "--verbose", "--numeric-owner",
        "--ignore-failed-read", "--null", "--no-recursion", "--verbatim-files-from",
        "--files-from=-"},
       std::string("x\0", 2),
       false},
  };
  for (const Running& r : programs) {
    SCOPED_TRACE(r.argv[0]);
    SpawnOptions options;
    options.program = r.argv[0];
    options.argv = r.argv;
    options.stdin_mode = Stdio::pipe();
    options.stdout_mode = Stdio::pipe();
    options.stderr_mode = Stdio::pipe();
    auto child = spawn_process(options);
    ASSERT_TRUE(child) << child.error().render();
    ASSERT_EQ(::write(child->stdin_pipe.get(), r.input.data(), r.input.size()),
              static_cast<ssize_t>(r.input.size()));
    char said = 0;
    const int from = r.said_on_stdout ? child->stdout_pipe.get() : child->stderr_pipe.get();
    // This one-byte read blocks until the child has written something, by which time its libraries
    // are mapped.
    ASSERT_EQ(::read(from, &said, 1), 1);
    const std::set<std::string> mapped = mapped_elf_files(child->pid);
    EXPECT_FALSE(mapped.empty());
    // Every ELF file the running child maps must be one that program_files named.
    for (const std::string& path : mapped) EXPECT_TRUE(named.contains(path)) << path;
    // Closing stdin, killing the child and reaping it ensures no process outlives this iteration.
    child->stdin_pipe.reset();
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace radu::rt
