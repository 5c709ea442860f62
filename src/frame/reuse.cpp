// The store of freed working images: a list of blocks, oldest first, behind
// one lock taken only to hand a block out or take one back.
#include "frame/reuse.hpp"

#include <deque>
#include <mutex>
#include <new>
#include <vector>

namespace kest {

namespace {

class BlockStore final : public cv::MatAllocator
{
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override
    {
        // The steps and size of OpenCV's own allocator: rows back to back,
        // or the given steps of a caller's data (its automatic step is
        // INT_MAX).
        constexpr size_t kAutoStep = 0x7fffffff;
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data && step[i] != kAutoStep) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<size_t>(sizes[i]);
        }
        uchar* block = data ? static_cast<uchar*>(data) : take(total);
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = block;
        u->size = total;
        if (data)
            u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override
    {
        return u != nullptr;
    }

    void deallocate(cv::UMatData* u) const override
    {
        if (!u)
            return;
        CV_Assert(u->urefcount == 0 && u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED))
            give(u->origdata, u->size);
        u->origdata = nullptr;
        delete u;
    }

    size_t kept() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }

private:
    // OpenCV's own alignment. The blocks are allocated whole, not carved out
    // of larger ones, so that those kept at exit are seen as reachable.
    static constexpr std::align_val_t kAlignment{64};

    struct Block {
        uchar* data;
        size_t size;
    };

    uchar* take(size_t size) const
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The newest first: its pages are the likeliest still cached.
            for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
                if (block->size == size) {
                    uchar* data = block->data;
                    kept_ -= size;
                    blocks_.erase(std::next(block).base());
                    return data;
                }
            }
        }
        return static_cast<uchar*>(::operator new(size, kAlignment));
    }

    void give(uchar* data, size_t size) const
    {
        if (size > kKeptBytes) {
            ::operator delete(data, kAlignment);
            return;
        }
        std::vector<uchar*> freed;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            blocks_.push_back({data, size});
            kept_ += size;
            while (kept_ > kKeptBytes) {
                freed.push_back(blocks_.front().data);
                kept_ -= blocks_.front().size;
                blocks_.pop_front();
            }
        }
        for (uchar* block : freed)
            ::operator delete(block, kAlignment);
    }

    mutable std::mutex mutex_;
    mutable std::deque<Block> blocks_;
    mutable size_t kept_ = 0;
};

// Never destroyed: images kept by the host's own statics may be released
// after the library's statics are gone. What it holds at exit stays reachable.
BlockStore& store()
{
    static BlockStore* const blocks = new BlockStore;
    return *blocks;
}

} // namespace

void createKept(cv::Mat& image, cv::Size size, int type)
{
    if (image.size() == size && image.type() == type && image.u && image.u->currAllocator == &store())
        return;
    image.release();
    image.allocator = &store();
    image.create(size, type);
}

cv::Mat keptImage(cv::Size size, int type)
{
    cv::Mat image;
    createKept(image, size, type);
    return image;
}

size_t keptBytes()
{
    return store().kept();
}

} // namespace kest
