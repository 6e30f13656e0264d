// The KeyValues text parser. The first byte chooses escapes on (odd) or off; the rest is
// the text.

#include "foundations/keyvalues.h"
#include "foundations/strings.h"
#include "fuzz/fuzz_target.h"

namespace {

// Walks a parsed tree and checks every node's key, value and conditional views against the
// reader's copy buffer; it holds a reference, so the reader must outlive the check.
struct TreeCheck {
    const KeyValuesReader& reader;

    // A token view is empty or lies inside the reader's copy buffer, followed by its NUL.
    void checkView(std::string_view view) const {
        if (view.empty()) {
            return;
        }
        const char* begin = reader.copyBuffer.data();
        const char* end = begin + reader.copyBuffer.size();
        // The upper bound is strict because the NUL after the view must also lie in the buffer: a
        // 3-character view at begin+5 needs a buffer of more than 8 bytes.
        fuzz::require(view.data() >= begin && view.data() + view.size() < end, "a token lies in the copy buffer");
        fuzz::require(view.data()[view.size()] == '\0', "a token is followed by its NUL");
    }

    void walk(const KeyValuesNode& node, std::size_t depth) const {
        // The root is walked at depth 0, so this bound allows one level more than
        // keyValuesMaxDepth.
        fuzz::require(depth <= keyValuesMaxDepth + 1, "nesting stays within the depth limit");
        checkView(node.key);
        checkView(node.value);
        checkView(node.conditional);
        for (const auto& child : node.children) {
            walk(child, depth + 1);
            // Keys are compared lowercased because the lookup ignores case; with duplicate keys
            // child() may return an earlier sibling, so only the key is compared, not the node
            // itself.
            fuzz::require(toLower(node.child(child.key).key) == toLower(child.key),
                          "a lookup by a child's key finds a child of that key");
        }
    }
};

void checkOneInput(std::span<const std::byte> input) {
    // Empty input has no escape byte, so there is nothing to parse.
    if (input.empty()) {
        return;
    }
    // Only the lowest bit counts: a first byte of 0x01 or 0x03 turns escapes on, and 0x00 or 0x02
    // turns them off.
    const bool useEscapes = (static_cast<unsigned>(input[0]) & 1u) != 0;
    const auto text = input.subspan(1);
    const KeyValuesReader reader(reinterpret_cast<const char*>(text.data()), text.size(), useEscapes);
    fuzz::require(reader.copyBuffer.size() <= 2 * text.size(), "the copy buffer is bounded by the text");
    TreeCheck{reader}.walk(reader.root, 0);
}

std::vector<fuzz::Seed> makeSeeds() {
    // Puts the escape byte in front of the text, the same layout checkOneInput reads back.
    const auto seed = [](std::string name, char escapes, std::string_view text) {
        return fuzz::Seed{std::move(name), fuzz::bytesOf(std::string(1, escapes) + std::string(text))};
    };
    return {
        seed("addoninfo", '\0',
             "\"AddonInfo\"\n{\n\t\"addontitle\" \"[hfn_survivor] Zoey\"\n\t\"addonversion\" \"1\" // note\n}\n"),
        seed("material_escapes", '\1',
             "\"VertexLitGeneric\"\n{\n\t\"$basetexture\" \"models\\\\a\\\\b\"\n\t\"$text\" \"say \\\"hi\\\"\\n\" [$X360]\n}\n"),
        seed("bare_nested", '\0', "root { a 1 b { c 2 d { e 3 } } f \"\" }"),
    };
}

}  // namespace

const fuzz::Target& fuzz::target() {
    static const Target t{checkOneInput, makeSeeds};
    return t;
}
