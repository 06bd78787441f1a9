// The schema files installed with the agent accept the documents the program
// relies on and refuse those it could not use.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "plugin/JsonSchemaValidator.hpp"

namespace {

using Common::Plugin::JsonSchemaValidator;

struct SchemaCase {
    const char* schema;
    const char* document;
    bool valid;
};

void PrintTo(const SchemaCase& row, std::ostream* out) { *out << row.schema << " " << row.document; }

class SchemaFile : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(SchemaFile, JudgesTheDocument) {
    const SchemaCase& row = GetParam();
    JsonSchemaValidator validator;
    validator.loadSchema(std::string(ORBEL_PLUGIN_SCHEMA_DIR) + "/" + row.schema);
    EXPECT_EQ(validator.validate(nlohmann::json::parse(row.document), true), row.valid)
        << row.schema << " " << row.document << "\n"
        << validator.errorText();
}

constexpr const char* definition = "definitionSchema.json";
constexpr const char* message = "userMessageSchema.json";
constexpr const char* identifiers = "identifierSchema.json";

INSTANTIATE_TEST_SUITE_P(
    Definitions, SchemaFile,
    ::testing::Values(SchemaCase{definition, R"({"name": "App", "pluginLocation": "/opt/app.sh"})", true},
                      SchemaCase{definition, R"({"name": "App", "pluginLocation": "/a", "description": "d"})", true},
                      SchemaCase{definition, R"({"pluginLocation": "/opt/app.sh"})", false},
                      SchemaCase{definition, R"({"name": "App"})", false},
                      SchemaCase{definition, R"({"name": "", "pluginLocation": "/a"})", false},
                      SchemaCase{definition, R"({"name": "App", "pluginLocation": ""})", false},
                      SchemaCase{definition, R"({"name": 1, "pluginLocation": "/a"})", false},
                      SchemaCase{definition, R"({"name": "App", "pluginLocation": ["/a"]})", false},
                      SchemaCase{definition, R"({"name": "App", "pluginLocation": "/a", "args": "-v"})", false},
                      SchemaCase{definition, R"(["App", "/a"])", false}));

INSTANTIATE_TEST_SUITE_P(
    Messages, SchemaFile,
    ::testing::Values(
        SchemaCase{message, R"({"groupName": "App"})", true},
        SchemaCase{message,
                   R"({"groupName": "App", "metrics": [{"metricName": "Latency", "value": 12.5}],
                       "properties": [{"property_name": "Tier", "property_value": "gold"}],
                       "identifier": "node-1", "resource": "db1", "custom": {"kept": true}})",
                   true},
        SchemaCase{message, R"({"groupName": "App", "guid": "0f8fad5b-d9cb-469f-a165-70867728950e"})", true},
        SchemaCase{message, R"({"metrics": []})", false},
        SchemaCase{message, R"({"groupName": 5})", false},
        SchemaCase{message, R"({"groupName": "App", "metrics": [{"value": 1}]})", false},
        SchemaCase{message, R"({"groupName": "App", "metrics": [{"metricName": "L", "value": "12"}]})", false},
        SchemaCase{message, R"({"groupName": "App", "metrics": {"metricName": "L", "value": 1}})", false},
        SchemaCase{message, R"({"groupName": "App", "properties": [{"property_name": "T"}]})", false},
        SchemaCase{message, R"({"groupName": "App", "properties": [{"property_name": "T", "property_value": 1}]})",
                   false},
        SchemaCase{message, R"({"groupName": "App", "identifier": 7})", false},
        SchemaCase{message, R"({"groupName": "App", "resource": ""})", false},
        SchemaCase{message, R"({"groupName": "App", "guid": "not-a-guid"})", false},
        SchemaCase{message, R"("App")", false}));

INSTANTIATE_TEST_SUITE_P(
    Identifiers, SchemaFile,
    ::testing::Values(
        SchemaCase{identifiers, "[]", true},
        SchemaCase{identifiers, R"([{"guid": "0f8fad5b-d9cb-469f-a165-70867728950e", "identifier": "node-1"}])", true},
        SchemaCase{identifiers, R"([{"identifier": "node-1"}])", false},
        SchemaCase{identifiers, R"([{"guid": "0f8fad5b-d9cb-469f-a165-70867728950e"}])", false},
        SchemaCase{identifiers, R"([{"guid": "0f8fad5b", "identifier": "node-1"}])", false},
        SchemaCase{identifiers, R"([{"guid": "0f8fad5b-d9cb-469f-a165-70867728950e", "identifier": ""}])", false},
        SchemaCase{identifiers, R"({"guid": "0f8fad5b-d9cb-469f-a165-70867728950e", "identifier": "node-1"})",
                   false}));

}  // namespace
