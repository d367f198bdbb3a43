/*
 * Turns JSON text into a tree of Json values by recursive descent, and hex digits into bytes. One
 * cursor into the text is shared by the parsing steps: each starts where the last one stopped and
 * leaves the cursor just past what it consumed. Nested values come from parse_value calling
 * itself, so the depth of the text is the depth of the call stack. The shared fixture manifest
 * goes through the same parser and is then kept for the whole process.
 */
#include "json.h"

#include <cstdlib>
#include <stdexcept>

#include "harness.h"

namespace kiv_test {

namespace {

struct Parser {
    // Held by reference, so the text must outlive the parser.
    const std::string& s;
    std::size_t i = 0;

    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("json: ") + what + " at " + std::to_string(i));
    }
    void skip_space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    // Skips white space first, which is what allows blanks before a key, a colon or a closing
    // bracket.
    void expect(char c) {
        skip_space();
        if (i >= s.size() || s[i] != c) fail("unexpected character");
        ++i;
    }
    // Appends a code point as one to four bytes, six bits in each continuation byte: 0x20AC
    // becomes E2 82 AC.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    unsigned hex4() {
        if (i + 4 > s.size()) fail("short escape");
        unsigned v = static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16));
        i += 4;
        return v;
    }
    std::string parse_string() {
        expect('"');
        std::string out;
        while (true) {
            if (i >= s.size()) fail("unterminated string");
            char c = s[i++];
            if (c == '"') break;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) fail("bad escape");
            char e = s[i++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = hex4();
                // Code points above 0xFFFF come as two escapes. The second takes six characters,
                // so that many must remain before it is looked at.
                if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' &&
                    s[i + 1] == 'u') {
                    i += 2;
                    unsigned low = hex4();
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default:
                fail("bad escape");
            }
        }
        return out;
    }
    Json parse_value() {
        skip_space();
        if (i >= s.size()) fail("unexpected end");
        Json v;
        char c = s[i];
        if (c == '{') {
            v.kind = Json::Kind::Object;
            ++i;
            skip_space();
            // The empty object is settled here because the loop below demands a key on each pass,
            // which also makes a comma before the closing brace an error.
            if (i < s.size() && s[i] == '}') {
                ++i;
                return v;
            }
            while (true) {
                std::string key = parse_string();
                expect(':');
                // A repeated key overwrites the earlier value, so the last one wins.
                v.object[key] = parse_value();
                skip_space();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Json::Kind::Array;
            ++i;
            skip_space();
            if (i < s.size() && s[i] == ']') {
                ++i;
                return v;
            }
            while (true) {
                v.array.push_back(parse_value());
                skip_space();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Json::Kind::String;
            v.string = parse_string();
            return v;
        }
        // compare cuts the range at the end of the text, so a truncated word is simply unequal and
        // needs no length check.
        if (s.compare(i, 4, "true") == 0) {
            v.kind = Json::Kind::Bool;
            v.boolean = true;
            i += 4;
            return v;
        }
        if (s.compare(i, 5, "false") == 0) {
            v.kind = Json::Kind::Bool;
            i += 5;
            return v;
        }
        // Only the cursor moves, as a new Json is already null.
        if (s.compare(i, 4, "null") == 0) {
            i += 4;
            return v;
        }
        // Anything else must be a number. strtod reports where it stopped, and stopping where it
        // began means there was none.
        char* end = nullptr;
        v.number = std::strtod(s.c_str() + i, &end);
        if (end == s.c_str() + i) fail("bad value");
        v.kind = Json::Kind::Number;
        i = static_cast<std::size_t>(end - s.c_str());
        return v;
    }
};

} // namespace

const Json& Json::operator[](const std::string& key) const {
    // Static, so the returned reference stays valid; its empty object lets chained lookups through
    // a missing key go on giving null.
    static const Json null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : it->second;
}

Json parse_json(const std::string& text) {
    Parser p{text};
    Json v = p.parse_value();
    p.skip_space();
    // One value must fill the whole text, apart from white space around it.
    if (p.i != text.size()) p.fail("trailing text");
    return v;
}

const Json& manifest() {
    // Parsed on the first call; if that throws, the next call tries again.
    static const Json parsed = parse_json(read_file(fixture("manifest.json")));
    return parsed;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    // Takes two digits at a time, so "6e6f" gives "no"; an odd digit at the end is ignored.
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        out += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    return out;
}

} // namespace kiv_test
