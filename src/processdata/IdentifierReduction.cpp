/*
 * Groups records by the joined values of their key properties and merges each group into one
 * record. The first record of a key is copied into an ordered map, and later ones are folded into
 * that copy by the base class's merge. The map is then emptied into the result, so the output
 * follows the keys and not the input order.
 */
#include "processdata/IdentifierReduction.hpp"

#include <map>
#include <stdexcept>
#include <utility>

#include "logging/LogStream.hpp"

namespace Common::Metrics::Reduction {

using Logging::SeverityLevels;

IdentifierReduction::IdentifierReduction(std::vector<std::string> keyProperties,
                                         ReplacementPairs replacementPairs)
    : Reduction(std::move(replacementPairs)), keyProperties_(std::move(keyProperties)) {}

std::vector<MetricRecord> IdentifierReduction::reduced(const std::vector<MetricRecord>& records) {
    if (keyProperties_.empty()) {
        throw std::runtime_error("Cannot reduce data.  Reduction properties are not specified.");
    }
    const bool debug = Logging::getLog().level() <= SeverityLevels::Debug;
    std::map<std::string, MetricRecord> stored;
    std::string key;
    for (const MetricRecord& record : records) {
        key.clear();
        for (const std::string& name : keyProperties_) {
            const Property* property = RecordMerge::findProperty(record, name);
            // One record without a key property fails the whole call; the groups built so far are
            // local and go with it.
            if (property == nullptr) {
                throw std::runtime_error(
                    "Unexpected message encountered while reducing data.  Reduction field(s) are missing.");
            }
            key += property->value;
        }
        if (debug) {
            Logging::log(SeverityLevels::Debug) << "Reducing with key value: " << key;
        }
        auto found = stored.find(key);
        if (found == stored.end()) {
            if (debug) {
                Logging::log(SeverityLevels::Debug) << "No matching record for reduction using " << key;
            }
            stored.emplace(key, record);
        } else {
            if (debug) {
                Logging::log(SeverityLevels::Debug) << "Found a matching record for reduction using " << key;
            }
            // The target is the stored copy, so the input stays as it was. With "Command" as the
            // key, commands a, b, a give two records, the third merged into the first.
            merge(found->second, record);
        }
    }
    std::vector<MetricRecord> result;
    result.reserve(stored.size());
    for (auto& entry : stored) {
        result.push_back(std::move(entry.second));
    }
    return result;
}

}  // namespace Common::Metrics::Reduction
