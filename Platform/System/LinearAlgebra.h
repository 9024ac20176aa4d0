#pragma once

namespace tarvello::linearAlgebra {

// The linear algebra library (OpenBLAS), loaded at its first use instead of
// with the program: it starts its threads as it loads, as many as
// OPENBLAS_NUM_THREADS names then (boundLibraryThreads sets one). Throws
// std::runtime_error when the library cannot be loaded.

// c = alpha · a · op(b) + beta · c, in row-major order, single precision:
// a is m × k, op(b) k × n (b transposed when `transposeB`), c m × n.
void multiply(bool transposeB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
              float beta, float* c, int ldc);

// How many threads of its own the library may run one product on.
void setThreadCount(int count);

}  // namespace tarvello::linearAlgebra
