/*
 * Adds one process record into another. A merge first pairs each source metric with its place in
 * the target and checks that the types can be summed, then looks up "new_data" on both sides, and
 * only then changes weight, metrics and properties. Pairing has a fast path that remembers
 * positions in a fixed array and a general path that searches again while adding and can append
 * metrics. The lookups take a position hint and fall back to a scan, so a wrong hint affects
 * speed, not whether a name is found.
 */
#include "processdata/RecordMerge.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <variant>

namespace Common::Metrics::Reduction {

namespace {

const std::string newDataKey = "new_data";

// The hinted item wins if its name fits, even when an earlier item has the same name; otherwise
// the first match is returned. The pointer refers into the vector and is valid only until that
// grows.
template <typename T>
const T* findNamed(const std::vector<T>& items, std::string_view name, std::size_t hint,
                   std::string T::*field) {
    if (hint < items.size() && items[hint].*field == name) {
        return &items[hint];
    }
    for (const auto& item : items) {
        if (item.*field == name) {
            return &item;
        }
    }
    return nullptr;
}

// Signed sums wrap like the unsigned ones instead of overflowing.
template <typename S, typename U>
S wrappingSum(S a, S b) {
    // For 32 bits, 2147483647 + 1 is added as unsigned 2147483648 and converts back to
    // -2147483648.
    return static_cast<S>(static_cast<U>(a) + static_cast<U>(b));
}

// Both values must hold the same alternative, or std::get throws halfway through a merge;
// checkSummable has to run first.
void addValue(MetricValue& target, const MetricValue& source) {
    switch (target.index()) {
        case 1:
            std::get<1>(target) += std::get<1>(source);
            break;
        case 2:
            std::get<2>(target) += std::get<2>(source);
            break;
        case 3:
            std::get<3>(target) =
                wrappingSum<std::int32_t, std::uint32_t>(std::get<3>(target), std::get<3>(source));
            break;
        case 4:
            std::get<4>(target) += std::get<4>(source);
            break;
        case 5:
            std::get<5>(target) =
                wrappingSum<std::int64_t, std::uint64_t>(std::get<5>(target), std::get<5>(source));
            break;
        default:
            break;
    }
}

void checkSummable(const MetricValue& target, const MetricValue& source) {
    if (target.index() != source.index()) {
        throw std::runtime_error("Metric type mismatch.");
    }
    if (target.index() == 0) {
        throw std::runtime_error("Metrics should not be strings.");
    }
    // Catches a variant that lost its value in a failed assignment: its index is then
    // variant_npos, the largest size_t.
    if (target.index() >= std::variant_size_v<MetricValue>) {
        throw std::runtime_error("Attempt to sum unknown metric value type");
    }
}

}  // namespace

const Metric* RecordMerge::findMetric(const MetricRecord& record, std::string_view name, std::size_t hint) {
    return findNamed(record.metrics, name, hint, &Metric::name);
}

const Property* RecordMerge::findProperty(const MetricRecord& record, std::string_view key,
                                          std::size_t hint) {
    return findNamed(record.properties, key, hint, &Property::key);
}

Property* RecordMerge::findProperty(MetricRecord& record, std::string_view key, std::size_t hint) {
    // The cast is sound because the record was passed in as non-const.
    return const_cast<Property*>(findProperty(static_cast<const MetricRecord&>(record), key, hint));
}

// Records of one group carry the same metric names in the same order, so each source
// metric is looked for at its own position first and the positions are kept for the sum.
class RecordMerge::MetricMatch {
public:
    MetricMatch(const MetricRecord& target, const MetricRecord& source) {
        const std::size_t n = source.metrics.size();
        // The position array has a fixed size to avoid an allocation per merge, so a source with
        // 65 metrics takes the general path.
        if (n > positions_.size()) {
            general_ = true;
        }
        for (std::size_t i = 0; i < n && !general_; ++i) {
            const Metric* existing = findMetric(target, source.metrics[i].name, i);
            if (existing == nullptr) {
                general_ = true;
                break;
            }
            checkSummable(existing->value, source.metrics[i].value);
            // With target metrics User, RSS and source metrics RSS, User the positions become 1,
            // 0.
            positions_[i] = static_cast<std::uint32_t>(existing - target.metrics.data());
        }
        // The fast loop may have stopped partway, so the general check starts over from the first
        // metric.
        if (general_) {
            checkGeneral(target, source);
        }
    }

    // Must get the same two records the match was built from, with their metric lists unchanged,
    // because the stored positions are used without another check.
    void apply(MetricRecord& target, const MetricRecord& source) const {
        if (general_) {
            addGeneral(target, source);
            return;
        }
        for (std::size_t i = 0; i < source.metrics.size(); ++i) {
            addValue(target.metrics[positions_[i]].value, source.metrics[i].value);
        }
    }

private:
    // Metrics new to the target, or a name repeated in the source.
    static void checkGeneral(const MetricRecord& target, const MetricRecord& source) {
        for (std::size_t i = 0; i < source.metrics.size(); ++i) {
            const Metric& metric = source.metrics[i];
            const Metric* existing = findMetric(target, metric.name, i);
            if (existing == nullptr) {
                // A name repeated in the source is summed into its own first copy.
                for (std::size_t j = 0; j < i && existing == nullptr; ++j) {
                    if (source.metrics[j].name == metric.name) {
                        existing = &source.metrics[j];
                    }
                }
            }
            // A metric with no counterpart needs no check, since it is copied as it is.
            if (existing != nullptr) {
                checkSummable(existing->value, metric.value);
            }
        }
    }

    static void addGeneral(MetricRecord& target, const MetricRecord& source) {
        for (std::size_t i = 0; i < source.metrics.size(); ++i) {
            const Metric& metric = source.metrics[i];
            // Looked up anew for each metric, because push_back may move the list. With no A in
            // the target, source metrics A=1 and A=2 first append A=1 and then raise it to 3.
            auto* existing = const_cast<Metric*>(findMetric(target, metric.name, i));
            if (existing == nullptr) {
                target.metrics.push_back(metric);
            } else {
                addValue(existing->value, metric.value);
            }
        }
    }

    // Filled only for the source's metrics on the fast path; the other entries are never set and
    // must not be read.
    std::array<std::uint32_t, 64> positions_;
    bool general_ = false;
};

// Sums metrics alone: weight and properties of the target, "new_data" included, are left to the
// caller.
void RecordMerge::addMetrics(MetricRecord& target, const MetricRecord& source) {
    MetricMatch(target, source).apply(target, source);
}

void RecordMerge::merge(MetricRecord& target, const MetricRecord& source, const ReplacementPairs& pairs) {
    // Built before the weight changes, as its constructor throws on metrics that cannot be summed.
    const MetricMatch match(target, source);
    Property* targetNewData = findProperty(target, newDataKey);
    const Property* sourceNewData = findProperty(source, newDataKey);
    if (targetNewData == nullptr || sourceNewData == nullptr) {
        throw std::runtime_error("Required property " + newDataKey + " not found");
    }

    target.weight += source.weight;
    match.apply(target, source);
    // Once "true" the flag stays so; a source with another value does not clear it.
    if (sourceNewData->value == "true") {
        targetNewData->value = "true";
    }
    for (std::size_t i = 0; i < target.properties.size(); ++i) {
        Property& property = target.properties[i];
        // This text already marks a disagreement, so further sources cannot change it.
        if (property.value == "<Multi>") {
            continue;
        }
        for (const auto& [key, replacement] : pairs) {
            if (property.key != key) {
                continue;
            }
            const Property* other = findProperty(source, key, i);
            // A key the source lacks counts as a disagreement. Properties found only in the source
            // are not carried over.
            if (other == nullptr || other->value != property.value) {
                property.value = replacement;
            }
            // The first pair for a key decides; later pairs with the same key have no effect.
            break;
        }
    }
}

}  // namespace Common::Metrics::Reduction
