/*
 * Runs a program as a child process for tests, feeding its standard input and collecting its
 * output, and supplies the scratch directories, files and sample data such tests need. run_kiv
 * passes its arguments to run_program, which forks, connects three pipes, lets pump move the data
 * until both outputs end, then reaps the child and turns its wait status into a RunResult. TempDir
 * owns a fresh directory from construction to destruction. A failed pipe, fork or mkdtemp throws
 * std::runtime_error, whereas a program that cannot be started shows up as exit status 127.
 */
#include "harness.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kiv_test {

namespace {

// Moves `input` into fd_in while draining fd_out and fd_err, so that neither
// side blocks on a full pipe.
void pump(int fd_in, const std::string& input, int fd_out, int fd_err, std::string& out,
          std::string& err) {
    std::size_t written = 0;
    // With nothing to send, the write end is closed at once so that the child reads end of file
    // instead of waiting for input.
    if (fd_in >= 0 && input.empty()) {
        close(fd_in);
        fd_in = -1;
    }
    char buffer[65536];
    while (fd_out >= 0 || fd_err >= 0 || fd_in >= 0) {
        pollfd fds[3];
        int n = 0;
        // Closed descriptors are left out of the poll set, so positions shift: once input is
        // finished, output sits at 0 and errors at 1. An index of -1 marks a stream that was not
        // polled this round.
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (fd_in >= 0) {
            idx_in = n;
            fds[n++] = {fd_in, POLLOUT, 0};
        }
        if (fd_out >= 0) {
            idx_out = n;
            fds[n++] = {fd_out, POLLIN, 0};
        }
        if (fd_err >= 0) {
            idx_err = n;
            fds[n++] = {fd_err, POLLIN, 0};
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event counts, not just POLLOUT, since a child that closed its input is reported as
        // an error condition. The write then fails and the descriptor is dropped, leaving the rest
        // of the input unsent.
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = write(fd_in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w < 0 || written == input.size()) {
                close(fd_in);
                fd_in = -1;
            }
        }
        // Hangup arrives in revents without being asked for, so a finished stream still gets here;
        // read then returns 0 and the descriptor is closed, which is what lets the outer loop end.
        auto drain = [&](int idx, int& fd, std::string& sink) {
            if (idx < 0 || !fds[idx].revents) return;
            ssize_t r = read(fd, buffer, sizeof buffer);
            if (r > 0) {
                sink.append(buffer, static_cast<std::size_t>(r));
            } else {
                close(fd);
                fd = -1;
            }
        };
        drain(idx_out, fd_out, out);
        drain(idx_err, fd_err, err);
    }
}

} // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
    // A child may exit without reading all its input. Ignoring the signal turns that into a failed
    // write that pump handles, rather than the death of the test process.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (options.stdin_null) {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
        } else {
            dup2(in_pipe[0], 0);
        }
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of the input pipe's write end, or it would hold its own
        // standard input open and never see end of file.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        // The directory changes before the exec, so a relative program path containing a slash is
        // resolved from options.cwd. Status 126 reports a directory that could not be entered.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // Set before the caller's settings are applied, so a test can still choose another time
        // zone through options.env.
        setenv("TZ", "UTC", 1);
        // putenv keeps the pointer it is given instead of copying the text, hence the duplicate,
        // which must stay allocated.
        for (const std::string& setting : options.env) putenv(strdup(setting.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Ignored signals stay ignored across exec, so the default is restored to give the program
        // the usual behaviour on a broken pipe.
        signal(SIGPIPE, SIG_DFL);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent's copies of the output write ends have to go before pump runs; while they are
    // open, reading the child's output would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    if (options.stdin_null) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    // Draining comes before waiting, because a child with more output than a pipe holds cannot
    // exit until someone reads it.
    pump(in_pipe[1], options.input, out_pipe[0], err_pipe[0], result.out, result.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Follows the shell's convention: a child killed by signal 9 gets status 137, with the
        // bare number kept in result.signal.
        result.signal = WTERMSIG(status);
        result.status = 128 + result.signal;
    }
    return result;
}

RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& options) {
    return run_program(KIV_BINARY, args, options);
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kiv-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // Make everything writable and searchable first, so read-only
    // directories made by a test can be removed.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat* s, int type, FTW*) {
            if (type == FTW_D || type == FTW_DNR) chmod(p, (s->st_mode & 07777) | 0700);
            return 0;
        },
        16, FTW_PHYS);
    // Depth-first order removes contents before their directory, and FTW_PHYS removes symbolic
    // links themselves without following them out of the tree.
    nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

RunOptions in_dir(const std::string& path) {
    RunOptions options;
    options.cwd = path;
    return options;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path) {
    struct stat s;
    return lstat(path.c_str(), &s) == 0;
}

// Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A directory that cannot be opened gives an empty set, the same as an empty one. Names come back
// sorted.
std::set<std::string> names_in(const std::string& path) {
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(dir))
        if (name.size() == 8 && name.compare(0, 2, "qz") == 0) found.push_back(name);
    return found;
}

// The same seed gives the same bytes on each run. Values lie in 0 to alphabet - 1, so 2 yields
// just the bytes 0 and 1; alphabet must not be 0.
std::string random_bytes(std::size_t n, std::uint32_t seed, int alphabet) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() % static_cast<unsigned>(alphabet));
    return s;
}

std::string text_bytes(std::size_t n, std::uint32_t seed, std::span<const char* const> words) {
    static const char* const default_words[] = {"archive ", "entry ",   "header ", "level ",
                                                "method ",  "stored\n", "frozen ", "data ",
                                                "name\n",   "kiv "};
    if (words.empty()) words = default_words;
    std::string s;
    std::uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        // Picks by the upper half of x, as the low bits of such a generator repeat quickly. Seed 1
        // makes x 1103527590, whose upper half is 16838, so the ten default words give index 8,
        // "name\n".
        s += words[(x >> 16) % words.size()];
    }
    // The final word usually overshoots and is cut to make the length exactly n.
    s.resize(n);
    return s;
}

bool makes_nameless_files(const std::string& dir) {
#ifdef O_TMPFILE
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) return false;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    struct stat status;
    // Opening the file is not enough: its /proc entry must resolve too, which fails where /proc is
    // not mounted.
    const bool linkable = stat(link.c_str(), &status) == 0;
    close(fd);
    return linkable;
#else
    (void)dir;
    return false;
#endif
}

std::string fixture(const std::string& name) {
    return std::string(KIV_FIXTURES) + "/" + name;
}

std::string copy_fixture(const std::string& name, const std::string& dir) {
    // Without a slash, find_last_of returns npos and adding 1 wraps to 0, keeping the whole name;
    // "a/b.lzh" becomes "b.lzh".
    std::string base = name.substr(name.find_last_of('/') + 1);
    std::string target = dir + "/" + base;
    write_file(target, read_file(fixture(name)));
    return target;
}

} // namespace kiv_test
