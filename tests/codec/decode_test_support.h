// Helpers for the decoding tests: a bit writer for hand-built streams,
// canonical codes from code lengths, temporary streams, a stream that
// records each write it receives, standard-output capture and the fixture
// entries with their packed bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "bit_writer.h"
#include "codec/codec.h"
#include "commands/decode_driver.h"
#include "common/cleanup.h"
#include "common/crc.h"
#include "harness.h"
#include "json.h"

namespace kiv_decode_test {

using kiv_test::BitWriter;

// A code: `length` bits of `bits` (right-aligned).
struct Code {
    int length = 0;
    std::uint32_t bits = 0;
};

// Canonical codes: shorter first, equal lengths by increasing symbol.
inline std::vector<Code> canonical_codes(const std::vector<int>& lengths) {
    std::vector<Code> codes(lengths.size());
    std::uint32_t next = 0;
    for (int len = 1; len <= 16; ++len) {
        for (std::size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s] == len) codes[s] = {len, next++};
        next <<= 1;
    }
    return codes;
}

inline void put_code(BitWriter& w, const Code& c) {
    w.put(c.length, c.bits);
}

// A temporary file holding `bytes`, at its start.
class TempInput {
  public:
    explicit TempInput(const std::string& bytes) : file_(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::rewind(file_);
    }
    ~TempInput() { std::fclose(file_); }
    TempInput(const TempInput&) = delete;
    TempInput& operator=(const TempInput&) = delete;
    std::FILE* get() const { return file_; }

  private:
    std::FILE* file_;
};

class TempOutput {
  public:
    TempOutput() : file_(std::tmpfile()) {}
    ~TempOutput() { std::fclose(file_); }
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;
    std::FILE* get() const { return file_; }
    std::string contents() const {
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, got);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

  private:
    std::FILE* file_;
};

// An unbuffered stream that records the size of every write reaching it.
class WriteRecorder {
  public:
    WriteRecorder() {
        cookie_io_functions_t io{};
        io.write = [](void* self, const char* p, std::size_t n) -> ssize_t {
            auto* r = static_cast<WriteRecorder*>(self);
            r->writes.push_back(n);
            r->data.append(p, n);
            return static_cast<ssize_t>(n);
        };
        file_ = fopencookie(this, "w", io);
        std::setvbuf(file_, nullptr, _IONBF, 0);
    }
    ~WriteRecorder() { std::fclose(file_); }
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;
    std::FILE* get() const { return file_; }
    std::vector<std::size_t> writes;
    std::string data;

  private:
    std::FILE* file_;
};

// Collects what the code under test prints on standard output.
class StdoutCapture {
  public:
    StdoutCapture() : file_(std::tmpfile()) {
        std::fflush(stdout);
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() {
        restore();
        std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string finish() {
        restore();
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, got);
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

// Process state as a fresh run has it.
inline void reset_codec_options() {
    kiv::reset_cleanup_registry();
    kiv::make_crctable();
}

inline const unsigned char* bytes_of(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

struct FixtureEntry {
    std::string archive;
    std::string name;
    int method_number = 0;
    std::uint32_t original_size = 0;
    std::uint16_t crc = 0;
    bool crc_present = false;
    bool crc_ok = false; // the data match `crc`
    bool exact = false;  // `expected` holds the exact decoded bytes
    std::string packed;
    std::string expected;
    const kiv_test::Json* json = nullptr;
};

// Every regular-file entry of the fixture archives with a known method.
inline std::vector<FixtureEntry> fixture_file_entries() {
    std::vector<FixtureEntry> entries;
    for (const kiv_test::Json& archive : kiv_test::manifest()["archives"].array) {
        const std::string bytes =
            kiv_test::read_file(kiv_test::fixture(archive["file"].as_string()));
        for (const kiv_test::Json& e : archive["entries"].array) {
            if (e["kind"].as_string() != "file" || e["method_number"].is_null()) continue;
            FixtureEntry entry;
            entry.archive = archive["file"].as_string();
            entry.name = e["name"].as_string();
            entry.method_number = static_cast<int>(e["method_number"].as_int());
            entry.original_size = static_cast<std::uint32_t>(e["original_size"].as_int());
            entry.crc = static_cast<std::uint16_t>(e["crc"].as_int());
            entry.crc_present = e["crc_present"].as_bool();
            entry.crc_ok = e["crc_ok"].as_bool();
            entry.exact = e["exact"].as_bool() && !e["expected"].is_null();
            const auto packed_size = static_cast<std::size_t>(e["packed_size"].as_int());
            const auto end = static_cast<std::size_t>(e["offset"].as_int() + e["length"].as_int());
            entry.packed = bytes.substr(end - packed_size, packed_size);
            if (entry.exact)
                entry.expected = kiv_test::read_file(kiv_test::fixture(e["expected"].as_string()));
            entry.json = &e;
            entries.push_back(entry);
        }
    }
    return entries;
}

} // namespace kiv_decode_test
