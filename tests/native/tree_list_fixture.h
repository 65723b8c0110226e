// Tree lists for the native tests: the arrays of one cophen call, the
// literal routines and the direct way run on them, and random plain trees.

#ifndef PHYLOPART_TEST_TREE_LIST_FIXTURE_H
#define PHYLOPART_TEST_TREE_LIST_FIXTURE_H

#include "fixtures.h"
#include "legacy_tree_routines.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tree_list_fixture {

inline constexpr double nan_sentinel = std::numeric_limits<double>::quiet_NaN();

// The arrays of one cophen call.
struct TreeList {
    int root = worked_example::root;
    int maxnode = worked_example::maxnode;
    int endofclade = worked_example::endofclade;
    Ints anc = worked_example::anc;
    Ints des = worked_example::des;
    Doubles edges = worked_example::edges;
    Doubles cophen = Doubles(16, 0.0);

    Doubles sorted() const {
        Doubles sortededges(edges.size(), 0.0);
        sortedges(edges, sortededges, des);
        return sortededges;
    }

    // The literal routines; the message of what they threw, or "".
    std::string literal(Doubles& cophenetic) const {
        cophenetic = cophen;
        try {
            const Doubles sortededges = sorted();
            Doubles vcv = cophen;
            vcv_internal(maxnode, root, endofclade, anc, des, sortededges, vcv);
            vcv_to_cophenetic(root, vcv, cophenetic);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // The fast path into a buffer of NaN sentinels.
    PlainTreeRun fast(Doubles& cophenetic, const InterruptPoll& poll = {}) const {
        cophenetic.assign(cophen.size(), nan_sentinel);
        return plain_tree_cophenetic(root, maxnode, endofclade, anc, des, sorted(), cophen.data(),
                                     cophen.size(), cophenetic.data(), poll);
    }
};

// Edge lengths whose sums depend on the order of the additions, and the
// zeros and signs that additions treat apart.
inline double random_length(std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    switch (random() % 9) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return -3.0 * unit(random);
        case 3: return (random() % 2 ? 1.0 : -1.0) * 1e16 * (1.0 + unit(random));
        case 4: return std::ldexp(unit(random), -40);
        default: return 3.0 * unit(random);
    }
}

// A random plain tree list: random tip numbers, nodes of one to five
// children, sometimes a ladder, internal nodes numbered down from the root, up from it or at
// random, rows in tree order or shuffled, rows past ENDOFCLADE, values past
// the matrix. `internal` receives, by node number, the internal nodes below
// each internal node (itself included).
inline TreeList random_plain_tree(std::mt19937& random, int n_tips, std::vector<Ints>* internal) {
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // Clades built bottom-up; ids 0..n_tips - 1 are tips, the rest internal.
    std::vector<Ints> children;
    Ints items(static_cast<std::size_t>(n_tips));
    std::iota(items.begin(), items.end(), 0);
    int unary = 0;
    const bool ladder = random() % 5 == 0;
    while (items.size() > 1 && (items.size() > 6 || random() % 5 != 0)) {
        std::size_t size = 2 + (random() % 3 == 0 ? below(4) : 0);
        if (unary < 3 && random() % 15 == 0) {
            size = 1;
            ++unary;
        }
        size = std::min(size, items.size());
        Ints group;
        for (std::size_t k = 0; k < size; ++k) {
            // A ladder takes the newest clade into the next one.
            const std::size_t at = ladder && k == 0 ? items.size() - 1 : below(items.size());
            group.push_back(items[at]);
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (random() % 12 == 0) group.push_back(-1);  // a node without tips of its own
        children.push_back(group);
        items.push_back(n_tips + static_cast<int>(children.size()) - 1);
    }
    children.push_back(items);  // the root's
    const int root_id = n_tips + static_cast<int>(children.size()) - 1;

    // Internal nodes in preorder, then node numbers.
    Ints preorder;
    Ints stack{root_id};
    while (!stack.empty()) {
        const int id = stack.back();
        stack.pop_back();
        if (id < n_tips) continue;
        preorder.push_back(id);
        for (const int c : children[static_cast<std::size_t>(id - n_tips)]) {
            if (c >= 0) stack.push_back(c);
        }
    }
    // Nodes without tips of their own become extra internal nodes.
    int n_internal = static_cast<int>(children.size());
    for (Ints& group : children) {
        for (int& c : group) {
            if (c < 0) {
                c = n_tips + n_internal++;
                preorder.push_back(c);
            }
        }
    }
    children.resize(static_cast<std::size_t>(n_internal));
    Ints number(static_cast<std::size_t>(n_tips + n_internal));
    Ints tips(static_cast<std::size_t>(n_tips));
    std::iota(tips.begin(), tips.end(), 1);
    if (random() % 3 != 0) std::shuffle(tips.begin(), tips.end(), random);
    std::copy(tips.begin(), tips.end(), number.begin());
    Ints inner(static_cast<std::size_t>(n_internal - 1));
    std::iota(inner.begin(), inner.end(), n_tips + 2);
    switch (random() % 3) {
        case 0: break;  // growing from the root down
        case 1: std::reverse(inner.begin(), inner.end()); break;
        default: std::shuffle(inner.begin(), inner.end(), random);
    }
    number[static_cast<std::size_t>(root_id)] = n_tips + 1;
    for (std::size_t k = 1; k < preorder.size(); ++k) {
        number[static_cast<std::size_t>(preorder[k])] = inner[k - 1];
    }

    TreeList list;
    list.root = n_tips + 1;
    list.maxnode = n_tips + n_internal;
    list.anc.clear();
    list.des.clear();
    for (const int id : preorder) {
        for (const int c : children[static_cast<std::size_t>(id - n_tips)]) {
            list.anc.push_back(number[static_cast<std::size_t>(id)]);
            list.des.push_back(number[static_cast<std::size_t>(c)]);
        }
    }
    if (random() % 2 == 0) {
        Ints rows(list.anc.size());
        std::iota(rows.begin(), rows.end(), 0);
        std::shuffle(rows.begin(), rows.end(), random);
        Ints anc, des;
        for (const int r : rows) {
            anc.push_back(list.anc[static_cast<std::size_t>(r)]);
            des.push_back(list.des[static_cast<std::size_t>(r)]);
        }
        list.anc = anc;
        list.des = des;
    }
    list.endofclade = static_cast<int>(list.anc.size());
    if (random() % 4 == 0) {
        for (std::size_t k = below(4); k > 0; --k) {
            list.anc.push_back(static_cast<int>(random() % 5) - 1);
            list.des.push_back(static_cast<int>(below(static_cast<std::size_t>(list.maxnode) + 4)) - 1);
        }
        list.anc.push_back(n_tips + 1);
    }
    list.edges.resize(std::max(list.anc.size(), list.des.size()) + 1 + below(3));
    for (double& e : list.edges) e = random_length(random);
    list.cophen.assign(static_cast<std::size_t>(n_tips) * static_cast<std::size_t>(n_tips), 0.0);
    for (std::size_t k = below(4); k > 0; --k) list.cophen.push_back(random_length(random));

    if (internal != nullptr) {
        internal->assign(static_cast<std::size_t>(list.maxnode) + 1, {});
        for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
            const int node = number[static_cast<std::size_t>(*it)];
            Ints& mine = (*internal)[static_cast<std::size_t>(node)];
            mine.push_back(node);
            for (const int c : children[static_cast<std::size_t>(*it - n_tips)]) {
                if (c < n_tips) continue;
                const Ints& theirs = (*internal)[static_cast<std::size_t>(number[static_cast<std::size_t>(c)])];
                mine.insert(mine.end(), theirs.begin(), theirs.end());
            }
        }
    }
    return list;
}

inline int random_size(std::mt19937& random) {
    switch (random() % 10) {
        case 0: return 1 + static_cast<int>(random() % 3);
        case 1: return 100 + static_cast<int>(random() % 200);
        default: return 2 + static_cast<int>(random() % 40);
    }
}

}  // namespace tree_list_fixture

#endif  // PHYLOPART_TEST_TREE_LIST_FIXTURE_H
