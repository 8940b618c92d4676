#pragma once
// Hash index from identifiers to small integers, for building pedigrees of millions
// of animals. Private to the core.
//
// One flat array of slots probed linearly: a lookup touches one or two adjacent
// slots and, on a hash match, the identifier itself, where a node-based map would
// also chase a node per probe. The slots keep the full hash, so identifiers are
// compared only when their hashes agree. The identifiers are not copied: the
// caller's `idOf(value)` gives them back and must stay valid.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace quillmarpython {

template <class IdOf>
class IdIndex {
public:
    static constexpr std::uint32_t npos = UINT32_MAX;

    IdIndex(std::size_t expected, IdOf idOf) : idOf_(idOf) { resize(capacityFor(expected)); }

    /// The value stored for `id`, or npos.
    std::uint32_t find(std::string_view id) const {
        const std::uint64_t hash = hashOf(id);
        for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
            const Slot& s = slots_[slot];
            if (s.value == npos) return npos;
            if (s.hash == hash && idOf_(s.value) == id) return s.value;
        }
    }

    /// Stores `value` for `id` unless `id` is there already; returns the value stored
    /// for `id` (the existing one when there was one).
    std::uint32_t insert(std::string_view id, std::uint32_t value) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        const std::uint64_t hash = hashOf(id);
        for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
            Slot& s = slots_[slot];
            if (s.value == npos) {
                s = {hash, value};
                ++size_;
                return value;
            }
            if (s.hash == hash && idOf_(s.value) == id) return s.value;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t value = npos;
    };

    static std::uint64_t hashOf(std::string_view id) { return std::hash<std::string_view>{}(id); }

    static std::size_t capacityFor(std::size_t entries) {
        std::size_t capacity = 16;
        while (capacity < 2 * entries) capacity *= 2;
        return capacity;
    }

    void resize(std::size_t capacity) {
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        resize(2 * old.size());
        for (const Slot& s : old) {
            if (s.value == npos) continue;
            std::size_t slot = s.hash & mask_;
            while (slots_[slot].value != npos) slot = (slot + 1) & mask_;
            slots_[slot] = s;
        }
    }

    IdOf idOf_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quillmarpython
