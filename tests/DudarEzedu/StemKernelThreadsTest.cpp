// The stem network multiplies on workers of its own: the linear algebra runs
// each product on the worker that asks, whatever thread count a user chose for
// the library, else every worker's product would start the library's threads
// on top of ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dlfcn.h>

#include "Tarvello/DudarEzedu/Network/DudarEzeduTensor.h"
#include "support/TestRoles.h"

// Reports the thread count the linear algebra runs its products on after the
// network's first product.
TARVELLO_TEST_ROLE(StemProductUnderTheUsersThreadCount) {
    const int n = 128;
    std::vector<float> a(std::size_t(n) * n, 1.0f), b(std::size_t(n) * n, 2.0f), c(std::size_t(n) * n, 0.0f);
    tarvello::dudarEzeduKernels::gemm(false, n, n, n, a.data(), n, b.data(), n, c.data(), n);
    if (c[0] != 2.0f * n) tarvello::testing::report("wrong product");
    void* library = ::dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
    using ThreadCount = int (*)();
    const auto threads = library ? reinterpret_cast<ThreadCount>(::dlsym(library, "openblas_get_num_threads")) : nullptr;
    tarvello::testing::report(threads ? std::to_string(threads()) : "not loaded");
    return 0;
}

namespace tarvello {
namespace {

TEST(StemKernelThreads, TheLinearAlgebraRunsEachProductOnTheWorkerThatAsks) {
    testing::RoleProcess role("StemProductUnderTheUsersThreadCount", {{"OPENBLAS_NUM_THREADS", "4"}});
    EXPECT_EQ(role.readReport(), "1");
    EXPECT_EQ(role.finish(), 0);
}

}  // namespace
}  // namespace tarvello
