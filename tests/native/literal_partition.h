// A plain, step-by-step rendering of the diversity partition, kept as the
// yardstick for the native routine and for any faster rewrite of it: full
// accumulator tensors for every pair of plots, every loop in the documented
// order, every floating-point operation in the documented precision.
//
// `EmptyClasses::poison` is the original behaviour, in which a distance class
// that no pairing fell into turns the mean distances of its pair into NaN;
// `EmptyClasses::skip` leaves such classes out of the totals, as the routine
// does. Where `poison` gives a number, both give the same bits.
//
// Plain std::vector storage, independent of the offset-indexed arrays. A
// distance above every class bound goes to the last class (the original
// search ran past it).

#ifndef PHYLOPART_LITERAL_PARTITION_H
#define PHYLOPART_LITERAL_PARTITION_H

#include <array>
#include <cstddef>
#include <vector>

namespace literal {

enum class EmptyClasses { poison, skip };

// Indices in the order Ist, Pst, Bst, PIst.
struct Result {
    std::array<double, 4> global{};
    std::array<std::vector<double>, 4> pairwise;
};

// Pairwise vectors start filled with `unwritten`, so that a value the
// computation never writes can be told apart.
inline Result partition(int np, int ns, const std::vector<double>& abund,
                        const std::vector<double>& dist, int abund_type,
                        const std::vector<double>& bounds, EmptyClasses empty_classes,
                        double unwritten = -999.0) {
    // np and ns must not be negative, since the conversion to size_t would turn -1 into a huge
    // size. abund must hold np * ns values and dist ns * ns, as the copies below index both
    // without a bounds check.
    const std::size_t P = static_cast<std::size_t>(np);
    const std::size_t S = static_cast<std::size_t>(ns);
    const int nb = static_cast<int>(bounds.size());

    // Copies, 1-based: plot_abund[p][s] and species_dist[i][j].
    std::vector<std::vector<double>> plot_abund(P + 1, std::vector<double>(S + 1, 0.0));
    std::vector<std::vector<double>> species_dist(S + 1, std::vector<double>(S + 1, 0.0));
    for (std::size_t i = 1; i <= S; ++i) {
        for (std::size_t j = 1; j <= S; ++j) {
            // dist is column-major, so row i of column j sits at (i - 1) + (j - 1) * S. Both
            // triangles are copied, because the pairing loop looks up [si][sj] in either order.
            species_dist[i][j] = dist[(i - 1) + (j - 1) * S];
        }
    }
    for (std::size_t p = 1; p <= P; ++p) {
        for (std::size_t s = 1; s <= S; ++s) {
            plot_abund[p][s] = abund[(p - 1) * S + (s - 1)];
        }
    }
    // Two spare slots: index 0 keeps the classes 1-based, and nb + 1 leaves room for a class
    // appended when the largest distance exceeds the last bound.
    std::vector<double> class_bound(bounds.size() + 2, 0.0);
    for (int k = 1; k <= nb; ++k) {
        class_bound[k] = bounds[k - 1];
    }
    // Only the upper triangle is scanned, and a NaN never passes the comparison. In an asymmetric
    // matrix a lower-triangle distance can therefore still exceed every class bound, which the
    // class search has to allow for.
    double max_dist = 0.0;
    for (std::size_t i = 1; i + 1 <= S; ++i) {
        for (std::size_t j = i + 1; j <= S; ++j) {
            if (species_dist[i][j] > max_dist) {
                max_dist = species_dist[i][j];
            }
        }
    }
    // K is the number of classes in use. Bounds {1, 2} with a largest distance of 3.5 get a third
    // bound of 3.5 and K = 3; bounds {1, 4} stay as they are with K = 2. Without bounds, one class
    // reaches up to the largest distance.
    int K;
    if (nb == 0) {
        class_bound[1] = max_dist;
        K = 1;
    } else if (max_dist > class_bound[nb]) {
        class_bound[nb + 1] = max_dist;
        K = nb + 1;
    } else {
        K = nb;
    }

    std::vector<std::vector<int>> plot_species(P + 1);
    for (std::size_t p = 1; p <= P; ++p) {
        for (std::size_t s = 1; s <= S; ++s) {
            const double v = plot_abund[p][s];
            // Only zeros, -0.0 included, drop out of a plot's species list; NaN and negative
            // abundances stay in and carry through to the results.
            if (v != v || v != 0.0) {
                plot_species[p].push_back(static_cast<int>(s));
            }
        }
    }
    for (std::size_t p = 1; p <= P; ++p) {
        double total = 0.0;
        for (int s : plot_species[p]) {
            total = total + plot_abund[p][s];
        }
        // Species start at 1, so slot 0 is free to keep the plot total, which the abund_type 2
        // correction needs after the abundances have become proportions. A plot without species
        // has total 0 but divides nothing.
        plot_abund[p][0] = total;
        for (int s : plot_species[p]) {
            plot_abund[p][s] = plot_abund[p][s] / plot_abund[p][0];
        }
    }

    // Tensors [a][b][slot], slot -1 .. K stored from offset 0.
    const std::size_t slots = static_cast<std::size_t>(K) + 2;
    // Slot -1 holds the total over classes, slot 0 the same-species pairings, and 1 .. K the
    // distance classes. With P = 2 and K = 2 there are 4 slots, so at(1, 1, -1) is 16 and at(1, 1,
    // 2) is 19.
    auto at = [&](std::size_t a, std::size_t b, int slot) {
        return (a * (P + 1) + b) * slots + static_cast<std::size_t>(slot + 1);
    };
    std::vector<float> abund_prod((P + 1) * (P + 1) * slots);
    std::vector<float> dist_prod(abund_prod.size());
    std::vector<float> pair_count(abund_prod.size());
    std::vector<float> dist_sum(abund_prod.size());

    for (std::size_t a = 1; a <= P; ++a) {
        // b starts at a, so the within-plot tensors [a][a] are filled too; the index stage needs
        // them beside every [a][b].
        for (std::size_t b = a; b <= P; ++b) {
            for (int s = -1; s <= K; ++s) {
                abund_prod[at(a, b, s)] = 0.0f;
                dist_prod[at(a, b, s)] = 0.0f;
                pair_count[at(a, b, s)] = 0.0f;
                dist_sum[at(a, b, s)] = 0.0f;
            }
            const std::vector<int>& list_a = plot_species[a];
            const std::vector<int>& list_b = plot_species[b];
            for (std::size_t i = 0; i < list_a.size(); ++i) {
                const int si = list_a[i];
                const double p = plot_abund[a][si];
                for (std::size_t j = 0; j < list_b.size(); ++j) {
                    const int sj = list_b[j];
                    double q = plot_abund[b][sj];
                    // Drawing a second individual of the same species without replacement: 3
                    // individuals out of 10 give p = 0.3 but q = (3 - 1) / (10 - 1) = 2/9. Within
                    // one plot i == j means the same species. A plot holding a single individual
                    // yields 0 / 0, hence NaN.
                    if (abund_type == 2 && a == b && i == j) {
                        const double N = plot_abund[a][0];
                        double t = q * N;
                        t = t - 1.0;
                        double u = N - 1.0;
                        q = t / u;
                    }
                    int slot;
                    double d;
                    if (si == sj) {
                        slot = 0;
                        d = 0.0;
                    } else {
                        d = species_dist[si][sj];
                        // Bounds are inclusive. A NaN distance lands in class 1, and a NaN first
                        // bound sends every pairing of different species there.
                        if (d <= class_bound[1] || d != d || class_bound[1] != class_bound[1]) {
                            slot = 1;
                        } else {
                            slot = 2;
                            // With bounds 1, 2, 4 a distance of 3 moves from slot 2 to slot 3,
                            // while a distance of 2 stays in slot 2. With K = 1 the search starts
                            // past the end, so the clamp below brings it back to class 1.
                            while (slot < K && d > class_bound[slot]) {
                                ++slot;
                            }
                            if (slot > K) {
                                slot = K;
                            }
                        }
                    }
                    const double w = q * p;
                    // Products are formed in double, then rounded to float before a float
                    // addition. Accumulating in double would change the low bits that exact
                    // comparisons look at.
                    abund_prod[at(a, b, slot)] = abund_prod[at(a, b, slot)] + static_cast<float>(w);
                    dist_prod[at(a, b, slot)] = dist_prod[at(a, b, slot)] + static_cast<float>(d * w);
                    pair_count[at(a, b, slot)] = pair_count[at(a, b, slot)] + 1.0f;
                    dist_sum[at(a, b, slot)] = dist_sum[at(a, b, slot)] + static_cast<float>(d);
                }
            }

            // Which classes received no pairing, read before anything is divided.
            std::vector<bool> empty(slots, false);
            bool any_pairing = false;
            for (int s = 0; s <= K; ++s) {
                empty[static_cast<std::size_t>(s + 1)] = pair_count[at(a, b, s)] == 0.0f;
                any_pairing = any_pairing || !empty[static_cast<std::size_t>(s + 1)];
            }
            // Unlike any_pairing this ignores slot 0: two plots that share their one species have
            // a pairing, but none between different species.
            bool any_different = false;
            for (int s = 1; s <= K; ++s) {
                any_different = any_different || !empty[static_cast<std::size_t>(s + 1)];
            }

            for (int s = 1; s <= K; ++s) {
                // Turns the sum into the class's weighted mean distance, so it must come before
                // abund_prod is normalised below. An empty class becomes 0 / 0, NaN.
                dist_prod[at(a, b, s)] = dist_prod[at(a, b, s)] / abund_prod[at(a, b, s)];
            }
            for (int s = 1; s <= K; ++s) {
                dist_sum[at(a, b, s)] = dist_sum[at(a, b, s)] / pair_count[at(a, b, s)];
            }
            for (int s = 0; s <= K; ++s) {
                // The abundance total includes same-species pairings, whereas the pair count total
                // below starts at class 1. The first mean thus covers all pairings, the second
                // only those of different species.
                abund_prod[at(a, b, -1)] = abund_prod[at(a, b, -1)] + abund_prod[at(a, b, s)];
            }
            for (int s = 1; s <= K; ++s) {
                pair_count[at(a, b, -1)] = pair_count[at(a, b, -1)] + pair_count[at(a, b, s)];
            }
            for (int s = 0; s <= K; ++s) {
                abund_prod[at(a, b, s)] = abund_prod[at(a, b, s)] / abund_prod[at(a, b, -1)];
            }
            for (int s = 1; s <= K; ++s) {
                pair_count[at(a, b, s)] = pair_count[at(a, b, s)] / pair_count[at(a, b, -1)];
            }
            for (int s = 1; s <= K; ++s) {
                const bool leave_out = empty_classes == EmptyClasses::skip &&
                                       empty[static_cast<std::size_t>(s + 1)];
                // Mean times share, summed over classes: means 2 and 4 with shares 0.25 and 0.5
                // give 2.5. When there is no pairing at all, empty classes are kept so that the
                // total is NaN rather than 0.
                if (!leave_out || !any_pairing) {
                    const float product = dist_prod[at(a, b, s)] * abund_prod[at(a, b, s)];
                    dist_prod[at(a, b, -1)] = product + dist_prod[at(a, b, -1)];
                }
                if (!leave_out || !any_different) {
                    const float product = dist_sum[at(a, b, s)] * pair_count[at(a, b, s)];
                    dist_sum[at(a, b, -1)] = product + dist_sum[at(a, b, -1)];
                }
            }
        }
    }

    Result result;
    const std::size_t n_pairs = P * (P > 0 ? P - 1 : 0) / 2;
    for (std::vector<double>& v : result.pairwise) {
        v.assign(n_pairs, unwritten);
    }
    double sum_within[4] = {0.0, 0.0, 0.0, 0.0};
    double sum_between[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t a = 1; a + 1 <= P; ++a) {
        // Slot 0 now holds the share of same-species pairings, so one minus it is the chance that
        // two draws differ in species.
        const double Da = 1.0 - static_cast<double>(abund_prod[at(a, a, 0)]);
        const float Ma_single = dist_prod[at(a, a, -1)];
        const double Ma = static_cast<double>(Ma_single);
        const float Pa_single = dist_sum[at(a, a, -1)];
        // A plot with one species and abund_type 1 has Da = 0 and a NaN ratio here, which reaches
        // only the third index.
        const double Ma_over_Da = Ma / Da;
        for (std::size_t b = a + 1; b <= P; ++b) {
            const double Db = 1.0 - static_cast<double>(abund_prod[at(b, b, 0)]);
            const double Dab = 1.0 - static_cast<double>(abund_prod[at(a, b, 0)]);
            const float Mb_single = dist_prod[at(b, b, -1)];
            const double Mb = static_cast<double>(Mb_single);
            const double Mab = static_cast<double>(dist_prod[at(a, b, -1)]);
            const float Pb_single = dist_sum[at(b, b, -1)];
            const double Pab = static_cast<double>(dist_sum[at(a, b, -1)]);

            // Added in float before widening; adding the widened values could give different low
            // bits.
            const float Ma_plus_Mb = Ma_single + Mb_single;
            const float Pa_plus_Pb = Pa_single + Pb_single;
            const double within[4] = {
                (Da + Db) * 0.5,
                static_cast<double>(Ma_plus_Mb) * 0.5,
                (Ma_over_Da + Mb / Db) * 0.5,
                static_cast<double>(Pa_plus_Pb) * 0.5,
            };
            const double between[4] = {Dab, Mab, Mab / Dab, Pab};
            // Pairs run row by row through the upper triangle. For P = 4, pair (1, 2) is at 0, (2,
            // 3) at 4 - 1 + 0 = 3 and (3, 4) at 8 - 3 + 0 = 5, the last of six.
            const std::size_t position = (a - 1) * P - a * (a - 1) / 2 + (b - a - 1);
            for (int x = 0; x < 4; ++x) {
                result.pairwise[x][position] = 1.0 - within[x] / between[x];
                sum_within[x] = sum_within[x] + within[x];
                sum_between[x] = sum_between[x] + between[x];
            }
        }
    }
    for (int x = 0; x < 4; ++x) {
        // A ratio of sums, not the mean of the pairwise indices, so one NaN pair makes that global
        // NaN. With fewer than two plots both sums are 0 and the result is NaN.
        result.global[x] = 1.0 - sum_within[x] / sum_between[x];
    }
    return result;
}

}  // namespace literal

#endif
