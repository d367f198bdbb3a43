#include "commands/progress.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/messages.h"

namespace kiv {

void ProgressLine::flush() const {
    if (terminal_) std::fflush(stdout);
}

void ProgressLine::start(const char* name, std::int32_t size, const char* msg, int block) {
    if (quiet_) return;
    if (quiet_mode_ == 0) {
        std::int64_t width = 64 - static_cast<std::int64_t>(std::strlen(name));
        if (width < 1) width = 3;
        std::printf("\r%s\t- %s :  ", shown_name(terminal_, name).c_str(), msg);
        // The smallest multiple of `block` for which the data need at most
        // `width` marks. A size that does not fit the signed count (an entry
        // of 2 GiB or more) gets no marks rather than a negative mark size.
        const std::int64_t span = width * block;
        std::int64_t threshold = span > 0 ? (size - 1 + span) / span * block : 0;
        if (threshold < 0 || threshold > INT32_MAX) threshold = 0;
        threshold_ = static_cast<std::int32_t>(threshold);
        const std::int64_t marks = threshold == 0 ? 0 : (size - 1 + threshold) / threshold;
        for (std::int64_t i = 0; i < marks; ++i) std::putchar('.');
        count_ = 0;
        std::printf("\r%s\t- %s :  ", shown_name(terminal_, name).c_str(), msg);
    } else if (quiet_mode_ == 1) {
        std::printf("\r%s :", shown_name(terminal_, name).c_str());
    }
    flush();
}

void ProgressLine::advance(std::int32_t reached) {
    if (quiet_ || threshold_ <= 0 || reached <= count_) return;
    std::int64_t covered = count_;
    while (reached > covered) {
        std::putchar('o');
        flush();
        covered += threshold_;
    }
    count_ = static_cast<std::int32_t>(covered > INT32_MAX ? INT32_MAX : covered);
}

void ProgressLine::finish(const char* name, const char* msg) {
    if (quiet_) return;
    std::printf("\r%s\t- %s\n", shown_name(terminal_, name).c_str(), msg);
    flush();
}

void ProgressLine::finish_ratio(const char* name, const char* msg, int percent) {
    if (quiet_) return;
    std::printf("\r%s\t- %s(%d%%)\n", shown_name(terminal_, name).c_str(), msg,
                percent > 100 ? 100 : percent);
    flush();
}

} // namespace kiv
