#include "Platform/System/LinearAlgebra.h"

#include <stdexcept>
#include <string>

#include <cblas.h>
#include <dlfcn.h>

namespace tarvello::linearAlgebra {
namespace {

struct LoadedLibrary {
    decltype(&cblas_sgemm) sgemm = nullptr;
    decltype(&openblas_set_num_threads) setThreads = nullptr;
};

const LoadedLibrary& library() {
    static const LoadedLibrary loaded = [] {
        // By the name the program was linked against before; never unloaded.
        void* handle = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            throw std::runtime_error(std::string("the linear algebra library cannot be loaded: ") + (why ? why : "?"));
        }
        LoadedLibrary found;
        found.sgemm = reinterpret_cast<decltype(found.sgemm)>(::dlsym(handle, "cblas_sgemm"));
        found.setThreads = reinterpret_cast<decltype(found.setThreads)>(::dlsym(handle, "openblas_set_num_threads"));
        if (!found.sgemm || !found.setThreads)
            throw std::runtime_error("the linear algebra library lacks cblas_sgemm or openblas_set_num_threads");
        return found;
    }();
    return loaded;
}

}  // namespace

void multiply(bool transposeB, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
              float beta, float* c, int ldc) {
    library().sgemm(CblasRowMajor, CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans, m, n, k, alpha, a, lda, b, ldb,
                    beta, c, ldc);
}

void setThreadCount(int count) { library().setThreads(count); }

}  // namespace tarvello::linearAlgebra
