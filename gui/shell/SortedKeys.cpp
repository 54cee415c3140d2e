#include "gui/shell/SortedKeys.h"

#include <algorithm>
#include <iterator>

namespace nimbora {

namespace {

// A chunk that grows beyond this splits in two halves.
constexpr std::size_t kChunkLimit = 512;

}  // namespace

template <typename Key>
typename SortedKeys<Key>::Place SortedKeys<Key>::find(const Key& key) const {
    // The first chunk whose last key is not less than `key`: every key before it is less.
    auto chunk = std::lower_bound(chunks_.cbegin(), chunks_.cend(), key,
                                  [](const std::vector<Key>& keys, const Key& k) { return keys.back() < k; });
    if (chunk == chunks_.cend()) --chunk;
    int index = 0;
    for (auto before = chunks_.cbegin(); before != chunk; ++before) index += static_cast<int>(before->size());
    const auto offset = std::lower_bound(chunk->cbegin(), chunk->cend(), key) - chunk->cbegin();
    return {static_cast<std::size_t>(chunk - chunks_.cbegin()), static_cast<std::size_t>(offset),
            index + static_cast<int>(offset)};
}

template <typename Key>
int SortedKeys<Key>::insert(const Key& key) {
    ++size_;
    if (chunks_.empty()) {
        chunks_.push_back({key});
        return 0;
    }
    const Place place = find(key);
    std::vector<Key>& chunk = chunks_[place.chunk];
    chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(place.offset), key);
    if (chunk.size() > kChunkLimit) {
        const auto half = chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2);
        std::vector<Key> upper(std::make_move_iterator(half), std::make_move_iterator(chunk.end()));
        chunk.erase(half, chunk.end());
        chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(place.chunk) + 1, std::move(upper));
    }
    return place.index;
}

template <typename Key>
bool SortedKeys<Key>::remove(const Key& key) {
    if (chunks_.empty()) return false;
    const Place place = find(key);
    std::vector<Key>& chunk = chunks_[place.chunk];
    if (place.offset == chunk.size() || key < chunk[place.offset]) return false;
    chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(place.offset));
    if (chunk.empty()) chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(place.chunk));
    --size_;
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
    while (left >= chunk->size()) {
        left -= chunk->size();
        ++chunk;
    }
    return (*chunk)[left];
}

template <typename Key>
void SortedKeys<Key>::clear() {
    chunks_.clear();
    size_ = 0;
}

template class SortedKeys<QString>;
template class SortedKeys<double>;
template class SortedKeys<int>;

}  // namespace nimbora
