#include "processdata/TopNCut.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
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
    // Heaviest first; equal weights keep their input order. Only the kept records and the
    // first of the rest need their places, so the rest is never sorted.
    struct Ranked {
        double weight;
        std::size_t index;
    };
    std::vector<Ranked> ranked(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A weight that is not a number ranks as 0 instead of breaking the ordering.
        const double weight = records[i].weight;
        ranked[i] = Ranked{std::isnan(weight) ? 0.0 : weight, i};
    }
    const auto before = [](const Ranked& a, const Ranked& b) {
        return a.weight > b.weight || (a.weight == b.weight && a.index < b.index);
    };
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), before);
    std::sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), before);

    MetricRecord other;
    if (foldRest_) {
        // The rest is folded in list order, which walks memory forwards; sums do not depend
        // on the order. The list itself is not touched until nothing can fail.
        std::vector<char> kept(n, 0);
        for (std::size_t i = 0; i < keep; ++i) {
            kept[ranked[i].index] = 1;
        }
        const std::size_t first = ranked[keep].index;
        kept[first] = 1;
        other = records[first];
        const Property* firstNewData = RecordMerge::findProperty(other, "new_data");
        bool anyNewData = firstNewData != nullptr && firstNewData->value == "true";
        for (std::size_t i = 0; i < n; ++i) {
            if (kept[i] != 0) {
                continue;
            }
            const MetricRecord& source = records[i];
            RecordMerge::addMetrics(other, source);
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
        cut.push_back(std::move(records[ranked[i].index]));
    }
    if (foldRest_) {
        cut.push_back(std::move(other));
    }
    records = std::move(cut);
}

}  // namespace Common::Metrics::Reduction
