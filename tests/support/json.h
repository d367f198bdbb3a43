// A small JSON reader for test manifests: objects, arrays, strings, numbers,
// true, false and null. Throws std::runtime_error on malformed text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kiv_test {

class Json {
  public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> array;
    std::map<std::string, Json> object;

    bool is_null() const { return kind == Kind::Null; }
    bool has(const std::string& key) const { return object.count(key) != 0; }
    // Member access; a missing key gives a null value.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](std::size_t index) const { return array.at(index); }
    std::size_t size() const { return kind == Kind::Array ? array.size() : object.size(); }
    std::int64_t as_int() const { return static_cast<std::int64_t>(number); }
    const std::string& as_string() const { return string; }
    bool as_bool() const { return boolean; }
};

Json parse_json(const std::string& text);
// Parses tests/fixtures/manifest.json once and keeps it.
const Json& manifest();
// Decodes a hex string ("6e6f") into bytes.
std::string from_hex(const std::string& hex);

} // namespace kiv_test
