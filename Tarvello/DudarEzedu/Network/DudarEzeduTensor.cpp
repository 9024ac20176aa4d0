/*
 * Runs the numeric kernels of a network on the processor: widening of stored 16-bit weights,
 * matrix products, norms, activations and attention. Row and element work is cut into blocks of
 * fixed size and handed to parallelFor, which spreads them over one process-wide pool of threads
 * in which the caller also works; a kernel called from inside a block runs its own blocks in
 * place. Weights are widened once by the calling thread and then read by the blocks. The pool must
 * exist before the first matrix product, because its constructor holds the linear algebra library
 * to one thread. Large buffers are recycled through a locked list of freed blocks, which works
 * independently of the pool.
 */
#include "Tarvello/DudarEzedu/Network/DudarEzeduTensor.h"

#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <thread>

#include "Platform/System/LinearAlgebra.h"

namespace tarvello {

// The switch has no default, so a compiler can warn when a new type lacks a name; "?" is left for
// a value outside the enumeration.
std::string dtypeName(DudarEzeduDType type) {
    switch (type) {
    case DudarEzeduDType::f32: return "F32";
    case DudarEzeduDType::bf16: return "BF16";
    case DudarEzeduDType::f16: return "F16";
    }
    return "?";
}

// Whatever is not f32 counts as two bytes here, so a type of another width needs its own case.
std::size_t dtypeSize(DudarEzeduDType type) { return type == DudarEzeduDType::f32 ? 4 : 2; }

// Multiplies the dimensions and answers -1 for a negative dimension or a product beyond 64 bits.
// An empty shape counts 1, as a scalar does, and a zero dimension makes the count 0, though a
// negative one after it still gives -1.
std::int64_t shapeElementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) {
        if (d < 0) return -1;
        // Divides before multiplying, since signed overflow is undefined and can't be tested
        // afterwards. For {2^32, 2^31} the limit is 2^32 - 1, which the count 2^32 exceeds, so the
        // answer is -1.
        if (d != 0 && count > std::numeric_limits<std::int64_t>::max() / d) return -1;
        count *= d;
    }
    return count;
}

// {2, 3} becomes "[2, 3]" and an empty shape "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// A bfloat16 is the upper half of a float, so a shift is an exact conversion, infinities and NaN
// included: 0x3F80 becomes 0x3F800000, which is 1.0. The bits go through memcpy because reading
// them through a float pointer would break the aliasing rules.
float widenBFloat16(std::uint16_t bits) {
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

// Rebuilds the float from sign, 5-bit exponent and 10-bit mantissa. Each half value fits a float
// exactly, so nothing is rounded.
float widenFloat16(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t wide;
    // Infinity and NaN: the float exponent is all ones as well, and the mantissa moves along so
    // that a NaN stays one.
    if (exponent == 0x1f) {
        wide = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent == 0) {
        // Zero has no leading bit for the loop below to find, so it must be taken out first; its
        // sign is kept.
        if (mantissa == 0) {
            wide = sign;
        } else {
            // Subnormal half: normalise into float's range.
            int shift = 0;
            while (!(mantissa & 0x400u)) {
                mantissa <<= 1;
                ++shift;
            }
            mantissa &= 0x3ffu;
            // The leading bit, now implicit, was masked off above, and each shift lowers the
            // exponent by one. The smallest half, 0x0001, needs 10 shifts and gets exponent 113 -
            // 10 = 103, which is 2^-24.
            wide = sign | (static_cast<std::uint32_t>(127 - 15 + 1 - shift) << 23) | (mantissa << 13);
        }
    } else {
        // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127,
        // so the result is 1.0.
        wide = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

namespace {

// Eight values a step, so that the widening vectorizes: a pass widens every
// weight of the network once, most of them band by band on the workers.
__attribute__((target_clones("avx2", "default"))) void widenBFloat16Span(const std::uint16_t* in, std::size_t count,
                                                                        float* out) {
    constexpr std::size_t lanes = 8;
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (std::size_t k = 0; k < lanes; ++k) {
            const std::uint32_t wide = static_cast<std::uint32_t>(in[i + k]) << 16;
            std::memcpy(out + i + k, &wide, sizeof wide);
        }
    // The last count % 8 values, which don't fill a step.
    for (; i < count; ++i) out[i] = widenBFloat16(in[i]);
}

}  // namespace

// An f32 array answers a pointer to its own data and leaves `scratch` alone; the 16-bit types are
// widened into `scratch`. The result therefore lives only as long as both the array and `scratch`
// stay unchanged, and callers must keep `scratch` alive while they use it.
const float* DudarEzeduStoredArray::floats(std::vector<float>& scratch) const {
    if (dtype == DudarEzeduDType::f32) return f32.data();
    scratch.resize(half.size());
    if (dtype == DudarEzeduDType::bf16)
        widenBFloat16Span(half.data(), half.size(), scratch.data());
    else
        for (std::size_t i = 0; i < half.size(); ++i) scratch[i] = widenFloat16(half[i]);
    return scratch.data();
}

// Gives the parameter its expected shape and fills it with one value as f32. The 16-bit data is
// dropped, so that the type and the filled vector agree when floats() chooses between them.
void DudarEzeduParameter::reset(std::vector<std::int64_t> expectedShape, float fill) {
    shape = std::move(expectedShape);
    value.shape = shape;
    value.dtype = DudarEzeduDType::f32;
    value.half.clear();
    value.f32.assign(static_cast<std::size_t>(shapeElementCount(shape)), fill);
}

DudarEzeduTensor DudarEzeduTensor::zeros(std::vector<std::int64_t> shape) {
    // Counted before the shape is moved into the tensor; a moved-from shape would no longer give
    // its own count.
    const auto count = static_cast<std::size_t>(shapeElementCount(shape));
    return DudarEzeduTensor(std::move(shape), std::vector<float>(count, 0.0f));
}

namespace dudarEzeduKernels {
namespace {

// Asks for the processors this process may run on, which can be fewer than the machine has, for
// instance under an affinity mask. If that call fails the hardware count is used, and as that may
// be 0 for unknown, the result is held to at least 1.
std::int64_t allowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// True while this thread is draining a job. parallelFor reads it to run nested work in place:
// submitting it would wait for submitMutex_, which the outer job holds until it is finished.
thread_local bool insideWorker = false;

// A fixed set of threads that drain one job's indices at a time.
class WorkerPool {
public:
    WorkerPool() {
        // The linear algebra may not start threads of its own under ours.
        linearAlgebra::setThreadCount(1);
        // One thread fewer than the processors, because the thread that calls run() drains too.
        // With 8 processors there are 7 threads, with one there are none, and beyond 64 the number
        // stays at 63.
        const std::int64_t threads = std::min<std::int64_t>(allowedProcessors() - 1, 63);
        for (std::int64_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~WorkerPool() {
        {
            // Set under the mutex so that a worker which has just tested the wait condition, but
            // does not sleep yet, can't miss the notification and leave join() waiting.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    std::int64_t size() const { return static_cast<std::int64_t>(threads_.size()); }

    // Publishes a job, helps to drain it and returns when pending_ has come down to 0. `fn` is
    // held by pointer only, so it has to outlive the call, which the wait at the end provides for.
    void run(std::int64_t count, const std::function<void(std::int64_t)>& fn) {
        // One job at a time: fn_, count_ and next_ describe a single job, so a second submitting
        // thread waits here until the first has finished.
        std::unique_lock<std::mutex> submit(submitMutex_);
        {
            std::lock_guard lock(mutex_);
            fn_ = &fn;
            count_ = count;
            next_.store(0);
            pending_ = count;
            // A new number tells sleeping workers that there is a job they haven't seen, and keeps
            // a spurious wake-up from being taken for one.
            ++generation_;
        }
        wake_.notify_all();
        drain();
        std::unique_lock lock(mutex_);
        // The indices may all be handed out while workers still compute some of them, so the
        // caller waits for the finished ones to be counted.
        done_.wait(lock, [&] { return pending_ == 0; });
        // Marks the pool idle for a worker that wakes up late, before the caller's function object
        // goes out of scope.
        fn_ = nullptr;
    }

private:
    // Takes indices one by one from the shared counter until it reaches the count, so a thread
    // with quick indices simply takes more of them. Runs on the workers and on the submitting
    // thread alike.
    void drain() {
        // Saved and restored because the submitting thread goes on with other work afterwards, and
        // its later parallelFor calls should reach the pool again.
        const bool wasInside = insideWorker;
        insideWorker = true;
        std::int64_t finished = 0;
        for (;;) {
            const std::int64_t i = next_.fetch_add(1);
            if (i >= count_) break;
            (*fn_.load())(i);
            ++finished;
        }
        insideWorker = wasInside;
        if (finished) {
            // Finished indices are counted in one go per thread, which takes the lock once instead
            // of once an index. Whoever brings pending_ to 0 wakes the submitter.
            std::lock_guard lock(mutex_);
            pending_ -= finished;
            if (pending_ == 0) done_.notify_all();
        }
    }

    void work() {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // The number last seen is compared rather than a flag, so a worker doesn't take up
                // again a job that it has already drained.
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
                // The job was over before this worker got the lock; it goes back to waiting for
                // the next number.
                if (!fn_) continue;
            }
            drain();
        }
    }

    // Held through a whole run(), while mutex_ is taken only briefly inside it. The order is
    // submitMutex_ first, then mutex_.
    std::mutex submitMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
    // Null between jobs. drain() reads this and the next two without mutex_, hence the atomics.
    std::atomic<const std::function<void(std::int64_t)>*> fn_{nullptr};
    std::atomic<std::int64_t> count_{0};
    std::atomic<std::int64_t> next_{0};
    // Indices not yet counted as finished; guarded by mutex_, like generation_ and stopping_.
    std::int64_t pending_ = 0;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
};

// Built on first use, which starts the threads; destroyed at exit, which joins them.
WorkerPool& pool() {
    static WorkerPool instance;
    return instance;
}

// Fixed-size blocks of row indices: the same split on any machine.
std::int64_t blocksOf(std::int64_t rows) { return (rows + rowBlock - 1) / rowBlock; }

}  // namespace

// Threads besides the caller, so 0 on a single processor. The first call starts the pool.
std::int64_t workerCount() { return pool().size(); }

namespace {

constexpr std::size_t hugePageBytes = std::size_t(2) << 20;
// Freed blocks kept at most: what one layer of the vocal model frees for the
// next, so that the kept blocks add little to the peak of a pass.
constexpr std::size_t keptBytesLimit = std::size_t(512) << 20;

// Hands out large aligned blocks and keeps freed ones for later requests, which saves mapping and
// faulting in their pages again. A reused block still has its old contents, so users must not
// expect zeros.
class ActivationBlocks {
public:
    void* acquire(std::size_t bytes) {
        // Rounded up to whole 2 MiB pages, which aligned_alloc wants as a multiple of the
        // alignment and which makes sizes repeat: 3 MiB takes 4 MiB.
        const std::size_t rounded = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
        {
            std::lock_guard lock(mutex_);
            // The smallest kept block that fits, unless it would waste a fifth.
            const auto kept = free_.lower_bound(rounded);
            // A quarter of the request is a fifth of the block: 8 MiB may take a kept block of 10
            // MiB but not one of 12. Requests below 8 MiB need an exact fit, as a quarter of them
            // is less than one 2 MiB step.
            if (kept != free_.end() && kept->first - rounded <= rounded / 4) {
                void* block = kept->second;
                keptBytes_ -= kept->first;
                free_.erase(kept);
                return block;
            }
        }
        void* block = std::aligned_alloc(hugePageBytes, rounded);
        if (!block) throw std::bad_alloc();
        // Large pages: a fraction of the faults, and of the products' TLB misses.
        ::madvise(block, rounded, MADV_HUGEPAGE);
        std::lock_guard lock(mutex_);
        // Recorded because release() gets only the address. The entry stays while the block is
        // lent or kept and goes when its memory is given back.
        sizes_.emplace(block, rounded);
        return block;
    }

    // Keeps the block if the total stays within the limit, otherwise frees it. With 500 MiB kept,
    // a block of 12 MiB is still taken and one of 14 MiB is freed. An address that acquire() did
    // not record is ignored, null included.
    void release(void* block) noexcept {
        std::unique_lock lock(mutex_);
        const auto size = sizes_.find(block);
        if (size == sizes_.end()) return;
        if (keptBytes_ + size->second <= keptBytesLimit) {
            keptBytes_ += size->second;
            free_.emplace(size->second, block);
            return;
        }
        // The entry must go before the memory does: once freed, the same address can be handed to
        // another thread, whose new entry would collide with the old one. The lock is dropped
        // first so that other threads don't wait for the free itself.
        sizes_.erase(size);
        lock.unlock();
        std::free(block);
    }

    // Gives back the kept blocks and leaves the lent ones with their entries, so those can still
    // be released later. The list is swapped out under the lock and freed outside it.
    void trim() noexcept {
        std::multimap<std::size_t, void*> kept;
        {
            std::lock_guard lock(mutex_);
            kept.swap(free_);
            for (const auto& [bytes, block] : kept) sizes_.erase(block);
            keptBytes_ = 0;
        }
        for (const auto& [bytes, block] : kept) std::free(block);
    }

private:
    std::mutex mutex_;
    // Kept blocks by size, ordered so that lower_bound finds the smallest one that fits.
    std::multimap<std::size_t, void*> free_;
    // Sizes of the lent and the kept blocks together.
    std::unordered_map<void*, std::size_t> sizes_;
    // The sum of the sizes in free_; it has to change with that list under the same lock.
    std::size_t keptBytes_ = 0;
};

ActivationBlocks& activationBlocks() {
    // Never destroyed: vectors in static storage may free blocks after exit begins.
    static auto* blocks = new ActivationBlocks;
    return *blocks;
}

}  // namespace

void* acquireActivationBlock(std::size_t bytes) { return activationBlocks().acquire(bytes); }
void releaseActivationBlock(void* block) noexcept { activationBlocks().release(block); }
void trimActivationBlocks() noexcept { activationBlocks().trim(); }

// Calls fn(0) to fn(count - 1) and returns when they are done. The order is open and the calls may
// overlap in time, so `fn` must write to separate places for separate indices. Nothing is called
// for a count of 0 or less.
void parallelFor(std::int64_t count, const std::function<void(std::int64_t)>& fn) {
    if (count <= 0) return;
    // In place when there is nothing to share, when this thread is already draining a job, or when
    // there are no workers. The first two are tested first and so don't start the pool.
    if (count == 1 || insideWorker || pool().size() == 0) {
        for (std::int64_t i = 0; i < count; ++i) fn(i);
        return;
    }
    pool().run(count, fn);
}

// Writes the m by n product of `a` and `b` into `c`, with `b` transposed on request. The leading
// dimensions are the distances between rows in floats, so parts of wider arrays can be used. The
// sizes are narrowed to int for the library and must fit one.
void gemm(bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
          const float* b, std::int64_t ldb, float* c, std::int64_t ldc) {
    // Called for its constructor only, which sets the library to one thread before the first
    // product.
    pool();
    if (m == 0 || n == 0) return;
    // A sum over no terms is zero, so `c` is cleared row by row; only n values of each row are
    // touched, as the rest up to ldc belongs to others.
    if (k == 0) {
        for (std::int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
        return;
    }
    linearAlgebra::multiply(transposeB, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), 1.0f, a,
                            static_cast<int>(lda), b, static_cast<int>(ldb), 0.0f, c, static_cast<int>(ldc));
}

// Calls `fn` with the first row and the number of rows of each block; the last block may be
// shorter. 2 * rowBlock + 1 rows make three calls, the last with a single row.
void forEachRowBlock(std::int64_t rows, const std::function<void(std::int64_t, std::int64_t)>& fn) {
    parallelFor(blocksOf(rows), [&](std::int64_t block) {
        const std::int64_t first = block * rowBlock;
        fn(first, std::min(rowBlock, rows - first));
    });
}

// The serial part of linear() for one block. `w` holds `out` rows of `in` weights, which is why
// the product takes it transposed; `y` is packed with `out` values a row, while the rows of `x`
// may lie `lda` apart.
void linearBlock(const float* x, std::int64_t lda, std::int64_t rows, std::int64_t in, const float* w, std::int64_t out,
                 const float* b, float* y) {
    gemmNT(rows, out, in, x, lda, w, in, y, out);
    if (b)
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t o = 0; o < out; ++o) y[r * out + o] += b[o];
}

void linear(const float* x, std::int64_t rows, std::int64_t in, const DudarEzeduParameter& weight,
            const DudarEzeduParameter* bias, float* y) {
    const std::int64_t out = weight.shape.at(0);
    // Filled here by the calling thread and only read by the blocks. They must live until
    // forEachRowBlock returns, as `w` and `b` may point into them.
    std::vector<float> weightScratch, biasScratch;
    const float* w = weight.value.floats(weightScratch);
    const float* b = bias ? bias->value.floats(biasScratch) : nullptr;
    forEachRowBlock(rows, [&](std::int64_t first, std::int64_t count) {
        linearBlock(x + first * in, in, count, in, w, out, b, y + first * out);
    });
}

// The squares add up in eight lanes, combined in a fixed order: one running sum
// waited on every addition and made the norms a sixtieth of a pass.
__attribute__((target_clones("avx2,fma", "default"))) void rmsNormRows(const float* x, std::int64_t rows,
                                                                       std::int64_t width, const float* g, float* y) {
    constexpr std::int64_t lanes = 8;
    // Dividing by the length of the row and multiplying by sqrt(width) is the same as dividing by
    // its root mean square. The row (3, 4) has length 5 and becomes (0.849, 1.131), before the
    // factors in `g`.
    const float scale = std::sqrt(static_cast<float>(width));
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = x + r * width;
        double sums[lanes] = {};
        std::int64_t i = 0;
        for (; i + lanes <= width; i += lanes)
            for (std::int64_t k = 0; k < lanes; ++k) sums[k] += static_cast<double>(row[i + k]) * row[i + k];
        double sum = 0;
        for (double part : sums) sum += part;
        for (; i < width; ++i) sum += static_cast<double>(row[i]) * row[i];
        // The floor keeps a row of zeros at zeros, where 0 / 0 would give NaN.
        const float norm = std::max(static_cast<float>(std::sqrt(sum)), 1e-12f);
        float* out = y + r * width;
        for (i = 0; i < width; ++i) out[i] = row[i] / norm * scale * g[i];
    }
}

void rmsNorm(const float* x, std::int64_t rows, std::int64_t width, const DudarEzeduParameter& gamma, float* y) {
    std::vector<float> scratch;
    const float* g = gamma.value.floats(scratch);
    forEachRowBlock(rows, [&](std::int64_t first, std::int64_t count) {
        rmsNormRows(x + first * width, count, width, g, y + first * width);
    });
}

// Memory of the calling thread that is kept between calls, so that blocks don't allocate each
// time. Slots run from 0 to 3, and the contents are whatever was left there. A larger request for
// the same slot can move it and void the earlier pointer; attendHeadOnPanels therefore uses a slot
// of its own for each buffer: 0 scores, 1 keys, 2 values, 3 factors.
float* threadScratch(int slot, std::size_t count) {
    thread_local std::vector<float> slots[4];
    auto& scratch = slots[slot];
    if (scratch.size() < count) scratch.resize(count);
    return scratch.data();
}

namespace {

// A multiple of 8, so that only the last block can leave values for the scalar tail of the vector
// kernels.
constexpr std::int64_t elementBlock = 65536;

// exp in float without a library call, so that the loops around it vectorize:
// range reduction by ln 2 in two parts and a degree-6 polynomial, relative
// error below 1e-7 over the clamped range.
inline float roformerExp(float value) {
    // NaN takes the low end here, as the cast below needs a finite value, and is
    // given back at the end.
    float x = value >= -87.0f ? value : -87.0f;
    // With the clamp, n lies between -126 and 127, so the exponent field built below stays between
    // 1 and 254, a normal float. The ends are therefore finite: minus infinity gives about 1.6e-38
    // instead of 0, and plus infinity about 1.7e38.
    x = x > 88.0f ? 88.0f : x;
    // Rounded to the nearest integer by the float format itself.
    const float n = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    // The first part of ln 2 has few enough bits that its product with n is exact; the second adds
    // the rest. One rounded ln 2 would lose digits of r for large n.
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    // Puts 2^n together from its exponent bits. For 1, n is 1 and r is 0.307; the polynomial gives
    // 1.359, and times 2 that is 2.718.
    const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    // Only NaN differs from itself. This and the rounding above rely on strict float rules; a
    // build that lets the compiler reorder or assume no NaN would remove them.
    return value == value ? y * scale : value;
}

// erf to within 5e-7 (a rational approximation times exp(-x^2)), again free of calls.
inline float roformerErf(float x) {
    // Computed for |x| and given its sign at the end, as erf is odd. The choices are plain
    // selections, which keep the loops around it free of branches.
    const float a = x < 0.0f ? -x : x;
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    float p = 1.061405429f;
    p = p * t - 1.453152027f;
    p = p * t + 1.421413741f;
    p = p * t - 0.284496736f;
    p = p * t + 0.254829592f;
    const float y = 1.0f - p * t * roformerExp(-a * a);
    return x < 0.0f ? -y : y;
}

__attribute__((target_clones("avx2,fma", "default"))) void geluSpan(float* x, std::int64_t count) {
    const float root2 = 1.4142135623730951f;
    // For 1 this takes erf(0.707) = 0.683 and gives 1 * 1.683 / 2 = 0.841.
    for (std::int64_t i = 0; i < count; ++i) x[i] = x[i] * (1.0f + roformerErf(x[i] / root2)) / 2.0f;
}

// tanh to within a few float steps: an odd polynomial near zero, where the
// form through exp would cancel, and 1 - 2 / (exp(2|x|) + 1) beyond.
inline float roformerTanh(float x) {
    const float a = x < 0.0f ? -x : x;
    const float s = x * x;
    float p = -5.70498872745e-3f;
    p = p * s + 2.06390887954e-2f;
    p = p * s - 5.37397155531e-2f;
    p = p * s + 1.33314422036e-1f;
    p = p * s - 3.33332819422e-1f;
    const float near = p * s * x + x;
    const float far = 1.0f - 2.0f / (roformerExp(2.0f * a) + 1.0f);
    const float signedFar = x < 0.0f ? -far : far;
    // Both forms are computed and one is selected, so that a loop needs no branch. NaN fails the
    // comparison and comes through the far form, still NaN.
    return a < 0.625f ? near : signedFar;
}

__attribute__((target_clones("avx2,fma", "default"))) void tanhSpan(float* x, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) x[i] = roformerTanh(x[i]);
}

// Elementwise work in fixed blocks over the pool.
void eachBlock(float* x, std::int64_t count, void (*kernel)(float*, std::int64_t)) {
    parallelFor((count + elementBlock - 1) / elementBlock, [&](std::int64_t block) {
        const std::int64_t first = block * elementBlock;
        kernel(x + first, std::min(elementBlock, count - first));
    });
}

// Asked once and remembered. The functions built for avx2 and fma may run only after this said
// yes, as another processor would stop at an illegal instruction.
bool hasVectorUnits() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

// Declared ahead because geluExact and tanhInPlace choose them here, while their bodies need
// roformerExpVector from further down.
__attribute__((target("avx2,fma"))) void geluSpanInVectors(float* x, std::int64_t count);
__attribute__((target("avx2,fma"))) void tanhSpanInVectors(float* x, std::int64_t count);

}  // namespace

// The choice is made once for the whole array, so the blocks of one call all use the same kernel.
void geluExact(float* x, std::int64_t count) { eachBlock(x, count, hasVectorUnits() ? geluSpanInVectors : geluSpan); }


void addInPlace(float* x, const float* y, std::int64_t count) {
    parallelFor((count + elementBlock - 1) / elementBlock, [&](std::int64_t block) {
        // 100000 values make two blocks, 0 to 65535 and 65536 to 99999.
        const std::int64_t first = block * elementBlock, last = std::min(count, first + elementBlock);
        for (std::int64_t i = first; i < last; ++i) x[i] += y[i];
    });
}

void scaleInPlace(float* x, float factor, std::int64_t count) {
    parallelFor((count + elementBlock - 1) / elementBlock, [&](std::int64_t block) {
        const std::int64_t first = block * elementBlock, last = std::min(count, first + elementBlock);
        for (std::int64_t i = first; i < last; ++i) x[i] *= factor;
    });
}

void tanhInPlace(float* x, std::int64_t count) { eachBlock(x, count, hasVectorUnits() ? tanhSpanInVectors : tanhSpan); }

// For strongly negative x the exponential overflows to infinity and the result is 0, the proper
// limit.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

namespace {

constexpr std::int64_t softmaxLanes = 8;

// The eight lanes' sums in a fixed order, then the values from `from` on.
inline float finishExponentiating(float* row, std::int64_t from, std::int64_t width, float peak, const float* sums) {
    float sum = 0;
    for (std::int64_t k = 0; k < softmaxLanes; ++k) sum += sums[k];
    for (std::int64_t i = from; i < width; ++i) {
        row[i] = roformerExp(row[i] - peak);
        sum += row[i];
    }
    return sum;
}

// exp(row[i] - peak) in place; returns their sum. The sum runs in eight lanes,
// combined in a fixed order: a single running sum waits on every addition and
// cost more than the exps.
inline float exponentiateRow(float* row, std::int64_t width, float peak) {
    float sums[softmaxLanes] = {};
    std::int64_t i = 0;
    for (; i + softmaxLanes <= width; i += softmaxLanes)
        for (std::int64_t k = 0; k < softmaxLanes; ++k) {
            const float e = roformerExp(row[i + k] - peak);
            row[i + k] = e;
            sums[k] += e;
        }
    return finishExponentiating(row, i, width, peak, sums);
}

}  // namespace

__attribute__((target_clones("avx2,fma", "default"))) void softmaxRows(float* x, std::int64_t rows,
                                                                       std::int64_t width) {
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = x + r * width;
        float peaks[softmaxLanes];
        std::fill(peaks, peaks + softmaxLanes, -std::numeric_limits<float>::infinity());
        std::int64_t i = 0;
        for (; i + softmaxLanes <= width; i += softmaxLanes)
            for (std::int64_t k = 0; k < softmaxLanes; ++k) peaks[k] = std::max(peaks[k], row[i + k]);
        float peak = -std::numeric_limits<float>::infinity();
        for (float p : peaks) peak = std::max(peak, p);
        for (; i < width; ++i) peak = std::max(peak, row[i]);
        // With the peak subtracted the largest value becomes exp(0) = 1, so finite scores can't
        // overflow and the sum is at least 1. For (1, 2, 3) the exps are 0.135, 0.368 and 1, their
        // sum is 1.503, and the weights are 0.090, 0.245 and 0.665.
        const float sum = exponentiateRow(row, width, peak);
        for (i = 0; i < width; ++i) row[i] /= sum;
    }
}

namespace {

// The attention's products on their own kernels where the processor has AVX2
// and FMA and a head is a multiple of 16 wide: k and v of a head are packed
// once into panels that stay in the core's cache for all its queries, where
// OpenBLAS packed them again for every query block.
constexpr std::int64_t scorePanel = 24;
// The widths are whole registers of 8 floats. Four queries by 24 keys take 12 sums, 3 key
// registers and 1 query value, just the 16 registers of AVX2; six rows by 16 value columns take 12
// + 2 + 1 = 15.
constexpr std::int64_t valuePanel = 16;

// The multiple of 16 is a need, not a preference: the value panels and the transpose in packKeys
// have no tail for a narrower rest.
bool attentionKernelsFit(std::int64_t dimHead) {
    return hasVectorUnits() && dimHead > 0 && dimHead % valuePanel == 0;
}

// scores[r][0, 24) = q[r] . k^T for R query rows against one panel of 24 keys.
template <int R>
__attribute__((target("avx2,fma"))) void scorePanelRows(const float* q, std::int64_t stride, const float* panel,
                                                       std::int64_t dimHead, float* scores, std::int64_t ldScores) {
    // The sums of all R rows stay in registers through the loop and reach memory once at the end;
    // the unrolling by constant R and 3 is what lets the compiler keep them there.
    __m256 acc[R][3];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        #pragma GCC unroll 8
        for (int c = 0; c < 3; ++c) acc[r][c] = _mm256_setzero_ps();
    for (std::int64_t e = 0; e < dimHead; ++e) {
        const float* kr = panel + e * scorePanel;
        const __m256 k0 = _mm256_loadu_ps(kr), k1 = _mm256_loadu_ps(kr + 8), k2 = _mm256_loadu_ps(kr + 16);
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            // One query element is spread over eight lanes and multiplied with the same element of
            // 24 keys, so no sums across a register are needed.
            const __m256 qv = _mm256_broadcast_ss(q + r * stride + e);
            acc[r][0] = _mm256_fmadd_ps(qv, k0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(qv, k1, acc[r][1]);
            acc[r][2] = _mm256_fmadd_ps(qv, k2, acc[r][2]);
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
        #pragma GCC unroll 8
        for (int c = 0; c < 3; ++c) _mm256_storeu_ps(scores + r * ldScores + 8 * c, acc[r][c]);
}

// o[r][0, 16) = weights[r] . v for R rows against one panel of 16 value columns.
template <int R>
__attribute__((target("avx2,fma"))) void valuePanelRows(const float* weights, std::int64_t ldWeights, std::int64_t s,
                                                       const float* panel, float* o, std::int64_t stride) {
    __m256 acc[R][2];
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    // Runs over the s real keys only; the padded columns at the end of a weight row are not read.
    for (std::int64_t j = 0; j < s; ++j) {
        const __m256 v0 = _mm256_loadu_ps(panel + j * valuePanel), v1 = _mm256_loadu_ps(panel + j * valuePanel + 8);
        #pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 w = _mm256_broadcast_ss(weights + r * ldWeights + j);
            acc[r][0] = _mm256_fmadd_ps(w, v0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(w, v1, acc[r][1]);
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(o + r * stride, acc[r][0]);
        _mm256_storeu_ps(o + r * stride + 8, acc[r][1]);
    }
}

template <int R>
void scoreRowsOf(const float* q, std::int64_t stride, const float* panels, std::int64_t paddedKeys,
                 std::int64_t dimHead, float* scores, std::int64_t ldScores) {
    // A panel holds 24 keys of dimHead values, so the one that starts at key j lies at j *
    // dimHead. Whole panels are written, so a row of scores needs room for paddedKeys values: 50
    // keys take 72.
    for (std::int64_t j = 0; j < paddedKeys; j += scorePanel)
        scorePanelRows<R>(q, stride, panels + j * dimHead, dimHead, scores + j, ldScores);
}

template <int R>
void valueRowsOf(const float* weights, std::int64_t ldWeights, std::int64_t s, const float* panels,
                 std::int64_t dimHead, float* o, std::int64_t stride) {
    // A panel of 16 columns holds s rows, so the one for column c begins at c * s.
    for (std::int64_t c = 0; c < dimHead; c += valuePanel)
        valuePanelRows<R>(weights, ldWeights, s, panels + c * s, o + c, stride);
}

// The largest of a row's values, in vectors (the loop over a lane array stayed
// scalar and was half of the softmax).
__attribute__((target("avx2,fma"))) float rowPeak(const float* row, std::int64_t width) {
    __m256 peaks = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    std::int64_t i = 0;
    // The order of the operands matters: the maximum gives its second one for NaN, so a NaN in the
    // row is passed over, as std::max does in the tail.
    for (; i + 8 <= width; i += 8) peaks = _mm256_max_ps(_mm256_loadu_ps(row + i), peaks);
    float lanes[8];
    _mm256_storeu_ps(lanes, peaks);
    float peak = -std::numeric_limits<float>::infinity();
    for (float p : lanes) peak = std::max(peak, p);
    for (; i < width; ++i) peak = std::max(peak, row[i]);
    return peak;
}

// Keys j of a head into the score panels (element e of key j at
// panel(j)[e * 24 + j % 24]), eight keys by eight values at a time through
// an in-register transpose; the keys past s become zeros.
__attribute__((target("avx2,fma"))) void packKeys(const float* k, std::int64_t s, std::int64_t stride,
                                                  std::int64_t dimHead, std::int64_t paddedKeys, float* keys) {
    std::int64_t j = 0;
    for (; j + 8 <= s; j += 8) {
        // Eight keys never straddle two panels, as 24 is a multiple of 8. Key 29 goes to panel 1,
        // column 5.
        float* panel = keys + (j / scorePanel) * scorePanel * dimHead + j % scorePanel;
        for (std::int64_t e = 0; e + 8 <= dimHead; e += 8) {
            __m256 r[8], t[8];
            for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(k + (j + i) * stride + e);
            // Interleaves pairs of keys, then groups of four, then joins the register halves;
            // after that a register holds one element of eight keys, which is a row piece of the
            // panel.
            for (int i = 0; i < 8; i += 2) {
                t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
                t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
            }
            for (int i = 0; i < 8; i += 4) {
                r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
                r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
                r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
                r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
            }
            for (int i = 0; i < 4; ++i) {
                _mm256_storeu_ps(panel + (e + i) * scorePanel, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
                _mm256_storeu_ps(panel + (e + i + 4) * scorePanel, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
            }
        }
    }
    // With 50 keys, 48 went through the transpose, 48 and 49 are copied here and 50 to 71 are
    // zeros. The test of j against s comes before the read, which would otherwise pass the end of
    // `k`.
    for (; j < paddedKeys; ++j) {
        float* panel = keys + (j / scorePanel) * scorePanel * dimHead + j % scorePanel;
        for (std::int64_t e = 0; e < dimHead; ++e) panel[e * scorePanel] = j < s ? k[j * stride + e] : 0.0f;
    }
}

// roformerExp on eight values, with fused multiply-adds.
__attribute__((target("avx2,fma"))) inline __m256 roformerExpVector(__m256 value) {
    // The maximum gives its second operand for not a number.
    __m256 x = _mm256_max_ps(value, _mm256_set1_ps(-87.0f));
    x = _mm256_min_ps(x, _mm256_set1_ps(88.0f));
    const __m256 shifter = _mm256_set1_ps(12582912.0f);
    const __m256 n = _mm256_sub_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), shifter), shifter);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    const __m256 scaled = _mm256_mul_ps(y, _mm256_castsi256_ps(bits));
    // Lanes that held NaN take the input back; the others take the result.
    return _mm256_blendv_ps(value, scaled, _mm256_cmp_ps(value, value, _CMP_ORD_Q));
}

// geluSpan on eight values a step with fused multiply-adds: the feed-forward
// layers' activation was a fortieth of a pass.
__attribute__((target("avx2,fma"))) void geluSpanInVectors(float* x, std::int64_t count) {
    const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 z = _mm256_div_ps(v, _mm256_set1_ps(1.4142135623730951f));
        // Clearing the sign bit gives the absolute value; flipping it, as below, negates.
        const __m256 a = _mm256_andnot_ps(sign, z);
        const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a, one));
        __m256 p = _mm256_set1_ps(1.061405429f);
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
        p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
        const __m256 e = roformerExpVector(_mm256_xor_ps(sign, _mm256_mul_ps(a, a)));
        const __m256 y = _mm256_fnmadd_ps(_mm256_mul_ps(p, t), e, one);
        const __m256 erf = _mm256_blendv_ps(y, _mm256_xor_ps(sign, y), _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_LT_OQ));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(v, _mm256_add_ps(one, erf)), _mm256_set1_ps(0.5f)));
    }
    // The last count % 8 values go through the scalar version, which may differ in the last bits.
    // Which values these are depends on the count alone, not on the number of threads.
    geluSpan(x + i, count - i);
}

// tanhSpan on eight values a step with fused multiply-adds, for the mask
// estimators' hidden layers.
__attribute__((target("avx2,fma"))) void tanhSpanInVectors(float* x, std::int64_t count) {
    const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f);
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 a = _mm256_andnot_ps(sign, v);
        const __m256 s = _mm256_mul_ps(v, v);
        __m256 p = _mm256_set1_ps(-5.70498872745e-3f);
        p = _mm256_fmadd_ps(p, s, _mm256_set1_ps(2.06390887954e-2f));
        p = _mm256_fmadd_ps(p, s, _mm256_set1_ps(-5.37397155531e-2f));
        p = _mm256_fmadd_ps(p, s, _mm256_set1_ps(1.33314422036e-1f));
        p = _mm256_fmadd_ps(p, s, _mm256_set1_ps(-3.33332819422e-1f));
        const __m256 nearZero = _mm256_fmadd_ps(_mm256_mul_ps(p, s), v, v);
        const __m256 e = roformerExpVector(_mm256_add_ps(a, a));
        const __m256 far = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
        // The far form takes the sign of v; not a number takes it too.
        const __m256 signedFar = _mm256_or_ps(far, _mm256_and_ps(sign, v));
        const __m256 close = _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ);
        _mm256_storeu_ps(x + i, _mm256_blendv_ps(signedFar, nearZero, close));
    }
    tanhSpan(x + i, count - i);
}

// exponentiateRow in vectors: the same eight lanes, combined in the same order.
__attribute__((target("avx2,fma"))) float exponentiateRowInVectors(float* row, std::int64_t width, float peak) {
    const __m256 shift = _mm256_set1_ps(peak);
    __m256 sums = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + softmaxLanes <= width; i += softmaxLanes) {
        const __m256 e = roformerExpVector(_mm256_sub_ps(_mm256_loadu_ps(row + i), shift));
        _mm256_storeu_ps(row + i, e);
        sums = _mm256_add_ps(sums, e);
    }
    float lanes[softmaxLanes];
    _mm256_storeu_ps(lanes, sums);
    return finishExponentiating(row, i, width, peak, lanes);
}

// Packs keys and values of one head once, then takes the queries in blocks: scores, exps, weighted
// sum of the values, and last the gate. `stride` is the distance between rows in q, k, v and o.
// With s = 0 nothing is written.
__attribute__((target("avx2,fma"))) void attendHeadOnPanels(const float* q, const float* k, const float* v, float* o,
                                                            std::int64_t s, std::int64_t dimHead, std::int64_t stride,
                                                            const float* gates, std::int64_t gateStride) {
    const std::int64_t paddedKeys = (s + scorePanel - 1) / scorePanel * scorePanel;
    float* keys = threadScratch(1, static_cast<std::size_t>(paddedKeys * dimHead));
    float* values = threadScratch(2, static_cast<std::size_t>(s * dimHead));
    // Keys transposed in panels of 24 (the last padded with zeros), values in
    // column panels of 16, each panel contiguous.
    packKeys(k, s, stride, dimHead, paddedKeys, keys);
    for (std::int64_t c = 0; c < dimHead; c += valuePanel)
        for (std::int64_t j = 0; j < s; ++j)
            std::memcpy(values + c * s + j * valuePanel, v + j * stride + c, valuePanel * sizeof(float));
    const std::int64_t block = std::min(s, attentionQueryBlock);
    float* scores = threadScratch(0, static_cast<std::size_t>(block * paddedKeys));
    for (std::int64_t first = 0; first < s; first += block) {
        const std::int64_t count = std::min(block, s - first);
        const float* qb = q + first * stride;
        std::int64_t r = 0;
        // Four rows at a time, then single ones: 10 queries run as 4, 4, 1, 1. Rows don't
        // influence each other, so the grouping changes the speed and not the values.
        for (; r + 4 <= count; r += 4)
            scoreRowsOf<4>(qb + r * stride, stride, keys, paddedKeys, dimHead, scores + r * paddedKeys, paddedKeys);
        for (; r < count; ++r)
            scoreRowsOf<1>(qb + r * stride, stride, keys, paddedKeys, dimHead, scores + r * paddedKeys, paddedKeys);
        // The weights stay unnormalised through the value product: dividing
        // each row's output by the sum of its weights, together with the gate,
        // costs a head width of products where dividing the weights cost a
        // sequence length.
        float* factors = gates ? threadScratch(3, static_cast<std::size_t>(count)) : nullptr;
        if (gates)
            for (r = 0; r < count; ++r) {
                float* row = scores + r * paddedKeys;
                // Only the s real scores are exponentiated; the zeros of the padding would
                // otherwise count as keys. With exps 1 and 0.5 and a gate of 0.6 the factor is 0.6
                // / 1.5 = 0.4, which gives the values 0.4 and 0.2, the same as 0.6 times the
                // weights 2/3 and 1/3.
                factors[r] = gates[(first + r) * gateStride] / exponentiateRowInVectors(row, s, rowPeak(row, s));
            }
        float* ob = o + first * stride;
        for (r = 0; r + 6 <= count; r += 6)
            valueRowsOf<6>(scores + r * paddedKeys, paddedKeys, s, values, dimHead, ob + r * stride, stride);
        for (; r < count; ++r)
            valueRowsOf<1>(scores + r * paddedKeys, paddedKeys, s, values, dimHead, ob + r * stride, stride);
        if (gates)
            for (r = 0; r < count; ++r) {
                const float g = factors[r];
                for (std::int64_t d = 0; d < dimHead; ++d) ob[r * stride + d] *= g;
            }
    }
}

}  // namespace

// Attention of one head over s positions, on the packed panels where they fit and through gemm
// elsewhere. The two ways round differently, so results can differ in the last bits between
// processors.
void attendHead(const float* q, const float* k, const float* v, float* o, std::int64_t s, std::int64_t dimHead,
                std::int64_t stride, const float* gates, std::int64_t gateStride) {
    if (attentionKernelsFit(dimHead)) {
        attendHeadOnPanels(q, k, v, o, s, dimHead, stride, gates, gateStride);
        return;
    }
    // Queries go in blocks so that the scores take block * s floats and not s * s. `k` and `v` are
    // read again for each block, so `o` must not overlap them.
    const std::int64_t block = std::min(s, attentionQueryBlock);
    float* scores = threadScratch(0, static_cast<std::size_t>(block * s));
    for (std::int64_t first = 0; first < s; first += block) {
        const std::int64_t count = std::min(block, s - first);
        float* ob = o + first * stride;
        gemmNT(count, s, dimHead, q + first * stride, stride, k, stride, scores, s);
        if (gates) softmaxRows(scores, count, s);
        gemmNN(count, dimHead, s, scores, s, v, stride, ob, stride);
        if (gates)
            for (std::int64_t r = 0; r < count; ++r) {
                // One gate for each query position, gateStride apart; it scales the whole output
                // row of this head.
                const float g = gates[(first + r) * gateStride];
                for (std::int64_t d = 0; d < dimHead; ++d) ob[r * stride + d] *= g;
            }
    }
}

}  // namespace dudarEzeduKernels
}  // namespace tarvello
