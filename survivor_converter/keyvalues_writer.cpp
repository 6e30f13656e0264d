/*
 * Writes KeyValueBlock trees as KeyValues text and supplies the hash that orders their keys.
 */
#include "survivor_converter/keyvalues_writer.h"

#include <sstream>

std::uint32_t fnv1aHash32(std::string_view text) {
    // These are the standard 32-bit FNV-1a offset basis and prime; the multiplication wraps modulo
    // 2^32, and an empty text hashes to the basis itself.
    std::uint32_t hash = 0x811C9DC5u;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

std::ostream& operator<<(std::ostream& out, Indent indent) {
    for (int i = 0; i < indent.tabs; ++i) {
        out.put('\t');
    }
    return out;
}

std::string escapeKeyValueText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // For example, the text a"b\c becomes a\"b\\c.
        if (c == '"' || c == '\\') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

void writeKeyValues(std::ostream& out, const KeyValueBlock& block, bool escape, Indent indent) {
    auto text = [escape](std::string_view t) { return escape ? escapeKeyValueText(t) : std::string(t); };
    const Indent inner{indent.tabs + 1};

    // A block "A" with key "k" and value "v" writes "A", then {, then a tab, "k", two tabs and
    // "v", then }. Values come before children, and null children are skipped.
    out << indent << '"' << text(block.name) << "\"\n";
    out << indent << "{\n";
    block.values.forEach([&](const std::string& key, const std::string& value) {
        out << inner << '"' << text(key) << "\"\t\t\"" << text(value) << "\"\n";
    });
    block.children.forEach([&](const std::string&, const std::shared_ptr<KeyValueBlock>& child) {
        if (child) {
            writeKeyValues(out, *child, escape, inner);
        }
    });
    out << indent << "}\n";
}

std::string keyValuesText(const KeyValueBlock& block) {
    std::ostringstream out;
    writeKeyValues(out, block, true, Indent{0});
    return out.str();
}
