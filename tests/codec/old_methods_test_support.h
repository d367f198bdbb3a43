// Helpers for the tests of the older methods: a bit writer that builds
// streams by hand, memory-backed streams for the bit stream and the codec
// drivers, and access to the fixture archives' packed data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "bit_writer.h"
#include "codec/codec.h"
#include "codec/decode.h"
#include "harness.h"
#include "json.h"

namespace kiv_test {

// A temporary file holding `bytes`, positioned at its start.
class InputStream {
  public:
    explicit InputStream(const std::string& bytes) : file_(std::tmpfile()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        std::rewind(file_);
        size_ = static_cast<std::uint32_t>(bytes.size());
    }
    ~InputStream() { std::fclose(file_); }
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    std::FILE* file() const { return file_; }
    // Points a decoder's bit stream at these bytes, as a decoding driver
    // does.
    void attach_for_reading(kiv::BitReader& reader) {
        reader.infile = &source_;
        reader.compsize = size_;
    }

  private:
    std::FILE* file_;
    kiv::FileSource source_{file_};
    std::uint32_t size_ = 0;
};

// A temporary file that collects output.
class OutputStream {
  public:
    OutputStream() : file_(std::tmpfile()) {}
    ~OutputStream() { std::fclose(file_); }
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    std::FILE* file() const { return file_; }
    std::string contents() const {
        std::fflush(file_);
        const long end = std::ftell(file_);
        std::string out(static_cast<std::size_t>(end), '\0');
        std::rewind(file_);
        const std::size_t got = std::fread(out.data(), 1, out.size(), file_);
        out.resize(got);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

  private:
    std::FILE* file_;
};

// Entries of a fixture archive with their packed data and expected bytes.
struct FixtureEntry {
    std::string name;
    int method_number = 0;
    std::uint32_t original_size = 0;
    std::uint16_t crc = 0;
    std::string packed;
    std::string expected;
};

inline std::vector<FixtureEntry> fixture_entries(const std::string& id) {
    std::vector<FixtureEntry> entries;
    for (const Json& archive : manifest()["archives"].array) {
        if (archive["id"].as_string() != id) continue;
        const std::string bytes = read_file(fixture(archive["file"].as_string()));
        for (const Json& e : archive["entries"].array) {
            if (e["kind"].as_string() != "file") continue;
            FixtureEntry entry;
            entry.name = e["name"].as_string();
            entry.method_number = static_cast<int>(e["method_number"].as_int());
            entry.original_size = static_cast<std::uint32_t>(e["original_size"].as_int());
            entry.crc = static_cast<std::uint16_t>(e["crc"].as_int());
            const auto packed_size = static_cast<std::size_t>(e["packed_size"].as_int());
            const auto end = static_cast<std::size_t>(e["offset"].as_int() + e["length"].as_int());
            entry.packed = bytes.substr(end - packed_size, packed_size);
            entry.expected = read_file(fixture(e["expected"].as_string()));
            entries.push_back(entry);
        }
    }
    return entries;
}

} // namespace kiv_test
