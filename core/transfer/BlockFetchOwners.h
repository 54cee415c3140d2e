// One fetch per block in flight in the process: whoever fetches a block from the server owns it
// until the fetch ends, and a reader that needs the same block meanwhile waits for that fetch
// instead of asking the server again. The read-ahead workers never wait: they leave a block that
// is already in flight to its owner.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace nimbora {

// Safe on any thread.
class BlockFetchOwners {
  public:
    // The process-wide registry.
    static BlockFetchOwners& process();

    // Owns the fetch of `id` for its lifetime (none when made empty).
    class Claim {
      public:
        Claim() = default;
        ~Claim();
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&&) = delete;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        explicit operator bool() const { return owners_ != nullptr; }

      private:
        friend class BlockFetchOwners;
        Claim(BlockFetchOwners* owners, std::string id) : owners_(owners), id_(std::move(id)) {}

        BlockFetchOwners* owners_ = nullptr;
        std::string id_;
    };

    // Owns `id`, first waiting while another caller owns it.
    Claim own(const std::string& id);
    // Owns `id` when nobody does; an empty claim otherwise.
    Claim tryOwn(const std::string& id);

  private:
    void release(const std::string& id);

    std::mutex lock_;
    std::condition_variable released_;
    std::set<std::string> owned_;  // guarded by lock_
};

}  // namespace nimbora
