// The progress line of an entry's transfer: "name - Freezing :  " with a dot
// for each part of the data, each dot turned into an 'o' as the part
// passes, then the closing text.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "codec/crcio.h"
#include "common/messages.h"

namespace kiv {

class ProgressLine final : public ProgressObserver {
  public:
    // `quiet` draws nothing; `quiet_mode` 0 draws the name with its marks,
    // 1 the name alone, then the closing line.
    // `terminal`: whether standard output is a terminal, when the caller
    // knows; otherwise it is asked. Only on a terminal is each step of the
    // line written at once; elsewhere the lines wait in the stream's buffer
    // and go out in large pieces.
    ProgressLine(bool quiet, int quiet_mode, std::optional<bool> terminal = std::nullopt)
        : quiet_(quiet), quiet_mode_(quiet_mode),
          terminal_(terminal ? *terminal : !quiet && is_terminal(stdout)) {}

    // Opens the line for `size` bytes, with marks for parts of a multiple of
    // `block` bytes.
    void start(const char* name, std::int32_t size, const char* msg, int block);
    void advance(std::int32_t reached) override;
    void finish(const char* name, const char* msg);
    // The closing text with a percentage (anything above 100 shown as 100).
    void finish_ratio(const char* name, const char* msg, int percent);
    // Bytes per mark; 0 when the line has no marks.
    std::int32_t threshold() const { return threshold_; }

  private:
    void flush() const;

    bool quiet_;
    int quiet_mode_;
    bool terminal_;
    std::int32_t threshold_ = 0;
    std::int32_t count_ = 0;
};

// The bytes a worker's transfer has passed so far, for the thread that
// draws the marks.
class CountingObserver final : public ProgressObserver {
  public:
    explicit CountingObserver(std::atomic<std::int64_t>& reached) : reached_(reached) {}
    void advance(std::int32_t transferred) override {
        reached_.store(static_cast<std::uint32_t>(transferred), std::memory_order_relaxed);
    }

  private:
    std::atomic<std::int64_t>& reached_;
};

} // namespace kiv
