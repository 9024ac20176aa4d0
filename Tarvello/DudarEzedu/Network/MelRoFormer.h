#pragma once

#include <cstdint>
#include <vector>

#include "Tarvello/DudarEzedu/Network/RoFormerBlocks.h"
#include "Tarvello/DudarEzedu/Network/RoFormerConfiguration.h"

namespace tarvello {

// Splits the stacked spectrogram into mel bands and maps each to `dim`.
struct BandSplit {
    struct BandInput {
        RoFormerRMSNorm norm;
        DudarEzeduLinear project;
    };
    std::vector<BandInput> toFeatures;
    MelFilterbank filterbank;
    std::int64_t dim = 0;

    explicit BandSplit(const RoFormerConfiguration& configuration);
    // X [B, 2F, T, 2] -> H [B, T, nb, dim].
    DudarEzeduFloats features(const DudarEzeduFloats& x, std::int64_t batch, std::int64_t frames) const;
    // M [B, T, 2G] -> [B, 2F, T, 2]: each row the mean of the bands that read it. The
    // matrix of ones is never built: every gathered value adds to its one row.
    DudarEzeduFloats scatterBack(const DudarEzeduFloats& m, std::int64_t batch, std::int64_t frames,
                                   std::int64_t rows) const;
    void registerIn(DudarEzeduParameterTable& table);
};

struct MaskEstimator {
    // Per band the linear layers at positions 0, 2, ..., 2 depth.
    std::vector<std::vector<DudarEzeduLinear>> toFreqs;
    std::vector<std::int64_t> bandDims;
    std::int64_t depth = 0;

    MaskEstimator(const RoFormerConfiguration& configuration, const std::vector<std::int64_t>& bandDims);
    // H [B, T, nb, dim] -> [B, T, 2G].
    DudarEzeduFloats apply(const DudarEzeduFloats& h, std::int64_t batch, std::int64_t frames,
                             std::int64_t dim) const;
    void registerIn(DudarEzeduParameterTable& table, const std::string& prefix);
};

class MelRoFormer {
public:
    explicit MelRoFormer(const RoFormerConfiguration& configuration);

    // x [B, 2, L] -> max(numStems, 1) arrays [B, 2, L], in the estimators' order.
    std::vector<DudarEzeduTensor> forward(const DudarEzeduTensor& x) const;

    const RoFormerConfiguration& config() const { return config_; }
    const BandSplit& bandSplit() const { return bandSplit_; }
    const std::vector<float>& window() const { return window_; }
    // Every loadable parameter under its flat key.
    DudarEzeduParameterTable& parameters() { return parameters_; }
    // Float32 bytes the weights take once widened, and as stored.
    std::int64_t storedParameterBytes() const;

private:
    RoFormerConfiguration config_;
    BandSplit bandSplit_;
    std::vector<std::pair<RoFormerTransformer, RoFormerTransformer>> layers_;
    std::vector<MaskEstimator> maskEstimators_;
    std::vector<float> window_;
    DudarEzeduParameterTable parameters_;
};

}  // namespace tarvello
