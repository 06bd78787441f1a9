#include "processdata/TopNCut.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>

namespace Common::Metrics::Reduction {

TopNCut::TopNCut(std::uint64_t maxResults, bool foldRest, std::vector<std::string> otherKeys,
                 ReplacementPairs replacementPairs)
    : maxResults_(maxResults),
      foldRest_(foldRest),
      otherKeys_(std::move(otherKeys)),
      replacementPairs_(std::move(replacementPairs)) {}

void TopNCut::apply(std::vector<MetricRecord>& records) const {
    const std::size_t n = records.size();
    if (maxResults_ >= n) {
        return;
    }
    const auto keep = static_cast<std::size_t>(maxResults_);
    // Sorted positions, so that a failure while folding leaves the list as it was.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so that records of equal weight keep their input order.
    std::stable_sort(order.begin(), order.end(), [&records](std::size_t a, std::size_t b) {
        return records[a].weight > records[b].weight;
    });

    MetricRecord other;
    if (foldRest_) {
        other = records[order[keep]];
        bool anyNewData = false;
        for (std::size_t i = keep; i < n; ++i) {
            const MetricRecord& source = records[order[i]];
            if (i > keep) {
                RecordMerge::checkMetrics(other, source);
                RecordMerge::addMetrics(other, source);
            }
            const Property* newData = RecordMerge::findProperty(source, "new_data");
            anyNewData = anyNewData || (newData != nullptr && newData->value == "true");
        }
        if (anyNewData) {
            if (Property* newData = RecordMerge::findProperty(other, "new_data")) {
                newData->value = "true";
            } else {
                other.properties.push_back(Property{"new_data", "true"});
            }
        }
        for (Property& property : other.properties) {
            auto pair = std::find_if(replacementPairs_.begin(), replacementPairs_.end(),
                                     [&property](const auto& p) { return p.first == property.key; });
            if (pair != replacementPairs_.end()) {
                property.value = pair->second;
            } else if (std::find(otherKeys_.begin(), otherKeys_.end(), property.key) != otherKeys_.end()) {
                property.value = "<Other>";
            }
        }
    }

    std::vector<MetricRecord> cut;
    cut.reserve(keep + 1);
    for (std::size_t i = 0; i < keep; ++i) {
        cut.push_back(std::move(records[order[i]]));
    }
    if (foldRest_) {
        cut.push_back(std::move(other));
    }
    records = std::move(cut);
}

}  // namespace Common::Metrics::Reduction
