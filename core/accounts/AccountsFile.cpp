/*
 * Turns the selection and account list into JSON text and back. Encoding builds a json tree in
 * toJSON and prints it with the recursive writer here, which fixes the layout and escaping.
 * Decoding runs in a fixed order: a nesting check on the raw text, the parse, then fromJSON, which
 * checks the shape and hands each record to SFTPAccount. The first failure throws, so a partly
 * decoded result never reaches the caller.
 */
#include "core/accounts/AccountsFile.h"

#include <charconv>
#include <cstdio>

#include "core/accounts/AccountCodingError.h"

namespace TolvenmarkSFTP {

using nlohmann::json;

namespace {

// Deepest nesting accepted when parsing: the file needs three levels; anything far deeper is hostile.
constexpr int kMaxDepth = 64;

// Counts open brackets without checking that they pair up, which is left to the parser. 64 nested
// "[" pass and the 65th returns true at once.
bool nestedTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so the quote in "a\"[" doesn't end the
            // string and the bracket behind it isn't counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth) return true;
        } else if (c == '}' || c == ']') --depth;
    }
    return false;
}

void writeString(std::string& out, const std::string& text) {
    out += '"';
    // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up are copied unchanged; as
    // negative chars they would pass the test for control characters below 0x20 and be escaped.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            // JSON allows the slash plain or escaped, so a/b written as a\/b reads back as the
            // same string.
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void writeNumber(std::string& out, const json& value) {
    // Unsigned has to be tested first: is_number_integer is true for unsigned values too, and one
    // above the int64_t maximum would come out negative.
    if (value.is_number_unsigned()) {
        out += std::to_string(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        out += std::to_string(value.get<std::int64_t>());
    } else {
        // Shortest text that reads back as the same double; integral values carry no ".0".
        char buf[64];
        auto result = std::to_chars(buf, buf + sizeof buf, value.get<double>());
        // to_chars writes no terminating zero, so the length comes from result.ptr.
        out.append(buf, result.ptr);
    }
}

// Appends the value at the current position; the caller has already written the padding or key
// before it. With indent 1, children get four spaces and the closing bracket two.
void writeValue(std::string& out, const json& value, int indent) {
    const std::string pad(static_cast<size_t>(indent + 1) * 2, ' ');
    const std::string closePad(static_cast<size_t>(indent) * 2, ' ');
    switch (value.type()) {
        case json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {  // std::map: keys in sorted order
                // The separator goes before every member but the first, so no comma trails the
                // last one, which JSON would reject.
                if (!first) out += ",\n";
                first = false;
                out += pad;
                writeString(out, it.key());
                out += " : ";
                writeValue(out, it.value(), indent + 1);
            }
            out += "\n" + closePad + "}";
            return;
        }
        case json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ",\n";
                first = false;
                out += pad;
                writeValue(out, element, indent + 1);
            }
            out += "\n" + closePad + "]";
            return;
        }
        case json::value_t::string: writeString(out, value.get<std::string>()); return;
        case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: writeNumber(out, value); return;
        default: out += "null"; return;
    }
}

}  // namespace

json AccountsFile::toJSON() const {
    json out = json::object();
    json list = json::array();
    for (const auto& account : accounts) list.push_back(account.toJSON());
    out["accounts"] = std::move(list);
    // Without a selection the key is left out rather than written as null.
    if (selectedAccountID) out["selectedAccountID"] = selectedAccountID->uuidString();
    return out;
}

AccountsFile AccountsFile::fromJSON(const json& object) {
    if (!object.is_object()) throw AccountCodingError("expected a JSON object at the top level");
    AccountsFile file;
    auto selected = object.find("selectedAccountID");
    if (selected != object.end() && !selected->is_null()) {
        if (!selected->is_string()) throw AccountCodingError("selectedAccountID: expected UUID text");
        auto id = CloudCore::UUID::parse(selected->get<std::string>());
        if (!id) throw AccountCodingError("selectedAccountID: not UUID text");
        file.selectedAccountID = id;
    }
    auto list = object.find("accounts");
    // A missing list is an error while an empty one is valid: {} throws, but {"accounts": []}
    // gives no accounts. Some unrelated object is thus not taken for an empty account list.
    if (list == object.end()) throw AccountCodingError("accounts: the key is missing");
    if (!list->is_array()) throw AccountCodingError("accounts: expected an array");
    file.accounts.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        try {
            file.accounts.push_back(SFTPAccount::fromJSON((*list)[i]));
        } catch (const AccountCodingError& e) {
            // Adds the zero-based position to the record's error, so a bad third record is
            // reported under accounts[2].
            throw e.within("accounts[" + std::to_string(i) + "]");
        }
    }
    return file;
}

std::string AccountsFile::encoded() const {
    std::string out;
    writeValue(out, toJSON(), 0);
    return out;
}

AccountsFile AccountsFile::decode(std::string_view text) {
    // Runs before the parse so that no tree is built for text over the limit. Empty text passes
    // here and fails in the parser.
    if (nestedTooDeeply(text)) throw AccountCodingError("the JSON is nested too deeply");
    json parsed;
    try {
        parsed = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        // The parser's message gives the position and what it expected; it quotes at most a token.
        std::string what = e.what();
        // Drops the library's bracketed exception id by keeping what follows the first "] "; a
        // message without one stays whole.
        if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
        throw AccountCodingError("not valid JSON (" + what + ")");
    }
    return fromJSON(parsed);
}

}  // namespace TolvenmarkSFTP
