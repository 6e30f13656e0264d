#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// 32-bit FNV-1a over the bytes of a text.
std::uint32_t fnv1aHash32(std::string_view text);

// A small string-keyed map that keeps its keys in one list, keys of one bucket next to each
// other: a key of an empty bucket is appended, a key of an occupied bucket goes just before
// that bucket's first key. This order decides the order in which the texts are written, so
// the game sees the keys exactly as the add-on tools it knows write them.
template <typename Value>
class KeyValueBucketMap {
public:
    static constexpr std::size_t initialBucketCount = 8;

    // Inserts unless the key is present; a present key keeps its first value.
    bool insert(std::string key, Value value) {
        if (find(key) != nullptr) {
            return false;
        }
        if (items_.size() + 1 > bucketCount_) {
            grow();
        }
        place(std::move(key), std::move(value));
        return true;
    }

    const Value* find(std::string_view key) const {
        for (const auto& item : items_) {
            if (item.key == key) {
                return &item.value;
            }
        }
        return nullptr;
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    std::size_t bucketCount() const { return bucketCount_; }

    template <typename Visitor>
    void forEach(Visitor&& visit) const {
        for (const auto& item : items_) {
            visit(item.key, item.value);
        }
    }

private:
    struct Item {
        std::string key;
        Value value;
        std::size_t bucket;
    };

    void place(std::string key, Value value) {
        const std::size_t bucket = fnv1aHash32(key) % bucketCount_;
        auto position = items_.end();
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->bucket == bucket) {
                position = it;
                break;
            }
        }
        items_.insert(position, Item{std::move(key), std::move(value), bucket});
    }

    // No text of ours holds more than eight keys; beyond that the table doubles and the keys
    // are placed again in their present list order, which keeps the result deterministic.
    void grow() {
        bucketCount_ *= 2;
        std::vector<Item> old = std::move(items_);
        items_.clear();
        for (auto& item : old) {
            place(std::move(item.key), std::move(item.value));
        }
    }

    std::vector<Item> items_;
    std::size_t bucketCount_ = initialBucketCount;
};

struct KeyValueBlock {
    std::string name;
    KeyValueBucketMap<std::string> values;
    KeyValueBucketMap<std::shared_ptr<KeyValueBlock>> children;

    // Adds the pair unless the key is already present.
    void set(std::string key, std::string value) { values.insert(std::move(key), std::move(value)); }
};

// A count of tab characters written in front of a line.
struct Indent {
    int tabs = 0;
};
std::ostream& operator<<(std::ostream& out, Indent indent);

// A copy with a backslash before every double quote and every backslash.
std::string escapeKeyValueText(std::string_view text);

void writeKeyValues(std::ostream& out, const KeyValueBlock& block, bool escape, Indent indent);

// The block as the text that goes into a pack: escaped, no indentation.
std::string keyValuesText(const KeyValueBlock& block);
