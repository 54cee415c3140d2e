/*
 * Keeps keys in order across a row of sorted chunks, with lasts_ and counts_ as parallel vectors
 * that share the chunks' indexes. Insertion, removal and lookup take their position from find(),
 * which needs at least one chunk, so each handles the empty case first. Whatever changes a chunk
 * must then update its entries through noteChunk(), or later searches go to the wrong chunk.
 */
#include "gui/shell/SortedKeys.h"

#include <algorithm>
#include <iterator>
#include <numeric>

namespace nimbora {

namespace {

// A chunk that grows beyond this splits in two halves.
constexpr std::size_t kChunkLimit = 128;

}  // namespace

template <typename Key>
typename SortedKeys<Key>::Place SortedKeys<Key>::find(const Key& key) const {
    // The first chunk whose last key is not less than `key`: every key before it is less.
    const auto last = std::lower_bound(lasts_.cbegin(), lasts_.cend(), key);
    // A key greater than every last key belongs at the end of the last chunk, hence the step back.
    // With lasts_ {10, 20} and counts_ {3, 4}, key 25 gives chunk 2 - 1 = 1, offset 4 and index 3
    // + 4 = 7.
    const auto chunk = static_cast<std::size_t>(last - lasts_.cbegin()) - (last == lasts_.cend() ? 1 : 0);
    const int before =
        std::accumulate(counts_.cbegin(), counts_.cbegin() + static_cast<std::ptrdiff_t>(chunk), 0);
    const std::vector<Key>& keys = chunks_[chunk];
    const auto offset =
        static_cast<std::size_t>(std::lower_bound(keys.cbegin(), keys.cend(), key) - keys.cbegin());
    return {chunk, offset, before + static_cast<int>(offset)};
}

template <typename Key>
void SortedKeys<Key>::noteChunk(std::size_t chunk) {
    // back() needs a chunk with keys in it; remove() drops an emptied chunk instead of calling
    // this.
    lasts_[chunk] = chunks_[chunk].back();
    counts_[chunk] = static_cast<int>(chunks_[chunk].size());
}

template <typename Key>
int SortedKeys<Key>::insert(const Key& key) {
    ++size_;
    if (chunks_.empty()) {
        chunks_.push_back({key});
        lasts_.push_back(key);
        counts_.push_back(1);
        return 0;
    }
    const Place place = find(key);
    std::vector<Key>& chunk = chunks_[place.chunk];
    chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(place.offset), key);
    if (chunk.size() > kChunkLimit) {
        // At 129 keys, 64 stay and 65 move to the new chunk behind.
        const auto half = chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2);
        std::vector<Key> upper(std::make_move_iterator(half), std::make_move_iterator(chunk.end()));
        upper.reserve(kChunkLimit + 1);
        chunk.erase(half, chunk.end());
        const auto next = static_cast<std::ptrdiff_t>(place.chunk) + 1;
        // May reallocate chunks_ and leave the reference `chunk` dangling, so the steps below use
        // the chunk's index.
        chunks_.insert(chunks_.begin() + next, std::move(upper));
        // Placeholders keep the three vectors equally long until noteChunk() fills them in.
        lasts_.insert(lasts_.begin() + next, Key());
        counts_.insert(counts_.begin() + next, 0);
        noteChunk(place.chunk + 1);
    }
    noteChunk(place.chunk);
    // Still right after a split, which moves keys between chunks but not in the overall order.
    return place.index;
}

template <typename Key>
bool SortedKeys<Key>::remove(const Key& key) {
    if (chunks_.empty()) return false;
    const Place place = find(key);
    std::vector<Key>& chunk = chunks_[place.chunk];
    // The key found is not less than `key`, so it is equal unless `key` is less than it.
    if (place.offset == chunk.size() || key < chunk[place.offset]) return false;
    chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(place.offset));
    --size_;
    if (chunk.empty()) {
        const auto at = static_cast<std::ptrdiff_t>(place.chunk);
        chunks_.erase(chunks_.begin() + at);
        lasts_.erase(lasts_.begin() + at);
        counts_.erase(counts_.begin() + at);
    } else {
        noteChunk(place.chunk);
    }
    return true;
}

template <typename Key>
int SortedKeys<Key>::indexOf(const Key& key) const {
    if (chunks_.empty()) return -1;
    const Place place = find(key);
    const std::vector<Key>& chunk = chunks_[place.chunk];
    if (place.offset == chunk.size() || key < chunk[place.offset]) return -1;
    return place.index;
}

template <typename Key>
const Key& SortedKeys<Key>::at(int index) const {
    auto left = static_cast<std::size_t>(index);
    auto chunk = chunks_.cbegin();
    // With chunks of 3 and 4 keys, index 5 leaves 5 - 3 = 2, the third key of the second chunk.
    // Only an index below size() ends this walk within chunks_.
    while (left >= chunk->size()) {
        left -= chunk->size();
        ++chunk;
    }
    return (*chunk)[left];
}

template <typename Key>
void SortedKeys<Key>::clear() {
    chunks_.clear();
    lasts_.clear();
    counts_.clear();
    size_ = 0;
}

// The member templates are defined in this source file, so another key type needs its own line
// here and in the header.
template class SortedKeys<QString>;
template class SortedKeys<double>;
template class SortedKeys<int>;

}  // namespace nimbora
