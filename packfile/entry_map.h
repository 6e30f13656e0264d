#pragma once

// Ordered map from normalised entry path to Entry. Keys iterate in byte order
// (unsigned), so walks and bakes are deterministic: the same entries always
// give the same record order.

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "packfile/entry.h"

namespace packfile {

class EntryMap {
    using Storage = std::map<std::string, Entry, std::less<>>;

public:
    using value_type = Storage::value_type;   // std::pair<const std::string, Entry>
    using iterator = Storage::iterator;
    using const_iterator = Storage::const_iterator;

    // Longest key accepted; longer keys make insert throw.
    static constexpr std::size_t maxKeySize = 65534;

    // Inserts (key, value) unless the key is present, in which case the present
    // value stays and the result's second member is false.
    // Throws std::length_error("Key is too long.") for keys over maxKeySize.
    std::pair<iterator, bool> insert(std::string_view key, Entry value) {
        checkKeySize(key);
        auto position = entries_.lower_bound(key);
        if (position != entries_.end() && position->first == key) {
            return {position, false};
        }
        return {entries_.emplace_hint(position, std::string(key), std::move(value)), true};
    }

    // insert, taking over the key's text instead of copying it.
    std::pair<iterator, bool> insertTakingKey(std::string&& key, Entry value) {
        checkKeySize(key);
        auto position = entries_.lower_bound(key);
        if (position != entries_.end() && position->first == key) {
            return {position, false};
        }
        return {entries_.emplace_hint(position, std::move(key), std::move(value)), true};
    }

    static void checkKeySize(std::string_view key) {
        if (key.size() > maxKeySize) {
            throw std::length_error("Key is too long.");
        }
    }

    iterator find(std::string_view key) { return entries_.find(key); }
    const_iterator find(std::string_view key) const { return entries_.find(key); }
    bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

    // Throws std::out_of_range("Couldn't find key.") for a missing key.
    Entry& at(std::string_view key) {
        auto position = entries_.find(key);
        if (position == entries_.end()) {
            throw std::out_of_range("Couldn't find key.");
        }
        return position->second;
    }
    const Entry& at(std::string_view key) const { return const_cast<EntryMap*>(this)->at(key); }

    // Returns the number of elements erased (0 or 1).
    std::size_t erase(std::string_view key) {
        auto position = entries_.find(key);
        if (position == entries_.end()) {
            return 0;
        }
        entries_.erase(position);
        return 1;
    }
    iterator erase(const_iterator position) { return entries_.erase(position); }
    iterator erase(iterator position) { return entries_.erase(position); }

    // Erases every key beginning with prefix; returns how many.
    std::size_t erasePrefix(std::string_view prefix) {
        auto [first, last] = equalPrefixRange(prefix);
        std::size_t count = static_cast<std::size_t>(std::distance(first, last));
        entries_.erase(first, last);
        return count;
    }

    // The keys beginning with prefix, in key order.
    std::pair<iterator, iterator> equalPrefixRange(std::string_view prefix) {
        return {entries_.lower_bound(prefix), prefixEnd(prefix)};
    }
    std::pair<const_iterator, const_iterator> equalPrefixRange(std::string_view prefix) const {
        auto range = const_cast<EntryMap*>(this)->equalPrefixRange(prefix);
        return {range.first, range.second};
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const_iterator cbegin() const { return entries_.cbegin(); }
    const_iterator cend() const { return entries_.cend(); }

private:
    // First position past every key that begins with prefix: the lower bound of
    // the smallest text greater than all such keys.
    iterator prefixEnd(std::string_view prefix) {
        std::string bound(prefix);
        while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) {
            bound.pop_back();
        }
        if (bound.empty()) {
            return entries_.end();
        }
        bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
        return entries_.lower_bound(bound);
    }

    Storage entries_;
};

} // namespace packfile
