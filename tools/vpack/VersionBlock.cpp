/*
 * Replaces the description and product name in a version block. The block is parsed into a tree of
 * nodes, the two texts are set in every string table, and the tree is serialized again, because a
 * text of another length changes the length of each enclosing node and the position of what
 * follows. Also holds the UTF-8 to UTF-16 conversion, written without system calls.
 */
#include "tools/vpack/VersionBlock.h"

#include <cstdint>
#include <vector>

#include "tools/vpack/Bytes.h"
#include "tools/vpack/ResourceSection.h"

namespace {

// One node: wLength, wValueLength, wType, the key (UTF-16, NUL-ended), its
// value and its children, each of the last three starting on a 4-byte boundary.
struct Node {
    std::uint16_t valueLength = 0;  // as stored: characters for text (wType 1), else bytes
    std::uint16_t type = 0;
    std::u16string key;
    std::string value;
    std::vector<Node> children;
};

// Rounds up to a multiple of 4: 10 becomes 12, and 12 stays.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Parses the node at `at` and its children recursively. `end` receives the offset just past the
// node, without padding, so the caller aligns it to find the next sibling. Alignment is counted
// from the start of the block.
Node Parse(const std::string& block, std::size_t at, std::size_t& end) {
    if (at + 6 > block.size()) throw ResourceFormatError("version block: a node beyond its end");
    Node node;
    const std::uint16_t length = GetU16(block, at);
    node.valueLength = GetU16(block, at + 2);
    node.type = GetU16(block, at + 4);
    end = at + length;
    if (length < 6 || end > block.size()) throw ResourceFormatError("version block: a node's length does not fit");
    std::size_t p = at + 6;
    for (;; p += 2) {
        if (p + 2 > end) throw ResourceFormatError("version block: a key without its end");
        const char16_t c = static_cast<char16_t>(GetU16(block, p));
        if (c == 0) break;
        node.key += c;
    }
    p = Align4(p + 2);
    // valueLength counts 16-bit characters for text and bytes otherwise, so a text node with
    // length 4 has 8 bytes of value.
    const std::size_t valueBytes = node.type == 1 ? node.valueLength * std::size_t{2} : node.valueLength;
    if (p + valueBytes > end) {
        // A node with no value may end before its key's padding.
        if (valueBytes != 0) throw ResourceFormatError("version block: a value beyond its node");
        return node;
    }
    node.value = block.substr(p, valueBytes);
    p = Align4(p + valueBytes);
    // Whatever remains inside the node after its value is children. Each takes at least 8 bytes,
    // its header and the key's terminator, so the loop advances.
    while (p < end) {
        std::size_t childEnd = 0;
        node.children.push_back(Parse(block, p, childEnd));
        p = Align4(childEnd);
    }
    return node;
}

void Pad4(std::string& out) { out.resize(Align4(out.size()), '\0'); }

// Appends the node at a 4-byte boundary of `out`; its length excludes the
// padding after its last byte, as the resource compiler writes it.
void Serialize(const Node& node, std::string& out) {
    const std::size_t at = out.size();
    // Room for the three header fields, filled in at the end when the length is known.
    out.append(6, '\0');
    for (char16_t c : node.key) AppendU16(out, c);
    AppendU16(out, 0);
    // A node with neither value nor children ends right after its key: key "A" gives 6 + 2 + 2 =
    // 10 bytes, and a following sibling starts at 12.
    if (!node.value.empty() || !node.children.empty()) Pad4(out);
    out += node.value;
    for (const Node& child : node.children) {
        Pad4(out);
        Serialize(child, out);
    }
    // The length field has 16 bits. This also stops a text too long for the cast in SetText, since
    // its bytes alone exceed the limit.
    if (out.size() - at > 0xFFFF) throw ResourceFormatError("version block: a node longer than 65535 bytes");
    PutU16(out, at, static_cast<std::uint16_t>(out.size() - at));
    PutU16(out, at + 2, node.valueLength);
    PutU16(out, at + 4, node.type);
}

void SetText(Node& node, const std::u16string& text) {
    node.type = 1;
    node.value.clear();
    for (char16_t c : text) AppendU16(node.value, c);
    AppendU16(node.value, 0);
    // Counted in characters including the terminator: "Foo" gives 4, with 8 bytes of value.
    node.valueLength = static_cast<std::uint16_t>(text.size() + 1);
}

}  // namespace

std::string WithDescriptions(const std::string& block, const std::u16string& text) {
    std::size_t end = 0;
    Node root = Parse(block, 0, end);
    for (Node& info : root.children) {
        if (info.key != u"StringFileInfo") continue;
        for (Node& table : info.children) {
            for (const std::u16string key : {u"FileDescription", u"ProductName"}) {
                Node* value = nullptr;
                for (Node& child : table.children) {
                    if (child.key == key) value = &child;
                }
                // A table lacking the key gets a new node at its end. The pointer is taken after
                // push_back, which may move the existing children.
                if (!value) {
                    table.children.push_back(Node{0, 1, key, {}, {}});
                    value = &table.children.back();
                }
                SetText(*value, text);
            }
        }
    }
    std::string out;
    Serialize(root, out);
    // Whatever followed the root in the resource (padding) stays.
    if (end < block.size()) out += block.substr(end);
    return out;
}

std::u16string Utf8ToUtf16(const std::string& utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The first byte tells how many continuation bytes follow; each adds six bits to the ones
        // kept from the first.
        const std::size_t extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
        for (std::size_t k = 1; k <= extra && i + k < utf8.size(); ++k)
            c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += extra + 1;
        // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper
        // bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}
