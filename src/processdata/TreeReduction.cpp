/*
 * Collapses each tree of process records into its root. Records become nodes sorted by base value,
 * so parents are found by binary search and linked by index. Each chain is then followed upwards
 * until its parent is a stop value or absent, or until it loops, which settles the root of every
 * node on it. Roots are copied to the result first and all other nodes are merged straight into
 * their root's copy, leaving the input untouched.
 */
#include "processdata/TreeReduction.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "logging/LogStream.hpp"
#include "processdata/PhaseTimer.hpp"

namespace Common::Metrics::Reduction {

using Logging::SeverityLevels;

namespace {

// Marks an index that is not set.
constexpr std::size_t none = static_cast<std::size_t>(-1);

struct Node {
    std::string_view base;
    std::string_view parent;
    const MetricRecord* record = nullptr;
    // Indexes refer to the sorted list without duplicates, so they may be set only once sorting
    // and erasing are done.
    std::size_t parentIndex = none;
    bool parentStops = false;
    std::size_t root = none;
};

}  // namespace

// With no replacement pairs a merge leaves the root's properties as they are, apart from
// "new_data".
TreeReduction::TreeReduction(std::string baseProperty, std::string parentProperty,
                             std::vector<std::string> stopValues)
    : Reduction({}),
      baseProperty_(std::move(baseProperty)),
      parentProperty_(std::move(parentProperty)),
      stopValues_(std::move(stopValues)) {}

std::vector<MetricRecord> TreeReduction::reduced(const std::vector<MetricRecord>& records) {
    if (baseProperty_.empty() || parentProperty_.empty()) {
        throw std::runtime_error("Base and parent properties must be specified for tree reductions");
    }
    const bool debug = Logging::getLog().level() <= SeverityLevels::Debug;
    PhaseTimer timer;

    // Views into `records`, which stays untouched.
    std::vector<Node> nodes;
    nodes.reserve(records.size());
    for (const MetricRecord& record : records) {
        const Property* base = RecordMerge::findProperty(record, baseProperty_);
        if (base == nullptr) {
            throw std::runtime_error(
                "Unexpected message encountered while reducing data.  Reduction base property field is "
                "missing.");
        }
        const Property* parent = RecordMerge::findProperty(record, parentProperty_);
        if (parent == nullptr) {
            throw std::runtime_error(
                "Unexpected message encountered while reducing data.  Reduction parent property field is "
                "missing.");
        }
        nodes.push_back(Node{base->value, parent->value, &record});
    }
    // Sorted by base value; of records sharing one, the first in the list stands for it.
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.base < b.base; });
    nodes.erase(std::unique(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.base == b.base; }),
                nodes.end());
    timer.lap("TreeReduction - initial map building complete");

    for (Node& node : nodes) {
        // Relies on the sort above. Values compare as text, so "10" comes before "9".
        auto parent = std::lower_bound(nodes.begin(), nodes.end(), node.parent,
                                       [](const Node& n, std::string_view value) { return n.base < value; });
        if (parent == nodes.end() || parent->base != node.parent) {
            if (debug) {
                Logging::log(SeverityLevels::Debug)
                    << node.parent << " is not in the message list, adding to stop values";
            }
            stopValues_.emplace_back(node.parent);
        } else {
            node.parentIndex = static_cast<std::size_t>(parent - nodes.begin());
        }
    }
    timer.lap("TreeReduction - removal of dead parents complete");

    // The set holds views into stopValues_, so it is built after the last value is added; growing
    // the vector could leave them dangling.
    std::unordered_set<std::string_view> stops(stopValues_.begin(), stopValues_.end());
    for (Node& node : nodes) {
        // A stop value ends the chain below it: with 5 under 3, 3 under 1 and stop value 1, record
        // 3 is the root of 5.
        node.parentStops = node.parentIndex == none || stops.count(node.parent) != 0;
    }
    // Walk each chain once; every node on the walk gets the root found at its end.
    std::vector<std::size_t> path;
    // Place of each node on the current walk; meeting a node that already has one means the chain
    // loops.
    std::vector<std::size_t> pathPosition(nodes.size(), none);
    for (std::size_t start = 0; start < nodes.size(); ++start) {
        path.clear();
        std::size_t current = start;
        std::size_t root = none;
        while (root == none) {
            // Joins a chain settled by an earlier walk, so no part of it is followed twice.
            if (nodes[current].root != none) {
                root = nodes[current].root;
            } else if (pathPosition[current] != none) {
                // A chain that loops back (reused process IDs) is cut at the loop's smallest base
                // value: that record becomes the one root of the loop and of all that hangs from it.
                root = *std::min_element(path.begin() + static_cast<std::ptrdiff_t>(pathPosition[current]),
                                         path.end());
            } else {
                pathPosition[current] = path.size();
                path.push_back(current);
                if (nodes[current].parentStops) {
                    root = current;
                } else {
                    current = nodes[current].parentIndex;
                }
            }
        }
        for (std::size_t index : path) {
            // A root gets its own index here, which is how the next loop recognises it. Positions
            // are cleared so the next walk does not take these nodes for a loop.
            nodes[index].root = root;
            pathPosition[index] = none;
        }
    }

    std::vector<MetricRecord> result;
    // Maps a node index to its place in the result. All roots are placed before any merge, because
    // a child can sort before its root. The result is therefore in base value order, not input
    // order.
    std::vector<std::size_t> resultIndex(nodes.size(), none);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].root == i) {
            if (debug) {
                Logging::log(SeverityLevels::Debug) << "Found root message with identifier " << nodes[i].base;
            }
            resultIndex[i] = result.size();
            result.push_back(*nodes[i].record);
        }
    }
    timer.lap("TreeReduction - map building for root nodes complete");

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::size_t root = nodes[i].root;
        if (root == i) {
            continue;
        }
        if (debug) {
            Logging::log(SeverityLevels::Debug)
                << "Collapsing " << nodes[i].base << " into parent " << nodes[root].base;
        }
        // Takes the child's original record, so each one is added exactly once however deep it
        // sits.
        merge(result[resultIndex[root]], *nodes[i].record);
    }
    timer.lap("TreeReduction - child process collapse complete");
    return result;
}

}  // namespace Common::Metrics::Reduction
