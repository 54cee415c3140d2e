// Sort keys of a list of rows, kept in ascending order: the place of a new row is the place its
// key takes among the keys of the rows already shown. A new key goes in front of the keys equal to
// it, so insert() and indexOf() give the index of the first equal key.
//
// The keys are held in sorted chunks of a bounded length, so that an insertion or removal moves
// only one chunk's entries and each operation stays cheap with tens of thousands of keys: a binary
// search over the chunks' last keys, a sum of the lengths of the chunks before, and a binary
// search and a move within one chunk.
//
// Key: QString (compared as QString's operator< does), double or int.
// Threads: any, one at a time.
#pragma once

#include <QString>
#include <vector>

namespace nimbora {

template <typename Key>
class SortedKeys {
  public:
    // Adds `key` in front of the keys equal to it; returns its index.
    int insert(const Key& key);
    // Removes one key equal to `key`; false when there is none.
    bool remove(const Key& key);
    // The index of the first key equal to `key`, or -1 when none is.
    int indexOf(const Key& key) const;
    // The key at `index`, 0 <= index < size().
    const Key& at(int index) const;
    int size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    void clear();

  private:
    struct Place {
        std::size_t chunk;   // the chunk that holds or would hold the key
        std::size_t offset;  // its first place in that chunk that is not less than the key
        int index;           // the same place counted over all keys
    };
    // Where the first key not less than `key` stands (or would stand); chunks_ is not empty.
    Place find(const Key& key) const;
    // The chunk's last key and length changed: its entries in lasts_ and counts_ follow.
    void noteChunk(std::size_t chunk);

    // Each sorted and not empty, in ascending order. Beside them, in one block each so that
    // finding a chunk reads no chunk: each chunk's last key and its length.
    std::vector<std::vector<Key>> chunks_;
    std::vector<Key> lasts_;
    std::vector<int> counts_;
    int size_ = 0;
};

extern template class SortedKeys<QString>;
extern template class SortedKeys<double>;
extern template class SortedKeys<int>;

}  // namespace nimbora
