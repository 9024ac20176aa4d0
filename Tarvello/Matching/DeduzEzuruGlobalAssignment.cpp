#include "Tarvello/Matching/DeduzEzuruGlobalAssignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Text/LocalizedStandard.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello::DeduzEzuruGlobalAssignment {
namespace {

constexpr double unboundedAssignmentWeight = std::numeric_limits<double>::infinity();
constexpr double lossTieWindow = 1e-9;

bool isUsableEdge(const Edge& edge) { return std::isfinite(edge.weight) && edge.weight > 0; }

// Distinct URLs of one side, in the engine's order (ascending absolute text).
struct SortedAssignmentURLs {
    std::vector<MatchURL> urls;
    std::unordered_map<std::string, std::size_t> index;  // native path → position

    void add(const MatchURL& url) {
        if (index.contains(url.native())) return;
        index.emplace(url.native(), urls.size());
        urls.push_back(url);
    }
    void sort() {
        std::vector<std::pair<std::string, MatchURL>> keyed;
        keyed.reserve(urls.size());
        for (MatchURL& url : urls) keyed.emplace_back(DeduzEzuruEngine::absoluteString(url), std::move(url));
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        urls.clear();
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            index[keyed[i].second.native()] = i;
            urls.push_back(std::move(keyed[i].second));
        }
    }
    std::optional<std::size_t> find(const MatchURL& url) const {
        const auto at = index.find(url.native());
        return at == index.end() ? std::nullopt : std::optional(at->second);
    }
};

// Row and column potentials of the shortest-augmenting-path Hungarian method;
// costs are the negated weights. The last column stands for staying without a
// picture: it has room for every row, so a search that reaches it ends there.
// (One such column per row would give the same optimum, but equal weights
// would walk every search through all the rows already left without one.)
// Returns each row's column, or none when a step finds no finite way on.
std::optional<std::vector<std::size_t>> hungarian(const std::vector<double>& weights, std::size_t n, std::size_t columns) {
    const std::size_t N = columns, unassigned = N;  // 1-based index of the last column
    std::vector<double> u(n + 1, 0), v(N + 1, 0), minv(N + 1);
    std::vector<std::size_t> p(N + 1, 0), way(N + 1, 0), assigned(n, N - 1);
    std::vector<char> used(N + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), unboundedAssignmentWeight);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            const double* row = &weights[(i0 - 1) * N];
            double delta = unboundedAssignmentWeight;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= N; ++j) {
                if (used[j]) continue;
                const double cur = -row[j - 1] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            if (!std::isfinite(delta)) return std::nullopt;
            for (std::size_t j = 0; j <= N; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (j0 != unassigned && p[j0] != 0);
        if (j0 == unassigned) {
            // The row before it on the path leaves its picture (or arrives) without one.
            const std::size_t j1 = way[j0];
            assigned[p[j1] - 1] = N - 1;
            j0 = j1;
        }
        while (j0 != 0) {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            assigned[p[j0] - 1] = j0 - 1;
            j0 = j1;
        }
    }
    return assigned;
}

}  // namespace

namespace {

// The work of solveComponent over edges that stay where they are.
Solution solveEdges(const std::vector<const Edge*>& edges, const std::optional<MatchPair>& forcedPair, double epsilon) {
    SortedAssignmentURLs audios, videos;
    for (const Edge* edge : edges) {
        if (!isUsableEdge(*edge)) continue;
        audios.add(edge->audio);
        videos.add(edge->video);
    }
    if (audios.urls.empty()) return {};
    audios.sort();
    videos.sort();
    const std::size_t n = audios.urls.size(), m = videos.urls.size(), N = m + 1;

    // Picture columns start impossible; every audio may stay unassigned (column
    // m) at no gain.
    std::vector<double> weights(n * N, 0);
    for (std::size_t i = 0; i < n; ++i) std::fill_n(&weights[i * N], m, -unboundedAssignmentWeight);
    const auto cell = [&](std::size_t i, std::size_t j) -> double& { return weights[i * N + j]; };
    for (const Edge* edge : edges) {
        if (!isUsableEdge(*edge)) continue;
        double& w = cell(*audios.find(edge->audio), *videos.find(edge->video));
        w = std::max(w, edge->weight);
    }

    if (forcedPair) {
        const auto row = audios.find(forcedPair->audioURL);
        const auto column = videos.find(forcedPair->videoURL);
        if (!row || !column || cell(*row, *column) == -unboundedAssignmentWeight) return {};
        for (std::size_t j = 0; j < N; ++j)
            if (j != *column) cell(*row, j) = -unboundedAssignmentWeight;
        for (std::size_t i = 0; i < n; ++i)
            if (i != *row) cell(i, *column) = -unboundedAssignmentWeight;
    }

    const auto assignment = hungarian(weights, n, N);
    if (!assignment) return {};
    const std::vector<std::size_t>& own = *assignment;

    // Exchange graph: the rows and the pool of free columns. An edge a → b costs
    // what row a loses by taking b's column, so that b must move on; a column
    // given up returns to the pool at no cost. Rows left without a picture hold
    // the last column, worth 0 to every other row and always free as well, so a
    // path through such a row never beats the same path through the pool. The shortest paths are therefore found among
    // the rows holding pictures and the pool alone, with the pool's edges
    // leading on through the rows without a picture.
    std::vector<std::ptrdiff_t> owner(N, -1);
    for (std::size_t i = 0; i < n; ++i)
        if (own[i] < m) owner[own[i]] = static_cast<std::ptrdiff_t>(i);  // the last column stays free
    std::vector<double> S(n);
    for (std::size_t i = 0; i < n; ++i) S[i] = cell(i, own[i]);
    std::vector<std::size_t> holders, freeColumns;
    std::vector<std::size_t> node(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (own[i] < m) {
            node[i] = holders.size();
            holders.push_back(i);
        }
    for (std::size_t c = 0; c < N; ++c)
        if (owner[c] < 0) freeColumns.push_back(c);
    const std::size_t pool = holders.size(), nodes = pool + 1;
    for (std::size_t i = 0; i < n; ++i)
        if (own[i] >= m) node[i] = pool;
    std::vector<double> dist(nodes * nodes, unboundedAssignmentWeight);
    const auto d = [&](std::size_t a, std::size_t b) -> double& { return dist[a * nodes + b]; };
    for (std::size_t a = 0; a < pool; ++a) {
        const std::size_t i = holders[a];
        for (std::size_t b = 0; b < pool; ++b) {
            const double w = cell(i, own[holders[b]]);
            if (b != a && w != -unboundedAssignmentWeight) d(a, b) = S[i] - w;
        }
        for (std::size_t c : freeColumns)
            if (const double w = cell(i, c); w != -unboundedAssignmentWeight) d(a, pool) = std::min(d(a, pool), S[i] - w);
    }
    for (std::size_t b = 0; b < pool; ++b) {
        double best = 0;  // the pool straight to the row
        for (std::size_t u = 0; u < n; ++u) {
            const double w = cell(u, own[holders[b]]);
            if (own[u] >= m && w != -unboundedAssignmentWeight) best = std::min(best, S[u] - w);
        }
        d(pool, b) = best;
    }
    for (std::size_t a = 0; a < nodes; ++a) d(a, a) = 0;
    for (std::size_t k = 0; k < nodes; ++k) {
        for (std::size_t a = 0; a < nodes; ++a) {
            const double ak = d(a, k);
            if (!std::isfinite(ak)) continue;
            double* from = &dist[a * nodes];
            const double* via = &dist[k * nodes];
            for (std::size_t b = 0; b < nodes; ++b)
                if (ak + via[b] < from[b]) from[b] = ak + via[b];
        }
    }

    Solution solution;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = own[i];
        const double w = S[i];
        solution.totalWeight += w;
        if (a < m) {
            MatchPair pair{audios.urls[i], videos.urls[a]};
            const std::size_t self = node[i];
            double margin = unboundedAssignmentWeight;
            for (std::size_t r = 0; r < nodes; ++r)
                if (r != self) margin = std::min(margin, d(self, r) + d(r, self));
            solution.margins[pair] = std::max(margin, 0.0);
            solution.pairs.push_back(std::move(pair));
        }
        std::vector<std::pair<double, std::size_t>> losses;
        for (std::size_t c = 0; c < m; ++c) {
            const double wc = cell(i, c);
            if (wc == -unboundedAssignmentWeight) continue;
            double loss = 0;
            if (c != a) {
                const std::size_t holder = owner[c] >= 0 ? node[static_cast<std::size_t>(owner[c])] : pool;
                loss = w - wc + d(holder, node[i]);
            }
            if (loss < epsilon - lossTieWindow) losses.emplace_back(std::max(loss, 0.0), c);
        }
        // Losses within the window count as equal; the picture order decides them.
        std::stable_sort(losses.begin(), losses.end(), [](const auto& x, const auto& y) {
            if (std::fabs(x.first - y.first) <= lossTieWindow) return x.second < y.second;
            return x.first < y.first;
        });
        std::vector<MatchURL>& list = solution.alternatives[audios.urls[i]];
        for (const auto& [loss, c] : losses) list.push_back(videos.urls[c]);
    }
    return solution;
}

}  // namespace

Solution solveComponent(const std::vector<Edge>& edges, const std::optional<MatchPair>& forcedPair, double epsilon) {
    std::vector<const Edge*> all;
    all.reserve(edges.size());
    for (const Edge& edge : edges) all.push_back(&edge);
    return solveEdges(all, forcedPair, epsilon);
}

Solution solve(const std::vector<Edge>& edges, const std::optional<MatchPair>& forcedPair, double epsilon) {
    std::vector<const Edge*> usable;
    usable.reserve(edges.size());
    for (const Edge& edge : edges)
        if (isUsableEdge(edge)) usable.push_back(&edge);
    if (forcedPair && std::none_of(usable.begin(), usable.end(), [&](const Edge* e) {
            return e->audio == forcedPair->audioURL && e->video == forcedPair->videoURL;
        }))
        return {};

    SortedAssignmentURLs audios;
    std::unordered_map<std::string, std::vector<const Edge*>> byAudio, byVideo;
    for (const Edge* edge : usable) {
        audios.add(edge->audio);
        byAudio[edge->audio.native()].push_back(edge);
        byVideo[edge->video.native()].push_back(edge);
    }
    audios.sort();

    Solution result;
    std::unordered_set<std::string> visited;
    for (const MatchURL& start : audios.urls) {
        if (!visited.insert(start.native()).second) continue;
        std::vector<const Edge*> component;
        std::unordered_set<std::string> seenVideos;
        std::vector<const MatchURL*> stack{&start};
        while (!stack.empty()) {
            const MatchURL* audio = stack.back();
            stack.pop_back();
            for (const Edge* edge : byAudio[audio->native()]) {
                component.push_back(edge);
                if (!seenVideos.insert(edge->video.native()).second) continue;
                for (const Edge* other : byVideo[edge->video.native()])
                    if (visited.insert(other->audio.native()).second) stack.push_back(&other->audio);
            }
        }
        const bool holdsForced = forcedPair && std::any_of(component.begin(), component.end(), [&](const Edge* e) {
                                     return e->audio == forcedPair->audioURL;
                                 });
        Solution part = solveEdges(component, holdsForced ? forcedPair : std::nullopt, epsilon);
        result.pairs.insert(result.pairs.end(), part.pairs.begin(), part.pairs.end());
        result.margins.merge(part.margins);
        result.alternatives.merge(part.alternatives);
        result.totalWeight += part.totalWeight;
    }
    std::vector<std::pair<std::string, MatchPair>> keyed;
    keyed.reserve(result.pairs.size());
    for (MatchPair& pair : result.pairs) keyed.emplace_back(DeduzEzuruEngine::absoluteString(pair.audioURL), std::move(pair));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    result.pairs.clear();
    for (auto& entry : keyed) result.pairs.push_back(std::move(entry.second));
    return result;
}

}  // namespace tarvello::DeduzEzuruGlobalAssignment

namespace tarvello::DeduzEzuruEngine {

std::vector<MatchPair> pairsInPictureOrder(std::vector<MatchPair> pairs, const std::vector<MatchURL>& pictures) {
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < pictures.size(); ++i) position.emplace(pictures[i].lexically_normal().native(), i);
    struct Keyed {
        std::size_t position;
        std::string audioName, audioText, videoText;
        MatchPair pair;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(pairs.size());
    for (MatchPair& pair : pairs) {
        const MatchURL audio = pair.audioURL.lexically_normal(), video = pair.videoURL.lexically_normal();
        const auto at = position.find(video.native());
        keyed.push_back({at == position.end() ? std::numeric_limits<std::size_t>::max() : at->second,
                         audio.filename().native(), absoluteString(audio), absoluteString(video), std::move(pair)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.position != b.position) return a.position < b.position;
        if (const int c = unicode::localizedStandardCompare(a.audioName, b.audioName); c != 0) return c < 0;
        if (a.audioText != b.audioText) return a.audioText < b.audioText;
        return a.videoText < b.videoText;
    });
    pairs.clear();
    for (Keyed& entry : keyed) pairs.push_back(std::move(entry.pair));
    return pairs;
}

}  // namespace tarvello::DeduzEzuruEngine
