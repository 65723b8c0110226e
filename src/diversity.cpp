#include "diversity.h"
#include "run_tasks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace phylopart {
using namespace indices;
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Four-lane vector instructions for the pair loop, chosen at run time.
#if defined(__GNUC__) && defined(__x86_64__)
#define PHYLOPART_WIDE 1
#else
#define PHYLOPART_WIDE 0
#endif

// The plots as lists of their species, in increasing species order. The
// species are numbered in the order of their rows in the distances, so that
// a pass over them reads the distances forward, and every sum runs in that
// order whatever the table's column order.
struct SparsePlots {
    std::vector<int> row;            // per species: its row of the distances
    std::vector<std::size_t> begin;  // n_plots + 1 offsets
    std::vector<std::size_t> species;
    std::vector<double> share;   // relative abundance p
    std::vector<double> others;  // 1 - p, as the other species' values over the total
    std::vector<double> total;
    // Within a plot, without replacement: N / (N - 1); with replacement 1.
    std::vector<double> draw_factor;

    std::size_t richness(std::size_t plot) const { return begin[plot + 1] - begin[plot]; }
};

SparsePlots sparse_plots(const DiversityInput& in) {
    const std::size_t np = in.n_plots, ns = in.n_species;
    SparsePlots plots;
    // Table column of each species, by row (stable: species sharing a row
    // keep their table order).
    std::vector<std::size_t> table_column(ns);
    for (std::size_t s = 0; s < ns; ++s) table_column[s] = s;
    const auto by_row = [&in](std::size_t a, std::size_t b) { return in.index[a] < in.index[b]; };
    if (!std::is_sorted(table_column.begin(), table_column.end(), by_row)) {
        std::stable_sort(table_column.begin(), table_column.end(), by_row);
    }
    plots.row.resize(ns);
    for (std::size_t s = 0; s < ns; ++s) plots.row[s] = in.index[table_column[s]];
    // Calls visit(plot, value) for the values other than 0 of table column
    // c, in plot order.
    const auto each_value = [&in, np](std::size_t c, auto visit) {
        if (in.column_begin) {
            for (std::size_t k = in.column_begin[c]; k < in.column_begin[c + 1]; ++k) {
                if (in.value[k] != 0.0) visit(static_cast<std::size_t>(in.value_plot[k]), in.value[k]);
            }
            return;
        }
        const double* column = in.comm + c * np;
        for (std::size_t p = 0; p < np; ++p) {
            if (column[p] != 0.0) visit(p, column[p]);
        }
    };
    plots.begin.assign(np + 1, 0);
    for (std::size_t s = 0; s < ns; ++s) each_value(s, [&plots](std::size_t p, double) { ++plots.begin[p + 1]; });
    for (std::size_t p = 0; p < np; ++p) plots.begin[p + 1] += plots.begin[p];
    const std::size_t n_present = plots.begin[np];
    plots.species.resize(n_present);
    plots.share.resize(n_present);
    plots.others.resize(n_present);
    plots.total.assign(np, 0.0);
    plots.draw_factor.assign(np, 1.0);

    std::vector<std::size_t> next(plots.begin.begin(), plots.begin.end() - 1);
    std::vector<double>& value = plots.share;  // raw values first
    for (std::size_t s = 0; s < ns; ++s) {
        each_value(table_column[s], [&](std::size_t p, double x) {
            plots.species[next[p]] = s;
            value[next[p]] = in.weights == Weights::presence ? 1.0 : x;
            ++next[p];
        });
    }
    for (std::size_t p = 0; p < np; ++p) {
        const std::size_t first = plots.begin[p], last = plots.begin[p + 1];
        // The sum of the values before each species, then of those after it:
        // both of non-negative values, so the rest is accurate however much
        // one species dominates.
        CompensatedSum before;
        for (std::size_t k = first; k < last; ++k) {
            plots.others[k] = before.value();
            before.add(value[k]);
        }
        const double total = before.value();
        CompensatedSum after;
        for (std::size_t k = last; k-- > first;) {
            plots.others[k] = (plots.others[k] + after.value()) / total;
            after.add(value[k]);
        }
        for (std::size_t k = first; k < last; ++k) value[k] /= total;
        plots.total[p] = total;
        if (in.weights == Weights::counts) plots.draw_factor[p] = total / (total - 1.0);
    }
    return plots;
}

int distance_exponent(const DiversityInput& in) {
    double largest = in.max_distance;
    if (!(largest >= 0.0)) {
        largest = 0.0;
        for (std::size_t c = 0; c < in.n_species; ++c) {
            const double* column = in.dist + static_cast<std::size_t>(in.index[c]) * in.n_dist;
            for (std::size_t r = 0; r < in.n_species; ++r) {
                if (r != c) largest = std::max(largest, column[in.index[r]]);
            }
        }
    }
    return scale_exponent(largest);
}

// Two doubles side by side: the pair loops add two sums with one operation.
typedef double Twin __attribute__((vector_size(16)));

// What a plot's pairs with later plots read of it, per species of the table,
// as two twins that both take the weight {p, 1} of a species of the other
// plot: {mean, sum} and {others, present}.
struct SpeciesTerms {
    Twin distances;  // sums over the plot's other species of p * distance and of distance
    Twin identity;   // 1 - p for the plot's species, else 1; 1 for the plot's species, else 0
};

// Path lengths on a tree, for one set of two weights on its tips at a time:
// for every node v, the sums over the tips i of w_i d(i, v). The postorder
// pass gathers, below each node, its weight and the weighted paths up to it;
// the preorder pass gives each child what lies outside its clade: its
// parent's share from above plus its siblings' clades, summed from the
// siblings themselves (prefix and suffix sums) and never as a total less
// the child's own. Every term is non-negative and no difference is taken,
// so neither a dominant species nor a long stem cancels digits.
class TreePaths {
public:
    struct Scratch {
        std::vector<Twin> weight;  // set at the tips before a pass; cleared by it
        std::vector<Twin> below;   // weighted paths from the tips below up to the node
        std::vector<Twin> outside;  // weight of the tips outside the node's clade
        std::vector<Twin> above;   // weighted paths from the tips outside: the result at tips
        std::vector<Twin> suffix_path, suffix_weight;
        // For run_on_paths(): the nodes on the paths from the weighted
        // tips to the root, and a mark of each.
        std::vector<std::size_t> tips, on_paths;
        std::vector<unsigned char> marked;
    };

    // Nodes are renumbered in postorder, the child of edge e as e and the
    // root last, so that the passes read and write their sums in order.
    TreePaths(const DiversityInput& in, double scale) : n_nodes_(in.n_nodes) {
        const std::size_t ne = in.n_edges;
        std::vector<std::size_t> renumbered(n_nodes_, ne);
        for (std::size_t e = 0; e < ne; ++e) renumbered[in.edge_child[e]] = e;
        node_of_tip_.resize(in.n_dist);
        for (std::size_t t = 0; t < in.n_dist; ++t) node_of_tip_[t] = renumbered[t];
        parent_.resize(ne);
        length_.resize(ne);
        for (std::size_t e = 0; e < ne; ++e) {
            parent_[e] = renumbered[in.edge_parent[e]];
            length_[e] = in.edge_length[e] * scale;
        }
        // The child edges of each node, in edge order.
        first_child_.assign(n_nodes_ + 1, 0);
        for (std::size_t e = 0; e < ne; ++e) ++first_child_[parent_[e] + 1];
        for (std::size_t v = 0; v < n_nodes_; ++v) first_child_[v + 1] += first_child_[v];
        child_edges_.resize(ne);
        std::vector<std::size_t> next(first_child_.begin(), first_child_.end() - 1);
        for (std::size_t e = 0; e < ne; ++e) child_edges_[next[parent_[e]]++] = e;
        root_ = ne;
        for (std::size_t v = 0; v < n_nodes_; ++v) max_degree_ = std::max(max_degree_, degree(v));
    }

    // For every node, the highest node joined to it by edges of length 0:
    // two tips are at distance 0 exactly when theirs is the same.
    std::vector<std::size_t> zero_length_tops() const {
        std::vector<std::size_t> top(n_nodes_);
        top[root_] = root_;
        for (std::size_t e = length_.size(); e-- > 0;) top[e] = length_[e] == 0.0 ? top[parent_[e]] : e;
        return top;
    }

    // The node of tip t (of the input's numbering) in the passes' sums.
    std::size_t node(std::size_t t) const { return node_of_tip_[t]; }

    Scratch scratch() const {
        Scratch s;
        s.weight.assign(n_nodes_, Twin{0.0, 0.0});
        s.below.assign(n_nodes_, Twin{0.0, 0.0});
        s.outside.assign(n_nodes_, Twin{0.0, 0.0});
        s.above.assign(n_nodes_, Twin{0.0, 0.0});
        s.suffix_path.assign(max_degree_ + 1, Twin{0.0, 0.0});
        s.suffix_weight.assign(max_degree_ + 1, Twin{0.0, 0.0});
        s.marked.assign(n_nodes_, 0);
        return s;
    }

    // The longest path between two tips, unscaled lengths.
    static double diameter(const DiversityInput& in) {
        std::vector<double> height(in.n_nodes, 0.0), widest(in.n_nodes, 0.0);
        double largest = 0.0;
        for (std::size_t e = 0; e < in.n_edges; ++e) {
            const std::size_t p = in.edge_parent[e], c = in.edge_child[e];
            const double reach = height[c] + in.edge_length[e];
            largest = std::max(largest, height[p] + reach);
            widest[p] = std::max(widest[p], reach);
            height[p] = widest[p];
        }
        return largest;
    }

    // With s.weight set at the tips: s.above[t] is then, for every tip t,
    // the sums over the other tips i of w_i d(i, t) (its own is at 0).
    // Returns the work done.
    std::size_t run(Scratch& s) const {
        const std::size_t ne = length_.size();
        Twin* weight = s.weight.data();
        Twin* below = s.below.data();
        for (std::size_t v = 0; v < n_nodes_; ++v) below[v] = Twin{0.0, 0.0};
        for (std::size_t e = 0; e < ne; ++e) {
            const std::size_t p = parent_[e];
            weight[p] += weight[e];
            below[p] += below[e] + weight[e] * length_[e];
        }
        s.above[root_] = s.outside[root_] = Twin{0.0, 0.0};
        spread<false>(root_, s);
        for (std::size_t e = ne; e-- > 0;) spread<false>(e, s);
        for (std::size_t v = 0; v < n_nodes_; ++v) weight[v] = Twin{0.0, 0.0};
        return 4 * n_nodes_;
    }

    // run() for the tips s.tips alone (weighted at s.weight), with s.above
    // then set on the paths from them to the root. A
    // node off those paths has no weight below it and adds exactly 0 to
    // every sum of run(), so leaving it out changes no bit; on a plot of k
    // species the work is the k paths' union, not the whole tree.
    std::size_t run_on_paths(Scratch& s) const {
        std::vector<std::size_t>& on = s.on_paths;
        on.clear();
        for (const std::size_t tip : s.tips) {
            for (std::size_t v = tip; !s.marked[v]; v = parent_[v]) {
                s.marked[v] = 1;
                on.push_back(v);
                if (v == root_) break;
            }
        }
        std::sort(on.begin(), on.end());  // postorder: children before parents
        Twin* weight = s.weight.data();
        Twin* below = s.below.data();
        for (const std::size_t v : on) below[v] = Twin{0.0, 0.0};
        for (const std::size_t v : on) {
            if (v == root_) continue;
            const std::size_t p = parent_[v];
            weight[p] += weight[v];
            below[p] += below[v] + weight[v] * length_[v];
        }
        s.above[root_] = s.outside[root_] = Twin{0.0, 0.0};
        for (std::size_t k = on.size(); k-- > 0;) spread<true>(on[k], s);
        for (const std::size_t v : on) {
            weight[v] = Twin{0.0, 0.0};
            s.marked[v] = 0;
        }
        return 4 * on.size() + 1;
    }

private:
    std::size_t degree(std::size_t v) const { return first_child_[v + 1] - first_child_[v]; }

    // Node v's children get what lies outside their clades. On the marked
    // paths alone (OnPaths), the unmarked children are left out: they would
    // add exactly 0.
    template <bool OnPaths>
    void spread(std::size_t v, Scratch& s) const {
        const std::size_t first = first_child_[v], k = degree(v);
        if (k == 0) return;
        const Twin* weight = s.weight.data();
        const Twin* below = s.below.data();
        Twin* suffix_path = s.suffix_path.data();
        Twin* suffix_weight = s.suffix_weight.data();
        suffix_path[k] = suffix_weight[k] = Twin{0.0, 0.0};
        for (std::size_t m = k; m-- > 0;) {
            const std::size_t c = child_edges_[first + m];
            if (OnPaths && !s.marked[c]) {
                suffix_path[m] = suffix_path[m + 1];
                suffix_weight[m] = suffix_weight[m + 1];
                continue;
            }
            suffix_path[m] = suffix_path[m + 1] + (below[c] + weight[c] * length_[c]);
            suffix_weight[m] = suffix_weight[m + 1] + weight[c];
        }
        Twin prefix_path = {0.0, 0.0}, prefix_weight = {0.0, 0.0};
        const Twin from_above = s.above[v], outside = s.outside[v];
        for (std::size_t m = 0; m < k; ++m) {
            const std::size_t c = child_edges_[first + m];
            if (OnPaths && !s.marked[c]) continue;
            const Twin out_weight = outside + (prefix_weight + suffix_weight[m + 1]);
            s.outside[c] = out_weight;
            s.above[c] = from_above + (prefix_path + suffix_path[m + 1]) + out_weight * length_[c];
            prefix_path += below[c] + weight[c] * length_[c];
            prefix_weight += weight[c];
        }
    }

    std::size_t n_nodes_;
    std::vector<std::size_t> parent_, node_of_tip_;
    std::vector<double> length_;
    std::vector<std::size_t> first_child_, child_edges_;
    std::size_t root_ = 0;
    std::size_t max_degree_ = 0;
};

struct PlotTerms {
    double D, M, B, P;  // M, B and P of scaled distances
};

// One plot's pairs with the later plots: plain sums, of as many terms as
// there are plots; the plots' sums are then added up compensated.
struct PairSums {
    double within[n_indices] = {0, 0, 0, 0};
    double between[n_indices] = {0, 0, 0, 0};
    std::int64_t defined[n_indices] = {0, 0, 0, 0};
};

// A plot's sums of the indices of its pairs, toward its mean index against
// the other plots.
struct PlotSums {
    CompensatedSum sum[n_indices];
    std::int64_t defined[n_indices] = {0, 0, 0, 0};
};

// What the pairs of one group of plots add to a later plot: at most
// `group` indices of each kind, summed in plot order.
struct PlotShare {
    double sum[n_indices] = {0, 0, 0, 0};
    std::int32_t defined[n_indices] = {0, 0, 0, 0};
};

class Partition {
public:
    Partition(const DiversityInput& in, DiversityOutput& out)
        : in_(in), out_(out), plots_(sparse_plots(in)), thresholded_(!std::isnan(in.threshold)) {
        const int exponent = thresholded_ ? 0 : in.edge_parent ? tree_exponent(in) : distance_exponent(in);
        scale_ = std::ldexp(1.0, -exponent);
        unscale_ = std::ldexp(1.0, exponent);
        if (in.edge_parent) tree_.reset(new TreePaths(in, scale_));
#if PHYLOPART_WIDE
        wide_ = in.wide_lanes && __builtin_cpu_supports("avx");
#endif
        folded_ = !thresholded_ && scale_ >= 1.0;
        rows_in_order_ = true;
        for (std::size_t j = 0; j < plots_.row.size(); ++j) rows_in_order_ = rows_in_order_ && plots_.row[j] == static_cast<int>(j);
        for (int k = 0; k < n_indices; ++k) plot_means_ = plot_means_ || out.plot_means[k];
    }

    bool run() {
        const std::size_t np = in_.n_plots;
        const std::vector<std::size_t> bounds = row_blocks(np, in_.n_species, in_.block_pairs);
        const std::size_t k1 = std::min(in_.last_block, bounds.size() - 1);
        const std::size_t k0 = std::min(in_.first_block, k1);
        // Blocks run apart need the within terms of their plots and the
        // later ones only.
        const std::size_t first_within = out_.blocks ? bounds[k0] : 0;
        // Each pass takes the threads its work gains from: small tables, a
        // replicate of a test on a few dozen plots, run on the calling thread
        // alone.
        std::size_t within_work = 0, pair_work = 0;
        for (std::size_t x = first_within; x < np; ++x) {
            const std::size_t n = plots_.richness(x);
            within_work += n * n;
        }
        for (std::size_t x = bounds[k0]; x < bounds[k1]; ++x) pair_work += plots_.richness(x) * (in_.n_species + x);
        plot_terms_.assign(np, PlotTerms{not_a_number, not_a_number, not_a_number, not_a_number});
        const int within_threads = threads_for(within_work, in_.threads, in_.thread_work);
        make_tree_scratch(within_threads);
        if (!run_tasks(np - first_within, within_threads, in_.interrupt,
                       [this, first_within](std::size_t t, std::size_t thread) {
                           const std::size_t x = first_within + t;
                           return tree_ ? tree_within(x, thread) : within(x);
                       })) {
            return false;
        }
        write_within();

        const int threads = threads_for(pair_work, in_.threads, in_.thread_work);
        make_tree_scratch(threads);
        sums_.assign(np, PairSums());
        if (plot_means_) {
            for (std::vector<PlotSums>& sums : plot_sums_) sums.assign(np, PlotSums());
            wave_ = static_cast<std::size_t>(threads);
            spans_ = threads > 1 ? 2 * static_cast<std::size_t>(threads) : 1;
            slots_.resize(2 * wave_);
            for (GroupShares& slot : slots_) slot.later.assign(np, PlotShare());
        }
        std::vector<std::vector<SpeciesTerms>> scratch(
            threads, std::vector<SpeciesTerms>(block * in_.n_species,
                                               SpeciesTerms{Twin{0.0, 0.0}, Twin{1.0, 0.0}}));
        // The row blocks' sums, in block order.
        BlockMerge merge(np, plot_means_);
        const auto finish_block = [&](std::size_t k) {
            BlockSums sums = block_sums(bounds[k], bounds[k + 1], plot_sums_[k % 2]);
            if (out_.blocks) {
                out_.blocks->push_back(std::move(sums));
            } else {
                merge.add(sums);
            }
        };
        // The blocks' pairs run one after the other on the same threads, a
        // block's last pairs beside the next block's first.
        if (plot_means_) {
            if (!pairs_in_waves(bounds, k0, k1, threads, scratch, finish_block)) return false;
        } else {
            std::vector<std::pair<std::size_t, std::size_t>> runs;  // a block of plots, its row block's end
            for (std::size_t k = k0; k < k1; ++k) {
                for (std::size_t a = bounds[k]; a < bounds[k + 1]; a += block) runs.emplace_back(a, bounds[k + 1]);
            }
            if (!run_tasks(runs.size(), threads, in_.interrupt, [this, &scratch, &runs](std::size_t t, std::size_t thread) {
                    return pairs_of_block(runs[t].first, runs[t].second, scratch[thread].data(), thread);
                })) {
                return false;
            }
            for (std::size_t k = k0; k < k1; ++k) finish_block(k);
        }
        if (!out_.blocks) merge.finish(out_);
        return true;
    }

    // The global Ist and Pst over the pairs of plots with within terms (not
    // empty, and under counts of two individuals or more: the pairs that
    // the pass over the pairs sums over) without that pass. With T_i the
    // sum over the plots of species i's share, the sums of the between
    // terms over the pairs are
    //   sum D_ab = (sum_i T_i U_i - sum_a D'_a) / 2,  U_i = sum_a (1 - p_ai),
    //   sum M_ab = (sum_i T_i sum_j!=i T_j d_ij - sum_a M'_a) / 2,
    // D' and M' the within terms drawn with replacement, and those of the
    // within terms are (m - 1) / 2 times the sums of D and M over the m
    // plots. Every sum is of non-negative terms, compensated, and the two
    // differences are taken on the unrounded sums; the pairs outweigh the
    // plots (for distances of negative type, ultrametric or Euclidean, the
    // first sum is at least m times the second), so they lose no digits.
    // The 0 / 0 pairs add 0 to every sum; they are taken out of the counts
    // alone (zero_pairs()), which are then the pass's.
    bool run_ist_pst() {
        const std::size_t np = in_.n_plots, ns = in_.n_species;
        // The plots' within terms, then each species' sum over the others:
        // threads only where that work pays for them.
        std::size_t work = tree_ ? 4 * in_.n_nodes : ns * ns;
        for (std::size_t x = 0; x < np; ++x) work += tree_ ? 4 * in_.n_nodes : plots_.richness(x) * plots_.richness(x);
        const int threads = threads_for(work, in_.threads, in_.thread_work);
        plot_terms_.resize(np);
        make_tree_scratch(threads);
        if (!run_tasks(np, threads, in_.interrupt, [this](std::size_t x, std::size_t thread) {
                return tree_ ? tree_within(x, thread) : within(x);
            })) {
            return false;
        }
        write_within();
        std::vector<CompensatedSum> shares(ns), others(ns);
        std::vector<std::size_t> holding(ns, 0);
        CompensatedSum within_D, within_M, own_D, own_M;
        std::size_t m = 0;
        std::vector<std::size_t> flat;  // the plots counted whose M is 0
        for (std::size_t x = 0; x < np; ++x) {
            const PlotTerms& t = plot_terms_[x];
            if (plots_.richness(x) == 0 || !std::isfinite(t.D) || !std::isfinite(t.M)) continue;
            ++m;
            if (t.M == 0.0) flat.push_back(x);
            for (std::size_t k = plots_.begin[x]; k < plots_.begin[x + 1]; ++k) {
                const std::size_t s = plots_.species[k];
                shares[s].add(plots_.share[k]);
                others[s].add(plots_.others[k]);
                ++holding[s];
            }
            within_D.add(t.D);
            within_M.add(t.M);
            own_D.add(t.D / plots_.draw_factor[x]);
            own_M.add(t.M / plots_.draw_factor[x]);
        }
        std::vector<double> total(ns);
        for (std::size_t s = 0; s < ns; ++s) total[s] = shares[s].value();
        // Each species' sum over the others, in rows split over the threads
        // and added up in species order.
        std::vector<double> rows(ns, 0.0);
        if (tree_) {
            // One pass over the tree weighs every species by its total.
            TreePaths::Scratch& paths = tree_scratch_[0];
            for (std::size_t i = 0; i < ns; ++i) paths.weight[tree_->node(plots_.row[i])] += Twin{total[i], 0.0};
            tree_->run(paths);
            for (std::size_t i = 0; i < ns; ++i) rows[i] = total[i] * paths.above[tree_->node(plots_.row[i])][0];
        } else if (!run_tasks(ns, threads, in_.interrupt, [this, &total, &rows, ns](std::size_t i, std::size_t) {
                if (total[i] == 0.0) return std::size_t{1};
                const double* col = column(i);
                CompensatedSum row;
                for (std::size_t j = 0; j < ns; ++j) {
                    if (j != i && total[j] != 0.0) row.add(total[j] * scaled(col, j));
                }
                rows[i] = total[i] * row.value();
                return ns;
            })) {
            return false;
        }
        CompensatedSum all_D, all_M;
        for (std::size_t s = 0; s < ns; ++s) {
            if (holding[s] == 0) continue;
            CompensatedSum rest;  // U_s: plots without s count 1 each
            rest.add(static_cast<double>(m - holding[s]));
            rest.add(others[s].value());
            all_D.add(total[s] * rest.value());
            all_M.add(rows[s]);
        }
        auto difference = [](const CompensatedSum& a, const CompensatedSum& b) {
            return (a.sum - b.sum) + (a.carry - b.carry);
        };
        const double pairs_over_plots = static_cast<double>(m) - 1.0;
        out_.global[ist] = 1.0 - pairs_over_plots * within_D.value() / difference(all_D, own_D);
        out_.global[pst] = 1.0 - pairs_over_plots * within_M.value() / difference(all_M, own_M);
        out_.global[bst] = out_.global[pist] = not_a_number;
        const std::int64_t n_pairs = static_cast<std::int64_t>(m) * (static_cast<std::int64_t>(m) - 1) / 2;
        std::int64_t left_out[2] = {0, 0};
        if (!zero_pairs(flat, threads, left_out)) return false;
        out_.n_pairs[ist] = n_pairs - left_out[ist];
        out_.n_pairs[pst] = n_pairs - left_out[pst];
        out_.n_pairs[bst] = out_.n_pairs[pist] = 0;
        return true;
    }

private:
    // The pairs of plots that the pass over the pairs leaves out as 0 / 0
    // (see pair_defined()), counted without that pass, for Ist and Pst in
    // left_out. Such a pair takes two plots of the `flat` ones, whose M is 0
    // (a single species, or species all at distance 0): for Ist two plots
    // of one and the same single species, for Pst two plots whose species
    // are all at distance 0 from each other. Where distances of 0 join the
    // species into classes, as on a tree always, the flat plots are counted
    // by the class of their species; where they do not (two species at
    // distance 0 from a third but not from each other), the pairs of the
    // flat plots alone are visited. Counts are whole, so any threads give
    // the same; false when the poll says stop.
    bool zero_pairs(const std::vector<std::size_t>& flat, int threads, std::int64_t left_out[2]) {
        if (flat.size() < 2) return true;
        const std::size_t ns = in_.n_species;
        const auto pairs_of = [](std::int64_t n) { return n * (n - 1) / 2; };
        std::vector<std::int64_t> alone(ns, 0);
        for (const std::size_t x : flat) {
            if (plots_.richness(x) == 1) ++alone[plots_.species[plots_.begin[x]]];
        }
        for (const std::int64_t n : alone) left_out[ist] += pairs_of(n);
        // The class of each species of the flat plots, numbered by a species
        // or a node of it.
        std::vector<std::size_t> class_of(ns, ns);
        if (tree_) {
            const std::vector<std::size_t> top = tree_->zero_length_tops();
            for (const std::size_t x : flat) {
                for (std::size_t k = plots_.begin[x]; k < plots_.begin[x + 1]; ++k) {
                    const std::size_t s = plots_.species[k];
                    class_of[s] = top[tree_->node(plots_.row[s])];
                }
            }
        } else {
            bool classes = false;
            if (!distance_classes(flat, threads, class_of, classes)) return false;
            if (!classes) return flat_pairs(flat, threads, left_out);
        }
        // A flat plot's species are all of one class: its first one's.
        std::vector<std::int64_t> in_class(tree_ ? in_.n_nodes : ns, 0);
        for (const std::size_t x : flat) ++in_class[class_of[plots_.species[plots_.begin[x]]]];
        for (const std::int64_t n : in_class) left_out[pst] += pairs_of(n);
        return true;
    }

    // On the distances, the classes of the species of the flat plots at
    // distance 0 from each other, each numbered by its first species, in
    // class_of, and whether distances of 0, read either way, fall into
    // such classes at all; false when the poll says stop.
    bool distance_classes(const std::vector<std::size_t>& flat, int threads, std::vector<std::size_t>& class_of,
                          bool& classes) {
        std::vector<std::size_t> held;
        for (const std::size_t x : flat) {
            for (std::size_t k = plots_.begin[x]; k < plots_.begin[x + 1]; ++k) class_of[plots_.species[k]] = 0;
        }
        for (std::size_t s = 0; s < in_.n_species; ++s) {
            if (class_of[s] == 0) held.push_back(s);
        }
        const std::size_t nh = held.size();
        const auto zero = [this](std::size_t i, std::size_t j) {
            return scaled(column(i), j) == 0.0 || scaled(column(j), i) == 0.0;
        };
        // Where distances of 0 form classes, a species' class is the first
        // species at distance 0 from it; then two species are at distance 0,
        // read both ways, exactly when their classes are the same.
        if (!run_tasks(nh, threads, in_.interrupt, [&](std::size_t b, std::size_t) {
                std::size_t a = 0;
                while (a < b && !zero(held[a], held[b])) ++a;
                class_of[held[b]] = held[a];
                return a + 1;
            })) {
            return false;
        }
        std::vector<unsigned char> agrees(nh, 1);
        if (!run_tasks(nh, threads, in_.interrupt, [&](std::size_t b, std::size_t) {
                const std::size_t j = held[b];
                for (std::size_t a = 0; a < b; ++a) {
                    const std::size_t i = held[a];
                    const bool same = class_of[i] == class_of[j];
                    if ((scaled(column(i), j) == 0.0) != same || (scaled(column(j), i) == 0.0) != same) {
                        agrees[b] = 0;
                        break;
                    }
                }
                return b + 1;
            })) {
            return false;
        }
        classes = std::find(agrees.begin(), agrees.end(), 0) == agrees.end();
        return true;
    }

    // The Pst count of zero_pairs() from the pairs of the flat plots: a
    // pair is left out when every species of its second plot is at
    // distance 0 from every other species of its first, read as the pass
    // reads them.
    bool flat_pairs(const std::vector<std::size_t>& flat, int threads, std::int64_t left_out[2]) {
        std::vector<std::int64_t> flat_later(flat.size(), 0);
        if (!run_tasks(flat.size(), threads, in_.interrupt, [&](std::size_t f, std::size_t) {
                const std::size_t a = flat[f];
                std::size_t work = 1;
                for (std::size_t g = f + 1; g < flat.size(); ++g) {
                    const std::size_t b = flat[g];
                    bool apart = false;
                    for (std::size_t i = plots_.begin[a]; i < plots_.begin[a + 1] && !apart; ++i) {
                        const std::size_t own = plots_.species[i];
                        const double* col = column(own);
                        for (std::size_t j = plots_.begin[b]; j < plots_.begin[b + 1] && !apart; ++j) {
                            apart = plots_.species[j] != own && scaled(col, plots_.species[j]) != 0.0;
                            ++work;
                        }
                    }
                    flat_later[f] += !apart;
                }
                return work;
            })) {
            return false;
        }
        for (const std::int64_t n : flat_later) left_out[pst] += n;
        return true;
    }

    // Distance between species r and c, scaled; species c reads its column.
    const double* column(std::size_t c) const {
        return in_.dist + static_cast<std::size_t>(plots_.row[c]) * in_.n_dist;
    }
    double scaled(const double* column, std::size_t r) const {
        const double d = column[plots_.row[r]];
        return thresholded_ ? static_cast<double>(d > in_.threshold) : d * scale_;
    }

    std::size_t within(std::size_t x) {
        const std::size_t first = plots_.begin[x], last = plots_.begin[x + 1];
        const std::size_t n = last - first;
        if (n == 0) {
            plot_terms_[x] = {not_a_number, not_a_number, not_a_number, not_a_number};
            return 1;
        }
        double diversity = 0.0, mean = 0.0, sum = 0.0;
        for (std::size_t j = first; j < last; ++j) {
            diversity += plots_.share[j] * plots_.others[j];
            const double* col = column(plots_.species[j]);
            double mean_j = 0.0, sum_j = 0.0;
            for (std::size_t i = first; i < last; ++i) {
                if (i == j) continue;
                const double d = scaled(col, plots_.species[i]);
                mean_j += plots_.share[i] * d;
                sum_j += d;
            }
            mean += plots_.share[j] * mean_j;
            sum += sum_j;
        }
        set_within(x, n, diversity, mean, sum);
        return n * n;
    }

    // Plot x's within terms from its sums over pairs of its n species.
    void set_within(std::size_t x, std::size_t n, double diversity, double mean, double sum) {
        PlotTerms& terms = plot_terms_[x];
        const double factor = plots_.draw_factor[x];
        terms.D = diversity * factor;
        terms.M = mean * factor;
        terms.B = terms.M / terms.D;
        terms.P = sum / (static_cast<double>(n) * static_cast<double>(n - 1));
    }

    // The exponent of the scaling from the longest path between two tips.
    static int tree_exponent(const DiversityInput& in) {
        const double largest = in.max_distance >= 0.0 ? in.max_distance : TreePaths::diameter(in);
        if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
        return std::min(1000, std::max(-1000, std::ilogb(largest)));
    }

    void make_tree_scratch(int threads) {
        if (!tree_) return;
        while (tree_scratch_.size() < static_cast<std::size_t>(std::max(threads, 1))) {
            tree_scratch_.push_back(tree_->scratch());
        }
    }

    // Plot x's species weighted {p, 1} at their tips, through the tree: for
    // each tip, the sums over the plot's other species of p * distance and
    // of distance.
    const TreePaths::Scratch& tree_sums(std::size_t x, std::size_t thread) {
        TreePaths::Scratch& paths = tree_scratch_[thread];
        for (std::size_t i = plots_.begin[x]; i < plots_.begin[x + 1]; ++i) {
            paths.weight[tree_->node(plots_.row[plots_.species[i]])] += Twin{plots_.share[i], 1.0};
        }
        tree_->run(paths);
        return paths;
    }

    // within() on the tree: each species' sums over the others are read at
    // its tip.
    std::size_t tree_within(std::size_t x, std::size_t thread) {
        const std::size_t first = plots_.begin[x], last = plots_.begin[x + 1];
        const std::size_t n = last - first;
        if (n == 0) {
            plot_terms_[x] = {not_a_number, not_a_number, not_a_number, not_a_number};
            return 1;
        }
        TreePaths::Scratch& paths = tree_scratch_[thread];
        paths.tips.clear();
        for (std::size_t i = first; i < last; ++i) {
            const std::size_t tip = tree_->node(plots_.row[plots_.species[i]]);
            paths.weight[tip] += Twin{plots_.share[i], 1.0};
            paths.tips.push_back(tip);
        }
        const std::size_t work = tree_->run_on_paths(paths);
        double diversity = 0.0, mean = 0.0, sum = 0.0;
        for (std::size_t j = first; j < last; ++j) {
            diversity += plots_.share[j] * plots_.others[j];
            const Twin& at = paths.above[tree_->node(plots_.row[plots_.species[j]])];
            mean += plots_.share[j] * at[0];
            sum += at[1];
        }
        set_within(x, n, diversity, mean, sum);
        return work;
    }

    // build_terms() on the tree.
    std::size_t build_tree_terms(std::size_t a, SpeciesTerms* terms, std::size_t thread) {
        const std::size_t ns = in_.n_species;
        const TreePaths::Scratch& paths = tree_sums(a, thread);
        for (std::size_t j = 0; j < ns; ++j) terms[j].distances = paths.above[tree_->node(plots_.row[j])];
        for (std::size_t i = plots_.begin[a]; i < plots_.begin[a + 1]; ++i) {
            terms[plots_.species[i]].identity = Twin{plots_.others[i], 1.0};
        }
        return 4 * in_.n_nodes + ns;
    }

    void write_within() const {
        for (std::size_t x = 0; x < in_.n_plots; ++x) {
            const PlotTerms& t = plot_terms_[x];
            if (out_.richness) out_.richness[x] = static_cast<double>(plots_.richness(x));
            if (out_.total) out_.total[x] = plots_.total[x];
            if (out_.D) out_.D[x] = t.D;
            if (out_.M) out_.M[x] = t.M * unscale_;
            if (out_.B) out_.B[x] = t.B * unscale_;
            if (out_.P) out_.P[x] = t.P * unscale_;
        }
    }

    // Plots are taken `block` at a time, so that each later plot's list of
    // species is read once for all of them.
    static constexpr std::size_t block = 4;
    // With plot means, the plots go in groups of a few blocks, and each
    // group's shares of the later plots are added to the plots' sums at
    // once: the larger the groups, the less of that adding, of shares
    // passed from thread to thread and of waiting for the group before
    // (4 plots a group: 8 threads gave 5.6 times one thread's speed with
    // 1.27 times its CPU seconds on 5000 plots x 500 species, 16 plots:
    // 6.2 times with 1.15 times, side by side at a load of 4).
    static constexpr std::size_t group = 4 * block;

    // Plot a's terms per species of the table, in `terms`. Where the scale
    // is a power of two of at least 1 it is folded into the weights:
    // (p 2^k) d and p (d 2^k) are then both the one rounding of the same
    // product, the same bits, and the loop reads the distances bare, in
    // order where the species are the rows themselves.
    std::size_t build_terms(std::size_t a, SpeciesTerms* terms) const {
        const std::size_t first = plots_.begin[a], last = plots_.begin[a + 1];
        const int* row = plots_.row.data();
        std::vector<Twin> weight(last - first);
        std::vector<const double*> col(last - first);
        for (std::size_t i = first; i < last; ++i) {
            weight[i - first] = folded_ ? Twin{plots_.share[i] * scale_, scale_} : Twin{plots_.share[i], 1.0};
            col[i - first] = column(plots_.species[i]);
        }
        if (!folded_) {
            add_distances(terms, a, weight.data(), col.data(),
                          [this](const double* c, std::size_t j) { return scaled(c, j); });
        } else if (rows_in_order_) {
            add_distances(terms, a, weight.data(), col.data(), [](const double* c, std::size_t j) { return c[j]; });
        } else {
            add_distances(terms, a, weight.data(), col.data(),
                          [row](const double* c, std::size_t j) { return c[row[j]]; });
        }
        for (std::size_t i = first; i < last; ++i) terms[plots_.species[i]].identity = Twin{plots_.others[i], 1.0};
        return (last - first) * in_.n_species;
    }

    // Every species j takes, over plot a's species i other than j in their
    // order, the sum of weight_i times their distance: each sum is formed
    // whole in registers, four species at a time, before it is stored once.
    template <class Distance>
    void add_distances(SpeciesTerms* terms, std::size_t a, const Twin* weight, const double* const* col,
                       Distance distance) const {
        const std::size_t ns = in_.n_species, n = plots_.richness(a);
        const std::size_t* own = plots_.species.data() + plots_.begin[a];
        std::size_t j = 0;
        for (; j + 4 <= ns; j += 4) {
            Twin sum[4] = {};
            for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
                for (std::size_t u = 0; u < 4; ++u) {
                    if (j + u != own[i]) sum[u] += weight[i] * distance(col[i], j + u);
                }
            }
#pragma GCC unroll 4
            for (std::size_t u = 0; u < 4; ++u) terms[j + u].distances = sum[u];
        }
        for (; j < ns; ++j) {
            Twin sum = {};
            for (std::size_t i = 0; i < n; ++i) {
                if (j != own[i]) sum += weight[i] * distance(col[i], j);
            }
            terms[j].distances = sum;
        }
    }

    void clear_terms(std::size_t a, SpeciesTerms* terms) const {
        for (std::size_t i = plots_.begin[a]; i < plots_.begin[a + 1]; ++i) {
            terms[plots_.species[i]].identity = Twin{1.0, 0.0};
        }
    }

    // The sums over the species j of plot b of {p_bj, 1} times plot a's
    // terms for j, for `n` plots a at once; each plot's sums are formed in
    // the same order whatever the others.
    template <std::size_t n>
    void sum_over(std::size_t b, const SpeciesTerms* const* terms, Twin* distances,
                  Twin* identity) const {
#if PHYLOPART_WIDE
        if (wide_) return sum_over_wide<n>(b, terms, distances, identity);
#endif
        // Local running sums, unrolled, so that they stay in registers.
        Twin d[n], i[n];
#pragma GCC unroll 4
        for (std::size_t k = 0; k < n; ++k) d[k] = i[k] = Twin{0.0, 0.0};
        const std::size_t* species = plots_.species.data();
        const double* share = plots_.share.data();
        for (std::size_t j = plots_.begin[b], last = plots_.begin[b + 1]; j < last; ++j) {
            const Twin weight = {share[j], 1.0};
#pragma GCC unroll 4
            for (std::size_t k = 0; k < n; ++k) {
                d[k] += weight * terms[k][species[j]].distances;
                i[k] += weight * terms[k][species[j]].identity;
            }
        }
#pragma GCC unroll 4
        for (std::size_t k = 0; k < n; ++k) distances[k] = d[k], identity[k] = i[k];
    }

#if PHYLOPART_WIDE
    // As sum_over(), a species' two twins in one register of four lanes
    // where the processor has them: each lane takes the same products and
    // sums in the same order, the same bits in half the instructions of the
    // loop the pass spends most of its time in.
    template <std::size_t n>
    __attribute__((target("avx"))) void sum_over_wide(std::size_t b, const SpeciesTerms* const* terms,
                                                      Twin* distances, Twin* identity) const {
        // Read in place over a species' two twins: may_alias lets it.
        typedef double Quad __attribute__((vector_size(32), aligned(16), may_alias));
        Quad t[n];
#pragma GCC unroll 4
        for (std::size_t k = 0; k < n; ++k) t[k] = Quad{0.0, 0.0, 0.0, 0.0};
        const std::size_t* species = plots_.species.data();
        const double* share = plots_.share.data();
        for (std::size_t j = plots_.begin[b], last = plots_.begin[b + 1]; j < last; ++j) {
            const Quad weight = {share[j], 1.0, share[j], 1.0};
#pragma GCC unroll 4
            for (std::size_t k = 0; k < n; ++k) {
                t[k] += weight * *reinterpret_cast<const Quad*>(&terms[k][species[j]]);
            }
        }
#pragma GCC unroll 4
        for (std::size_t k = 0; k < n; ++k) {
            distances[k] = Twin{t[k][0], t[k][1]};
            identity[k] = Twin{t[k][2], t[k][3]};
        }
    }
#endif

    // Between terms, within terms, indices and the plot's sums of pair (a, b).
    // The divisions go two at a time: each lane is rounded as alone, the
    // same bits, in half the dividing that bounds the pass once its outputs
    // are written.
    __attribute__((always_inline)) void finish_pair(std::size_t a, std::size_t b, Twin distances, Twin identity,
                     PairSums& sums, double* index = nullptr) const {
        const std::size_t np = in_.n_plots;
        const std::size_t n_a = plots_.richness(a), n_b = plots_.richness(b);
        Twin between_dm = {not_a_number, not_a_number}, between_bp = between_dm;  // {D, M}, {B, P}
        if (n_a > 0 && n_b > 0) {
            const double diversity = identity[0], mean = distances[0];
            const double sum = distances[1], shared = identity[1];
            between_dm = Twin{diversity, mean};
            between_bp = Twin{mean, sum} /
                         Twin{diversity, static_cast<double>(n_a) * static_cast<double>(n_b) - shared};
        }
        const PlotTerms& ta = plot_terms_[a];
        const PlotTerms& tb = plot_terms_[b];
        const Twin within_dm = {(ta.D + tb.D) * 0.5, (ta.M + tb.M) * 0.5};
        const Twin within_bp = {(ta.B + tb.B) * 0.5, (ta.P + tb.P) * 0.5};
        const Twin index_dm = 1.0 - within_dm / between_dm, index_bp = 1.0 - within_bp / between_bp;
        const double within[n_indices] = {within_dm[0], within_dm[1], within_bp[0], within_bp[1]};
        const double between[n_indices] = {between_dm[0], between_dm[1], between_bp[0], between_bp[1]};
        const double indices[n_indices] = {index_dm[0], index_dm[1], index_bp[0], index_bp[1]};
        const std::size_t position = a * np - a * (a + 1) / 2 + (b - a - 1);
        for (int k = 0; k < n_indices; ++k) {
            if (out_.pairwise[k]) out_.pairwise[k][position] = indices[k];
            if (index) index[k] = indices[k];
            if (pair_defined(within[k], between[k])) {
                sums.within[k] += within[k];
                sums.between[k] += between[k];
                ++sums.defined[k];
            }
        }
        if (out_.between[0]) out_.between[0][position] = between[0];
        for (int k = 1; k < 4; ++k) {
            if (out_.between[k]) out_.between[k][position] = between[k] * unscale_;
        }
    }

    // What a group of plots adds to the plots' sums toward their means:
    // its shares of the later plots, and its own plots' sums.
    struct GroupShares {
        std::vector<PlotShare> later;  // per plot, 0 where the group adds nothing
        double own_sum[group][n_indices];
        std::int64_t own_defined[group][n_indices];
    };

    // A count of tasks done that other tasks wait for; a thread whose turn
    // has not come sleeps on the condition, woken as the counts rise.
    class Gate {
    public:
        void wait(const std::atomic<std::size_t>& count, std::size_t target) {
            if (count.load() >= target) return;
            waiting_.fetch_add(1);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                woken_.wait(lock, [&count, target] { return count.load() >= target; });
            }
            waiting_.fetch_sub(1);
        }
        void raise(std::atomic<std::size_t>& count) {
            count.fetch_add(1);
            if (waiting_.load() == 0) return;
            // Taken and released, so that a thread between its test and its
            // sleep does not miss the wake.
            { std::lock_guard<std::mutex> lock(mutex_); }
            woken_.notify_all();
        }

    private:
        std::atomic<int> waiting_{0};
        std::mutex mutex_;
        std::condition_variable woken_;
    };

    // The groups of plots of the row blocks k0 to k1 - 1, with the plots'
    // sums toward their means. The groups of a block go in waves of wave_
    // groups, each group writing its shares to a slot of its own; the
    // shares of a wave are then added to the block's plot sums group after
    // group, in plot order, so that every sum is formed in one order on any
    // number of threads, by tasks that each take a span of the later plots.
    // A wave is added up while the next one is under way, and its slots are
    // used again by the wave after that. Once a block's last wave is added
    // up, its sums go to finish_block() in block order, while the next
    // block's waves are under way: the blocks' plot sums take turns in two
    // arrays. Tasks are taken in order and each waits only for earlier
    // ones, which are under way: none waits for good.
    template <class Finish>
    bool pairs_in_waves(const std::vector<std::size_t>& bounds, std::size_t k0, std::size_t k1, int threads,
                        std::vector<std::vector<SpeciesTerms>>& scratch, Finish finish_block) {
        struct Wave {
            std::size_t block, first, groups;  // its row block, first plot and number of groups
        };
        std::vector<Wave> waves;
        for (std::size_t k = k0; k < k1; ++k) {
            const std::size_t r0 = bounds[k], r1 = bounds[k + 1];
            const std::size_t n_groups = (r1 - r0 + group - 1) / group;
            std::size_t g = 0;
            do {
                waves.push_back({k, r0 + g * group, std::min(wave_, n_groups - g)});
                g += wave_;
            } while (g < n_groups);
        }
        const std::size_t n_waves = waves.size();
        enum class Kind { pairs, sums, finish };
        struct Task {
            Kind kind;
            std::size_t wave, index;  // a group, a span, or nothing
        };
        std::vector<Task> tasks;
        tasks.reserve(n_waves * (wave_ + spans_ + 1));
        for (std::size_t w = 0; w <= n_waves; ++w) {
            for (std::size_t g = 0; w < n_waves && g < waves[w].groups; ++g) tasks.push_back({Kind::pairs, w, g});
            if (w == 0) continue;
            for (std::size_t c = 0; c < spans_; ++c) tasks.push_back({Kind::sums, w - 1, c});
            if (w == n_waves || waves[w].block != waves[w - 1].block) tasks.push_back({Kind::finish, w - 1, 0});
        }
        std::vector<std::atomic<std::size_t>> paired(n_waves), added(n_waves);
        for (std::size_t w = 0; w < n_waves; ++w) paired[w].store(0), added[w].store(0);
        std::atomic<std::size_t> finished{0};  // blocks from k0 on
        std::atomic<bool> failed{false};
        Gate gate;
        const bool done = run_tasks(tasks.size(), threads, in_.interrupt, [&](std::size_t t, std::size_t thread) {
            const Task task = tasks[t];
            const Wave& wave = waves[task.wave];
            const std::size_t k = wave.block, end = bounds[k + 1];
            GroupShares* slots = slots_.data() + (task.wave % 2) * wave_;
            std::vector<PlotSums>& plot_sums = plot_sums_[k % 2];
            std::size_t work = 1;
            switch (task.kind) {
            case Kind::pairs:
                if (task.wave >= 2) gate.wait(added[task.wave - 2], spans_);
                work = pairs_of_group(wave.first + task.index * group, end, scratch[thread].data(), thread,
                                      slots[task.index]);
                gate.raise(paired[task.wave]);
                return work;
            case Kind::sums: {
                gate.wait(paired[task.wave], wave.groups);
                if (task.wave >= 1) gate.wait(added[task.wave - 1], spans_);
                if (k >= k0 + 2) gate.wait(finished, k - k0 - 1);  // its plot sums cleared
                const std::size_t np = in_.n_plots, x0 = wave.first;
                const std::size_t span = (np - x0 + spans_ - 1) / spans_;
                const std::size_t b0 = std::min(np, x0 + task.index * span), b1 = std::min(np, b0 + span);
                for (std::size_t g = 0; g < wave.groups; ++g) {
                    work += add_shares(wave.first + g * group, end, slots[g], plot_sums, b0, b1);
                }
                gate.raise(added[task.wave]);
                return work;
            }
            case Kind::finish:
                gate.wait(added[task.wave], spans_);
                gate.wait(finished, k - k0);
                // Outside the calling thread no exception may leave a task:
                // a failed allocation is thrown again once all are done.
                try {
                    finish_block(k);
                } catch (const std::bad_alloc&) {
                    failed.store(true);
                } catch (const std::length_error&) {
                    failed.store(true);
                }
                std::fill(plot_sums.begin() + bounds[k], plot_sums.end(), PlotSums());
                gate.raise(finished);
                return in_.n_plots - bounds[k];
            }
            return work;
        });
        if (failed.load()) throw std::bad_alloc();
        return done;
    }

    // The shares and own sums of the group starting at a0 to the sums of
    // the plots b0 to b1 - 1: for each plot, the shares of the groups
    // before its own, then those of the plots before it in its group, then
    // its own sums.
    std::size_t add_shares(std::size_t a0, std::size_t end, GroupShares& slot, std::vector<PlotSums>& plot_sums,
                           std::size_t b0, std::size_t b1) {
        const std::size_t a1 = std::min(end, a0 + group);
        for (std::size_t b = std::max(b0, a0 + 1); b < b1; ++b) {
            PlotSums& total = plot_sums[b];
            PlotShare& share = slot.later[b];
            for (int k = 0; k < n_indices; ++k) {
                total.sum[k].add(share.sum[k]);
                total.defined[k] += share.defined[k];
            }
            share = PlotShare();
        }
        for (std::size_t a = std::max(b0, a0); a < std::min(b1, a1); ++a) {
            for (int k = 0; k < n_indices; ++k) {
                plot_sums[a].sum[k].add(slot.own_sum[a - a0][k]);
                plot_sums[a].defined[k] += slot.own_defined[a - a0][k];
            }
        }
        return b1 > b0 ? b1 - b0 : 1;
    }

    // The pairs of the plots of the group starting at a0 (of a row block
    // ending at `end`), block after block; its shares and its plots' own
    // sums go to `slot`.
    std::size_t pairs_of_group(std::size_t a0, std::size_t end, SpeciesTerms* scratch, std::size_t thread,
                               GroupShares& slot) {
        const std::size_t a1 = std::min(end, a0 + group);
        PlotSums own[group];
        std::size_t work = 0;
        for (std::size_t a = a0; a < a1; a += block) {
            work += pairs_of_block(a, end, scratch, thread, slot.later.data(), own + (a - a0));
        }
        for (std::size_t a = a0; a < a1; ++a) {
            for (int k = 0; k < n_indices; ++k) {
                slot.own_sum[a - a0][k] = own[a - a0].sum[k].value();
                slot.own_defined[a - a0][k] = own[a - a0].defined[k];
            }
        }
        return work;
    }

    // The pairs (a, b), b > a, of the plots a of the block starting at a0
    // (of a row block ending at `end`); with plot means, their indices go to
    // the later plots' `shares` and to the plots' `own` sums.
    std::size_t pairs_of_block(std::size_t a0, std::size_t end, SpeciesTerms* scratch, std::size_t thread,
                               PlotShare* shares = nullptr, PlotSums* own = nullptr) {
        const std::size_t np = in_.n_plots, ns = in_.n_species;
        const std::size_t a1 = std::min(end, a0 + block);
        const SpeciesTerms* terms[block];
        PairSums sums[block];  // kept local: neighbouring plots' sums share cache lines
        double index[n_indices];
        double* const noted = plot_means_ ? index : nullptr;
        std::size_t work = 1;
        for (std::size_t a = a0; a < a1; ++a) {
            terms[a - a0] = scratch + (a - a0) * ns;
            work += tree_ ? build_tree_terms(a, scratch + (a - a0) * ns, thread)
                          : build_terms(a, scratch + (a - a0) * ns);
        }
        Twin distances[block], identity[block];
        for (std::size_t b = a0 + 1; b < np; ++b) {
            work += plots_.richness(b) * (a1 - a0);
            if (b >= a1 && a1 - a0 == block) {
                sum_over<block>(b, terms, distances, identity);
                for (std::size_t k = 0; k < block; ++k) {
                    finish_pair(a0 + k, b, distances[k], identity[k], sums[k], noted);
                    if (noted) note_pair(index, own[k], shares[b]);
                }
                continue;
            }
            for (std::size_t a = a0; a < std::min(a1, b); ++a) {
                sum_over<1>(b, &terms[a - a0], distances, identity);
                finish_pair(a, b, distances[0], identity[0], sums[a - a0], noted);
                if (noted) note_pair(index, own[a - a0], shares[b]);
            }
        }
        for (std::size_t a = a0; a < a1; ++a) {
            clear_terms(a, scratch + (a - a0) * ns);
            sums_[a] = sums[a - a0];
        }
        return work;
    }

    // A pair's indices, to the sums of its first plot and to the share of
    // its second.
    static void note_pair(const double* index, PlotSums& first, PlotShare& second) {
        for (int k = 0; k < n_indices; ++k) {
            if (!std::isfinite(index[k])) continue;
            first.sum[k].add(index[k]);
            ++first.defined[k];
            second.sum[k] += index[k];
            ++second.defined[k];
        }
    }

    // What the pairs of the row block of the plots r0 to r1 - 1 add up to,
    // once they are all visited, its plot sums in `plot_sums`.
    BlockSums block_sums(std::size_t r0, std::size_t r1, const std::vector<PlotSums>& plot_sums) const {
        const std::size_t np = in_.n_plots;
        BlockSums b;
        b.first_row = r0;
        b.last_row = r1;
        b.within.resize(n_indices * (r1 - r0));
        b.between.resize(n_indices * (r1 - r0));
        b.defined.resize(n_indices * (r1 - r0));
        for (std::size_t a = r0; a < r1; ++a) {
            for (int k = 0; k < n_indices; ++k) {
                const std::size_t at = n_indices * (a - r0) + k;
                b.within[at] = sums_[a].within[k];
                b.between[at] = sums_[a].between[k];
                b.defined[at] = sums_[a].defined[k];
            }
        }
        if (!plot_means_) return b;
        b.index_sum.resize(n_indices * (np - r0));
        b.index_count.resize(n_indices * (np - r0));
        for (std::size_t x = r0; x < np; ++x) {
            for (int k = 0; k < n_indices; ++k) {
                b.index_sum[n_indices * (x - r0) + k] = plot_sums[x].sum[k].value();
                b.index_count[n_indices * (x - r0) + k] = plot_sums[x].defined[k];
            }
        }
        return b;
    }

    const DiversityInput& in_;
    DiversityOutput& out_;
    SparsePlots plots_;
    bool thresholded_;
    bool folded_ = false;         // the scale in the weights (see build_terms())
    bool rows_in_order_ = false;  // species j at row j of the distances
#if PHYLOPART_WIDE
    bool wide_;  // see sum_over_wide()
#endif
    double scale_ = 1.0;
    double unscale_ = 1.0;
    std::vector<PlotTerms> plot_terms_;
    std::vector<PairSums> sums_;  // per plot, of its pairs with the later plots
    bool plot_means_ = false;
    std::vector<PlotSums> plot_sums_[2];  // of the row blocks in turn
    std::size_t wave_ = 0, spans_ = 1;  // groups a wave (one a thread); tasks that add up a wave
    std::vector<GroupShares> slots_;    // two waves'
    std::unique_ptr<TreePaths> tree_;
    std::vector<TreePaths::Scratch> tree_scratch_;  // one per thread
};

}  // namespace

DiversityStatus diversity_partition(const DiversityInput& input, DiversityOutput& output) {
    try {
        Partition partition(input, output);
        const bool done = input.ist_pst_only ? partition.run_ist_pst() : partition.run();
        return done ? DiversityStatus::ok : DiversityStatus::interrupted;
    } catch (const std::bad_alloc&) {
        return DiversityStatus::out_of_memory;
    } catch (const std::length_error&) {
        return DiversityStatus::out_of_memory;
    }
}

void pair_set_sums(std::size_t n_plots, const double* const within[4], const double* const between[4],
                   const int* label, std::size_t n_sets, double* within_sum, double* between_sum,
                   double* defined) {
    std::fill(within_sum, within_sum + n_indices * n_sets, 0.0);
    std::fill(between_sum, between_sum + n_indices * n_sets, 0.0);
    std::fill(defined, defined + n_indices * n_sets, 0.0);
    std::size_t pair = 0;
    for (std::size_t a = 0; a + 1 < n_plots; ++a) {
        for (std::size_t b = a + 1; b < n_plots; ++b, ++pair) {
            const int set = label[pair];
            if (set < 1 || static_cast<std::size_t>(set) > n_sets) continue;
            for (int k = 0; k < n_indices; ++k) {
                const double w = (within[k][a] + within[k][b]) / 2;
                const double t = between[k][pair];
                if (!pair_defined(w, t)) continue;
                const std::size_t at = static_cast<std::size_t>(set - 1) + k * n_sets;
                within_sum[at] += w;
                between_sum[at] += t;
                defined[at] += 1.0;
            }
        }
    }
}

std::vector<std::size_t> row_blocks(std::size_t n_plots, std::size_t n_species, std::size_t least) {
    // Integers throughout, so that every machine cuts the same blocks.
    const std::uint64_t n = n_plots;
    const std::uint64_t pairs = n < 2 ? 0 : n * (n - 1) / 2;
    const std::uint64_t least_pairs = std::max<std::uint64_t>(least, 1);
    const std::uint64_t k = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(max_row_blocks, (pairs + least_pairs - 1) / least_pairs));
    // A plot's work: its pairs with the later plots, and its terms for every
    // species, both counted in pairs of plots.
    const std::uint64_t total = pairs + n * n_species;
    std::vector<std::size_t> bounds{0};
    std::uint64_t done = 0;
    for (std::uint64_t a = 0; a < n; ++a) {
        done += (n - 1 - a) + n_species;
        if (bounds.size() < k && done * k >= bounds.size() * total) bounds.push_back(a + 1);
    }
    if (bounds.size() == 1 || bounds.back() != n_plots) bounds.push_back(n_plots);
    return bounds;
}

BlockMerge::BlockMerge(std::size_t n_plots, bool plot_means)
    : n_plots_(n_plots), plot_means_(plot_means) {
    if (plot_means_) {
        index_sum_.resize(n_indices * n_plots);
        index_count_.assign(n_indices * n_plots, 0);
    }
}

bool BlockMerge::add(const BlockSums& block) {
    const std::size_t rows = block.last_row - block.first_row;
    if (block.first_row != next_row_ || block.last_row < block.first_row || block.last_row > n_plots_ ||
        block.within.size() != n_indices * rows || block.between.size() != n_indices * rows ||
        block.defined.size() != n_indices * rows) {
        return false;
    }
    const std::size_t later = n_indices * (n_plots_ - block.first_row);
    if (plot_means_ && (block.index_sum.size() != later || block.index_count.size() != later)) return false;
    for (std::size_t r = 0; r < rows; ++r) {
        for (int k = 0; k < n_indices; ++k) {
            within_[k].add(block.within[n_indices * r + k]);
            between_[k].add(block.between[n_indices * r + k]);
            defined_[k] += block.defined[n_indices * r + k];
        }
    }
    if (plot_means_) {
        const std::size_t offset = n_indices * block.first_row;
        for (std::size_t i = 0; i < later; ++i) {
            index_sum_[offset + i].add(block.index_sum[i]);
            index_count_[offset + i] += block.index_count[i];
        }
    }
    next_row_ = block.last_row;
    return true;
}

void BlockMerge::finish(DiversityOutput& out) const {
    for (int k = 0; k < n_indices; ++k) {
        out.global[k] = 1.0 - within_[k].value() / between_[k].value();
        out.n_pairs[k] = defined_[k];
    }
    if (!plot_means_) return;
    for (int k = 0; k < n_indices; ++k) {
        if (!out.plot_means[k]) continue;
        for (std::size_t x = 0; x < n_plots_; ++x) {
            const std::size_t at = n_indices * x + k;
            out.plot_means[k][x] = index_count_[at] > 0
                                       ? index_sum_[at].value() / static_cast<double>(index_count_[at])
                                       : not_a_number;
        }
    }
}

int scale_exponent(double largest) {
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    return std::max(-1022, std::ilogb(largest) - 960);
}

bool keeps_digits(double smallest, double largest) {
    if (!(smallest > 0.0) || !std::isfinite(largest)) return true;
    return std::ilogb(smallest) - scale_exponent(largest) >= std::numeric_limits<double>::min_exponent - 1;
}

namespace {

// Sums of entries times 2^-exponent, the exponent that of the largest entry
// met so far (within +-1000, so that the factor is a normal number): any
// number of entries of any size add up without overflow, and the ratio of
// two such sums is that of the plain sums.
struct ScaledSums {
    CompensatedSum difference, magnitude;
    int exponent = -1000;
    double factor = std::ldexp(1.0, 1000);
    double limit = std::ldexp(1.0, -999);  // entries from here on need a larger exponent

    void add(double upper, double lower) {
        const double larger = std::max(upper, lower);
        if (larger >= limit) grow(std::min(1000, std::ilogb(larger)));
        difference.add(std::fabs(upper - lower) * factor);
        magnitude.add(0.5 * (upper * factor + lower * factor));
    }

    void grow(int to) {
        rescale(std::ldexp(1.0, exponent - to));
        exponent = to;
        factor = std::ldexp(1.0, -to);
        limit = to >= 1000 ? std::numeric_limits<double>::infinity() : std::ldexp(1.0, to + 1);
    }

    void rescale(double f) {
        for (CompensatedSum* sum : {&difference, &magnitude}) {
            sum->sum *= f;
            sum->carry *= f;
        }
    }
};

// What one band of columns of the block holds: the first entry of each kind
// of fault, in the order they are reported, and the sums behind symmetry.
struct DistanceBand {
    struct Fault {
        bool found = false;
        std::size_t row = 0, column = 0;
    } faults[5];
    ScaledSums sums;
    double largest_difference = -1.0;
    std::size_t difference_row = 0, difference_column = 0;
    double largest = 0.0;
    double smallest = std::numeric_limits<double>::infinity();  // of the non-zero ones

    void note(DistanceProblem problem, std::size_t r, std::size_t c) {
        Fault& f = faults[static_cast<int>(problem) - 1];
        if (!f.found) f = {true, r, c};
    }
};

// Tiles keep both an entry and its mirror image in cache.
constexpr std::size_t tile = 64;

// The sums behind symmetry are compensated, a chain of dependent additions
// that bounds the pass; they decide only when some entry differs from its
// mirror image, so a first pass goes without them and a second, with them,
// runs only then.
template <bool with_sums>
std::size_t check_band(const double* dist, std::size_t n_dist, const int* index,
                       std::size_t n_species, std::size_t c0, DistanceBand& band) {
    auto at = [&](std::size_t r, std::size_t c) {
        return dist[static_cast<std::size_t>(index[r]) + static_cast<std::size_t>(index[c]) * n_dist];
    };
    auto fine = [&band](double x, std::size_t r, std::size_t c) {
        if (std::isnan(x)) {
            band.note(DistanceProblem::missing, r, c);
        } else if (std::isinf(x)) {
            band.note(DistanceProblem::infinite, r, c);
        } else if (x < 0.0) {
            band.note(DistanceProblem::negative, r, c);
        } else {
            return true;
        }
        return false;
    };
    const std::size_t c1 = std::min(n_species, c0 + tile);
    // The band's running values in locals: in its fields they could be the
    // distances read (both doubles), and would go through memory at every
    // entry.
    double largest = band.largest, smallest = band.smallest, largest_difference = band.largest_difference;
    std::size_t difference_row = band.difference_row, difference_column = band.difference_column;
    ScaledSums sums = band.sums;
    for (std::size_t r0 = 0; r0 <= c0; r0 += tile) {
        const std::size_t r1 = std::min(n_species, r0 + tile);
        for (std::size_t c = c0; c < c1; ++c) {
            for (std::size_t r = r0; r < std::min(r1, c); ++r) {
                const double upper = at(r, c), lower = at(c, r);
                const bool fine_upper = fine(upper, r, c);
                const bool fine_lower = fine(lower, c, r);
                if (!fine_upper || !fine_lower) continue;
                largest = std::max(largest, std::max(upper, lower));
                if (upper > 0.0) smallest = std::min(smallest, upper);
                if (lower > 0.0) smallest = std::min(smallest, lower);
                const double gap = std::fabs(upper - lower);
                if (with_sums) sums.add(upper, lower);
                if (gap > largest_difference) {
                    largest_difference = gap;
                    difference_row = r;
                    difference_column = c;
                }
            }
        }
    }
    band.largest = largest;
    band.smallest = smallest;
    band.largest_difference = largest_difference;
    band.difference_row = difference_row;
    band.difference_column = difference_column;
    band.sums = sums;
    for (std::size_t c = c0; c < c1; ++c) {
        const double own = at(c, c);
        if (std::isnan(own)) {
            band.note(DistanceProblem::missing, c, c);
        } else if (own != 0.0) {
            band.note(DistanceProblem::diagonal, c, c);
        }
    }
    return (c1 - c0) * c1;
}

}  // namespace

bool check_distances(const double* dist, std::size_t n_dist, const int* index,
                     std::size_t n_species, int threads, const InterruptPoll& poll,
                     DistanceCheck& check) {
    const std::size_t n_bands = (n_species + tile - 1) / tile;
    std::vector<DistanceBand> bands(n_bands);
    const int used = threads_for(n_species * n_species / 2, threads, default_thread_work);
    if (!run_tasks(n_bands, used, poll, [&](std::size_t band, std::size_t) {
            return check_band<false>(dist, n_dist, index, n_species, band * tile, bands[band]);
        })) {
        return false;
    }
    // Entries equal to their mirror images sum to no difference, which no
    // magnitude exceeds: the sums matter only past a difference.
    bool differs = false;
    for (const DistanceBand& band : bands) differs = differs || band.largest_difference > 0.0;
    if (differs) {
        bands.assign(n_bands, DistanceBand());
        if (!run_tasks(n_bands, used, poll, [&](std::size_t band, std::size_t) {
                return check_band<true>(dist, n_dist, index, n_species, band * tile, bands[band]);
            })) {
            return false;
        }
    }
    // The bands in column order: the same faults and sums on any number of
    // threads, the sums brought to the largest exponent of all.
    DistanceBand all;
    for (const DistanceBand& band : bands) all.sums.exponent = std::max(all.sums.exponent, band.sums.exponent);
    for (const DistanceBand& band : bands) {
        for (int k = 0; k < 4; ++k) {
            if (!all.faults[k].found) all.faults[k] = band.faults[k];
        }
        const double f = std::ldexp(1.0, band.sums.exponent - all.sums.exponent);
        all.sums.difference.add(band.sums.difference.value() * f);
        all.sums.magnitude.add(band.sums.magnitude.value() * f);
        all.smallest = std::min(all.smallest, band.smallest);
        if (band.largest_difference > all.largest_difference) {
            all.largest_difference = band.largest_difference;
            all.faults[4].row = band.difference_row;
            all.faults[4].column = band.difference_column;
        }
        all.largest = std::max(all.largest, band.largest);
    }
    all.faults[4].found = all.sums.difference.value() >
                          100.0 * std::numeric_limits<double>::epsilon() * all.sums.magnitude.value();
    check.max_distance = all.largest;
    check.min_distance = std::isfinite(all.smallest) ? all.smallest : 0.0;
    check.keeps_digits = keeps_digits(check.min_distance, check.max_distance);
    check.problem = DistanceProblem::none;
    for (int k = 0; k < 5; ++k) {
        if (all.faults[k].found) {
            check.problem = static_cast<DistanceProblem>(k + 1);
            check.row = all.faults[k].row;
            check.column = all.faults[k].column;
            break;
        }
    }
    return true;
}

}  // namespace phylopart
