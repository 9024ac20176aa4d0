#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <string>
#include <vector>

namespace tarvello {

namespace dudarEzeduKernels {
// Blocks of activation size, kept for the next layer once freed: mapping and
// unmapping hundreds of megabytes per layer cost the caller a third of its
// time in page faults and the workers' address-space flushes.
inline constexpr std::size_t pooledBytes = std::size_t(4) << 20;
void* acquireActivationBlock(std::size_t bytes);
void releaseActivationBlock(void* block) noexcept;
// Returns the kept blocks to the system.
void trimActivationBlocks() noexcept;
}  // namespace dudarEzeduKernels

// Leaves new elements uninitialised: activations are written whole by the
// kernels, and zeroing hundreds of megabytes per layer on one thread cost more
// than a layer's elementwise work.
template <typename T>
struct DudarEzeduUninitialized : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DudarEzeduUninitialized<U>;
    };
    DudarEzeduUninitialized() = default;
    template <typename U>
    DudarEzeduUninitialized(const DudarEzeduUninitialized<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n >= dudarEzeduKernels::pooledBytes / sizeof(T) && n <= std::numeric_limits<std::size_t>::max() / sizeof(T))
            return static_cast<T*>(dudarEzeduKernels::acquireActivationBlock(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n >= dudarEzeduKernels::pooledBytes / sizeof(T) && n <= std::numeric_limits<std::size_t>::max() / sizeof(T))
            dudarEzeduKernels::releaseActivationBlock(p);
        else
            std::allocator<T>::deallocate(p, n);
    }
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using DudarEzeduFloats = std::vector<float, DudarEzeduUninitialized<float>>;

// The network's small array layer: row-major float32 arrays, weights that keep
// their stored element type, and the few kernels the network needs. Products go
// through single-threaded OpenBLAS; the parallel work is split into fixed
// blocks so a result never depends on the core count.

enum class DudarEzeduDType { f32, bf16, f16 };

std::string dtypeName(DudarEzeduDType type);
std::size_t dtypeSize(DudarEzeduDType type);

// Element count of a shape; std::nullopt-like -1 when the product overflows
// or a dimension is negative.
std::int64_t shapeElementCount(const std::vector<std::int64_t>& shape);
std::string shapeText(const std::vector<std::int64_t>& shape);

// An array as stored: float32, or raw 16-bit values widened on use.
struct DudarEzeduStoredArray {
    std::vector<std::int64_t> shape;
    DudarEzeduDType dtype = DudarEzeduDType::f32;
    std::vector<float> f32;
    std::vector<std::uint16_t> half;

    std::size_t count() const { return dtype == DudarEzeduDType::f32 ? f32.size() : half.size(); }
    // The values as float32: the stored ones, or `scratch` filled by widening.
    const float* floats(std::vector<float>& scratch) const;
};

float widenBFloat16(std::uint16_t bits);
float widenFloat16(std::uint16_t bits);

// One parameter of the network: its expected shape and the array it holds.
struct DudarEzeduParameter {
    std::vector<std::int64_t> shape;
    DudarEzeduStoredArray value;

    // Float32 filled with `fill` in the expected shape.
    void reset(std::vector<std::int64_t> expectedShape, float fill);
};

// A float32 array with its shape.
struct DudarEzeduTensor {
    std::vector<std::int64_t> shape;
    std::vector<float> data;

    DudarEzeduTensor() = default;
    DudarEzeduTensor(std::vector<std::int64_t> s, std::vector<float> d) : shape(std::move(s)), data(std::move(d)) {}
    static DudarEzeduTensor zeros(std::vector<std::int64_t> shape);
};

namespace dudarEzeduKernels {

// Runs fn(i) for i in [0, count) on the shared workers; the caller works too.
// Calls from inside a worker run serially, so nesting never deadlocks.
void parallelFor(std::int64_t count, const std::function<void(std::int64_t)>& fn);
// Worker threads of the pool, the caller not counted.
std::int64_t workerCount();

// The fixed row blocks every layer splits its rows into: fn(first, count) for
// each, over the pool; the split never depends on the core count. OpenBLAS
// packs the whole weight for every call: 256 rows repay that better than 128,
// and a block's feed-forward layer (1.5 MB) still stays in the shared cache
// with a block per core.
inline constexpr std::int64_t rowBlock = 256;
// Queries of one attention head per block: the block's scores stay in the
// core's cache between the two products and the softmax.
inline constexpr std::int64_t attentionQueryBlock = 128;
void forEachRowBlock(std::int64_t rows, const std::function<void(std::int64_t, std::int64_t)>& fn);

// y[rows, out] = x[rows, in] . W[out, in]^T (+ bias), split in fixed row blocks.
void linear(const float* x, std::int64_t rows, std::int64_t in, const DudarEzeduParameter& weight,
            const DudarEzeduParameter* bias, float* y);
// C[m, n] = A[m, k] . B (B is [n, k] transposed, or [k, n]), single-threaded.
void gemm(bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
          const float* b, std::int64_t ldb, float* c, std::int64_t ldc);
inline void gemmNT(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                   std::int64_t ldb, float* c, std::int64_t ldc) {
    gemm(true, m, n, k, a, lda, b, ldb, c, ldc);
}
inline void gemmNN(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                   std::int64_t ldb, float* c, std::int64_t ldc) {
    gemm(false, m, n, k, a, lda, b, ldb, c, ldc);
}

// One block of a linear layer on the calling thread, with the weight already
// in float32; x rows are lda apart.
void linearBlock(const float* x, std::int64_t lda, std::int64_t rows, std::int64_t in, const float* weight,
                 std::int64_t out, const float* bias, float* y);

// x / max(|x|, 1e-12) * sqrt(width) * gamma, row by row.
void rmsNorm(const float* x, std::int64_t rows, std::int64_t width, const DudarEzeduParameter& gamma, float* y);
// The same on the calling thread; y may be x.
void rmsNormRows(const float* x, std::int64_t rows, std::int64_t width, const float* gamma, float* y);
void geluExact(float* x, std::int64_t count);
void addInPlace(float* x, const float* y, std::int64_t count);
void scaleInPlace(float* x, float factor, std::int64_t count);
void tanhInPlace(float* x, std::int64_t count);
float sigmoid(float x);
// A scratch array of the calling thread, kept for its next call: fused blocks
// would otherwise map and fault in their intermediates every time.
float* threadScratch(int slot, std::size_t count);
void softmaxRows(float* x, std::int64_t rows, std::int64_t width);

// One head of one sequence of attention: o = softmax(q . k^T) . v for s
// positions of dimHead values, rows of q, k, v and o `stride` apart, each
// output row then times its gate (gates[i * gateStride]). Queries go in blocks
// of attentionQueryBlock; every row's result is the same in any block. Without
// gates only the two products run (what the benches weigh a pass against).
void attendHead(const float* q, const float* k, const float* v, float* o, std::int64_t s, std::int64_t dimHead,
                std::int64_t stride, const float* gates, std::int64_t gateStride);

}  // namespace dudarEzeduKernels

}  // namespace tarvello
