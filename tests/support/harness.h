// Command-line test harness: runs the built kiv in a directory with given
// arguments, standard input and environment, and hands back its status and
// output. Also small file helpers shared by the tests.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kiv_test {

struct RunResult {
    int status = -1; // exit status, or 128 + signal number when killed
    int signal = 0;  // signal that ended the process, 0 when it exited
    std::string out; // standard output
    std::string err; // standard error
};

struct RunOptions {
    std::string cwd;              // working directory ("" = current)
    std::string input;            // bytes for standard input (a pipe)
    bool stdin_null = false;      // standard input from /dev/null instead of a pipe
    std::vector<std::string> env; // extra "NAME=value" settings (TZ=UTC is always set)
};

// Options that run in `path`.
RunOptions in_dir(const std::string& path);

// Runs KIV_BINARY with `args` (argv[1..]).
RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs any program found by path with `args` (argv[0] is `program`).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path); // lstat succeeds
// How often `part` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& part);

// The names in directory `path`, "." and ".." left out.
std::set<std::string> names_in(const std::string& path);
// The names in `dir` that look like kiv's temporary archives.
std::vector<std::string> temporaries_in(const std::string& dir);

// Deterministic data of `n` bytes for `seed`: random bytes below `alphabet`
// (incompressible at 256), and text of the given words (the default ones
// when empty) that compresses well.
std::string random_bytes(std::size_t n, std::uint32_t seed, int alphabet = 256);
std::string text_bytes(std::size_t n, std::uint32_t seed, std::span<const char* const> words = {});

// Whether files without a name can be made in `dir` and later linked there
// through /proc.
bool makes_nameless_files(const std::string& dir);
// Path of a committed fixture under tests/fixtures.
std::string fixture(const std::string& name);
// Copies a fixture into `dir` under its own base name; returns the new path.
std::string copy_fixture(const std::string& name, const std::string& dir);

} // namespace kiv_test
