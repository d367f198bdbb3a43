// The command front's readers of untrusted text. The first byte picks one:
// 0 wildcard matching, checked against the plain recursive definition;
// 1 the command word, whose flags must stay in their ranges or end in an
// exit request; 2 operand names read from a stream; 4 one long option;
// 5 the --exclude rule, which must reach below whatever it excludes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/command_line.h"
#include "common/error.h"
#include "common/messages.h"
#include "common/patmatch.h"
#include "common/thread_count.h"

namespace {

// '*' tries every split, as the matching rule is stated.
int reference_match(const char* p, const char* s, int fold) {
    auto up = [fold](unsigned char c) { return (fold && c >= 'a' && c <= 'z') ? c - 0x20 : c; };
    if (*p == '\0') return *s == '\0';
    if (*p == '*') {
        for (const char* t = s;; ++t) {
            if (reference_match(p + 1, t, fold)) return 1;
            if (*t == '\0') return 0;
        }
    }
    if (*s == '\0') return 0;
    if (*p != '?' && up(static_cast<unsigned char>(*p)) != up(static_cast<unsigned char>(*s)))
        return 0;
    return reference_match(p + 1, s + 1, fold);
}

void fuzz_patmatch(const std::string& text, int fold) {
    const std::size_t split = text.find('\0');
    if (split == std::string::npos) return;
    const std::string pattern = text.substr(0, split);
    const std::string string = text.substr(split + 1);
    // Keep the exponential reference affordable.
    std::size_t stars = 0;
    for (char c : pattern) stars += c == '*';
    if (stars > 5 || pattern.size() > 40 || string.size() > 40) return;
    if (string.find('\0') != std::string::npos) return;
    if (kiv::patmatch(pattern.c_str(), string.c_str(), fold) !=
        reference_match(pattern.c_str(), string.c_str(), fold)) {
        std::abort();
    }
}

// The option errors and the usage would be printed on every bad word: send
// the target's standard error to /dev/null around the call only, so that the
// fuzzer's own reports still show.
int silence_stderr() {
    std::fflush(stderr);
    const int saved = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    return saved;
}

void restore_stderr(int saved) {
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
}

void fuzz_command_word(std::string word) {
    if (word.find('\0') != std::string::npos) return;
    kiv::Settings settings;
    const int saved = silence_stderr();
    try {
        kiv::parse_command_word(word.data(), settings);
    } catch (const kiv::ExitRequest&) {
        restore_stderr(saved); // a bad letter ended the parse
        return;
    }
    restore_stderr(saved);
    if (settings.cmd < kiv::CMD_EXTRACT || settings.cmd > kiv::CMD_DELETE) std::abort();
    if (settings.header_level < 0 || settings.header_level > 2) std::abort();
    const int m = settings.compress_method;
    if (m != 0 && m != 1 && m != 5 && m != 6 && m != 7) std::abort();
    const char* directory = settings.extract_directory;
    if (directory != nullptr &&
        (directory < word.data() || directory > word.data() + word.size())) {
        std::abort();
    }
}

void fuzz_read_filenames(std::string text) {
    if (text.empty()) return;
    std::FILE* input = fmemopen(text.data(), text.size(), "r");
    if (input == nullptr) return;
    const std::vector<std::string> names = kiv::read_filenames(input);
    std::fclose(input);
    for (const std::string& name : names) {
        const std::size_t length = std::strlen(name.c_str());
        if (length == 0 || length > 255 || std::strchr(name.c_str(), '\n')) std::abort();
    }
}

void fuzz_long_option(std::string argument) {
    if (argument.find('\0') != std::string::npos) return;
    argument.insert(0, "--");
    if (argument == "--" || argument == "--help") return; // --help writes to standard output
    kiv::Settings settings;
    const int saved = silence_stderr();
    try {
        kiv::parse_long_option(argument.c_str(), settings);
    } catch (const kiv::ExitRequest&) {
        restore_stderr(saved);
        return;
    }
    restore_stderr(saved);
    if (settings.threads < 1 || settings.threads > kiv::max_thread_count) std::abort();
    for (const std::string& pattern : settings.exclude)
        if (pattern.empty()) std::abort();
}

void fuzz_excluded_path(const std::string& text) {
    const std::size_t split = text.find('\0');
    if (split == std::string::npos) return;
    const std::vector<std::string> patterns = {text.substr(0, split)};
    const std::string path = text.substr(split + 1);
    if (path.find('\0') != std::string::npos || path.size() > 200 || patterns[0].size() > 40)
        return;
    if (kiv::excluded_path(path, patterns) && !kiv::excluded_path(path + "/child", patterns))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
    case 0:
        fuzz_patmatch(text, 0);
        break;
    case 1:
        fuzz_command_word(text);
        break;
    case 2:
        fuzz_read_filenames(text);
        break;
    case 3:
        fuzz_patmatch(text, 1);
        break;
    case 4:
        fuzz_long_option(text);
        break;
    case 5:
        fuzz_excluded_path(text);
        break;
    }
    return 0;
}
