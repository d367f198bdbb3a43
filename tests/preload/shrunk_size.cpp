// Preloaded into kiv by tests: a regular file whose name starts with
// "grown-" reports half its size to stat and lstat, as if it had grown
// after kiv took its size. The data read are the whole file.
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

namespace {

using StatCall = int (*)(const char*, struct stat*);

bool shrinks(const char* path, const struct stat* status) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    return std::strncmp(base, "grown-", 6) == 0 && S_ISREG(status->st_mode);
}

int call(const char* name, const char* path, struct stat* status) {
    const auto real = reinterpret_cast<StatCall>(dlsym(RTLD_NEXT, name));
    const int result = real(path, status);
    if (result == 0 && shrinks(path, status)) status->st_size /= 2;
    return result;
}

} // namespace

extern "C" int lstat(const char* path, struct stat* status) {
    return call("lstat", path, status);
}

extern "C" int stat(const char* path, struct stat* status) {
    return call("stat", path, status);
}
