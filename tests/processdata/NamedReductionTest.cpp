/*
 * Checks that NamedReduction assigns process records to named workloads and folds each workload
 * into one record. The workloads are tried in list order, the first with a matching condition
 * takes the record, and the remainder goes to <Other>. With the caching flag on, the workload of a
 * PID from the latest reduce can be asked for afterwards. The other tests cover a condition on a
 * property the record lacks, an unsupported field and an empty workload list.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Records.hpp"
#include "processdata/NamedReduction.hpp"

using namespace Testing;
using Common::Metrics::Reduction::NamedReduction;
using Common::ProcessData::NamedWorkload;

namespace {

const Common::Metrics::Reduction::ReplacementPairs pairs{
    {"Command", "<Multi>"}, {"Login", "<Multi>"}, {"PID", "-1"}};

TEST(NamedReduction, FirstMatchingWorkloadWinsAndTheRestIsOther) {
    // One matching condition is enough for an OR workload, and the text may be just a part of the
    // value: "post" is found in "postgres", so Any would take records 2 and 3 if it came first.
    const std::vector<NamedWorkload> workloads{
        {"Web", NamedWorkload::Operation::OR, {{"User", "www"}, {"Command", "nginx"}}},
        {"Db", NamedWorkload::Operation::OR, {{"Command", "postgres"}, {"Command", ""}}},
        {"Any", NamedWorkload::Operation::OR, {{"Full_Command", "--serve"}, {"Command", "post"}}},
    };
    NamedReduction reduction(workloads, true, pairs);
    std::vector<MetricRecord> records{
        process("1", "0", "nginx", "root", 1),    // Web by command
        process("2", "0", "postgres", "www", 2),  // Web and Db and Any match: Web first
        process("3", "0", "postgres", "pg", 4),   // Db before Any
        process("4", "0", "bash", "root", 8),     // none (empty text never matches, no Full_Command)
        process("5", "0", "Nginx", "root", 16),   // case-sensitive: none
    };
    reduction.reduce(records);
    // The output order does not follow the input, whose first record belongs to Web.
    EXPECT_EQ(values(records, "Workload"), (std::vector<std::string>{"<Other>", "Db", "Web"}));
    // The inputs are distinct powers of two, so each sum tells its members: 24 is 8 + 16 for
    // <Other>, 4 is record 3 alone for Db, and 3 is 1 + 2 for Web.
    std::vector<double> users;
    for (const auto& r : records) {
        users.push_back(std::get<double>(metric(r, "User")));
    }
    EXPECT_EQ(users, (std::vector<double>{24, 4, 3}));
    // Web joins the logins root and www; they differ, so the text from the pairs replaces them.
    EXPECT_EQ(property(records[2], "Login"), "<Multi>");
    EXPECT_EQ(reduction.workloadFor("2"), "Web");
    EXPECT_EQ(reduction.workloadFor("4"), "<Other>");
    // A PID that was not part of the reduce gives an empty text, which keeps it apart from a PID
    // that matched nothing and belongs to <Other>.
    EXPECT_EQ(reduction.workloadFor("9"), "");

    std::vector<MetricRecord> next{process("7", "0", "postgres", "pg", 1)};
    reduction.reduce(next);
    EXPECT_EQ(reduction.workloadFor("2"), "") << "the cache is rebuilt on every reduce";
    EXPECT_EQ(reduction.workloadFor("7"), "Db");
}

TEST(NamedReduction, MissingPropertyIsLoggedAndDoesNotMatch) {
    DebugLog log;
    // Caching is off here, so the PID map must stay empty although a record is reduced.
    NamedReduction reduction({{"F", NamedWorkload::Operation::OR, {{"Full_Command", "x"}}}}, false, pairs);
    std::vector<MetricRecord> records{process("1", "0", "x", "x", 1)};
    reduction.reduce(records);
    EXPECT_EQ(values(records, "Workload"), std::vector<std::string>{"<Other>"});
    EXPECT_TRUE(reduction.workloadByPid().empty());
    const auto text = log.text();
    EXPECT_NE(
        text.find("Reduction contains value cannot be evaluated.  Property 'Full_Command' is not available"),
        std::string::npos);
    EXPECT_NE(text.find("<Other> for c: x l: x f: "), std::string::npos);
}

TEST(NamedReduction, Failures) {
    // The inner catch checks the message and rethrows, because EXPECT_THROW only checks the type
    // and needs the exception to reach it.
    EXPECT_THROW(
        {
            try {
                // A condition on the login is written as User, so the property name Login is
                // refused, already by the constructor.
                NamedReduction({{"W", NamedWorkload::Operation::OR, {{"Login", "x"}}}}, true, pairs);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unsupported reduction field: Login");
                throw;
            }
        },
        std::runtime_error);

    // An empty list passes the constructor and fails only in reduce, which must leave the records
    // as they were.
    NamedReduction empty({}, true, pairs);
    std::vector<MetricRecord> records{process("1", "0", "x", "x", 1)};
    const auto before = records;
    try {
        empty.reduce(records);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot reduce data. Reduction properties are not specified.");
    }
    EXPECT_EQ(records, before);
}

}  // namespace
