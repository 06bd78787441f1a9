/*
 * Runs JsonSchemaValidator against real files in temporary directories and checks three things:
 * which files it refuses and with what text, what state a failed load leaves behind, and how
 * validation errors are collected. One table of bad files goes through both loadSchema and
 * validateFile, while the remaining tests each follow a single validator through a sequence of
 * calls. A schema must be loaded before validation gives a result; without one, validation throws
 * instead of returning false. The error text belongs to the latest validation, so a test that
 * reads it has to do so before validating again.
 */
#include "plugin/JsonSchemaValidator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <ostream>
#include <string>

#include "TestSupport.hpp"

namespace {

using Common::Plugin::JsonSchemaValidator;
using Testing::TempDir;
using Testing::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty object breaks this schema twice, since "name" and "count" are both required. {"name":
// "a", "count": 2} passes because "items" is optional.
const char* const twoMemberSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "type": "object",
  "required": ["name", "count"],
  "properties": {
    "name": {"type": "string"},
    "count": {"type": "integer"},
    "items": {"type": "array", "items": {"type": "string"}}
  }
})";

// Turns a thrown runtime_error into its text so that a test can compare the message directly.
// Exceptions of other types pass through and fail the test. The marker returned when nothing is
// thrown matches none of the expected messages, so a missing error shows up as a failed
// comparison.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

struct FileCase {
    const char* label;
    // Prepares whatever should stand at the path. The "Missing" row does nothing here, so the path
    // stays unused.
    std::function<void(const std::string& path)> make;
    // Expected error: the prefix followed by the path, or (when `withPath` is
    // false) a text the message contains.
    const char* expected;
    bool withPath;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
// bytes of the row.
void PrintTo(const FileCase& row, std::ostream* out) { *out << row.label; }

class FileCheck : public ::testing::TestWithParam<FileCase> {};

// The same checks guard schemas and validated files, so both entry points are
// run against each case.
TEST_P(FileCheck, RefusesTheFileWithItsText) {
    const FileCase& row = GetParam();
    TempDir dir;
    const std::string path = dir.file("target.json");
    row.make(path);

    JsonSchemaValidator loader;
    const std::string loadError = errorOf([&] { loader.loadSchema(path); });
    EXPECT_FALSE(loader.isLoaded());
    // The path of the attempt is kept although nothing was loaded, so isLoaded() and not the path
    // tells whether there is a schema.
    EXPECT_EQ(loader.schemaPath(), path);

    // The second validator gets a good schema first. Otherwise validateFile would have no schema
    // to work with, and the error might say nothing about the file.
    JsonSchemaValidator validator;
    writeFile(dir.file("schema.json"), twoMemberSchema);
    validator.loadSchema(dir.file("schema.json"));
    const std::string validateError = errorOf([&] { validator.validateFile(path, true); });

    // Messages that end in the path are compared whole. The others are searched for a fragment,
    // because the rest of their wording is not fixed by the table.
    for (const std::string& error : {loadError, validateError}) {
        if (row.withPath) {
            EXPECT_EQ(error, row.expected + path);
        } else {
            EXPECT_THAT(error, HasSubstr(row.expected));
        }
    }
}

// nested(2) gives "[[]]": the depth is the number of arrays open at the innermost point.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Several rows also fix the order of the checks. The oversized file holds nothing but spaces,
// which would be a parse error if it were parsed, so its size must be judged first. The FIFO has
// no writer, and an ordinary blocking open for reading would hang there, so its type must be
// judged before it is opened. 65 levels is one more than the limit.
INSTANTIATE_TEST_SUITE_P(
    Files, FileCheck,
    ::testing::Values(
        FileCase{"Missing", [](const std::string&) {}, "File does not exist: ", true},
        FileCase{"Empty", [](const std::string& p) { writeFile(p, ""); }, "File is empty: ", true},
        FileCase{"Directory",
                 [](const std::string& p) {
                     std::filesystem::create_directory(p);
                     // The directory needs an entry, because an empty one is reported as an empty
                     // file, as the next row shows.
                     writeFile(p + "/inner", "x");
                 },
                 "File is a directory: ", true},
        FileCase{"EmptyDirectory", [](const std::string& p) { std::filesystem::create_directory(p); },
                 "File is empty: ", true},
        FileCase{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                 "File is not a regular file: ", true},
        FileCase{"NotJson", [](const std::string& p) { writeFile(p, "{\"a\": "); }, "parse error", false},
        FileCase{"TooDeep", [](const std::string& p) { writeFile(p, nested(65)); }, "nesting deeper than 64",
                 false},
        FileCase{"TooLarge",
                 [](const std::string& p) { writeFile(p, std::string(JsonSchemaValidator::maxFileSize + 1, ' ')); },
                 "File is too large: ", true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(JsonSchemaValidator, RefusesAnUnreadableFile) {
    // Root may read a file whatever its mode bits say, so the open would succeed and the test
    // would fail for no reason.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not stop root";
    }
    TempDir dir;
    const std::string path = dir.file("locked.json");
    writeFile(path, "{}");
    // The file still exists, is regular and has content, so the other refusals do not apply and
    // opening it is the step that fails.
    std::filesystem::permissions(path, std::filesystem::perms::none);
    JsonSchemaValidator validator;
    EXPECT_EQ(errorOf([&] { validator.loadSchema(path); }),
              "Unable to open file: " + path + " Reason: Permission denied");
}

TEST(JsonSchemaValidator, AcceptsTheDeepestAllowedDocument) {
    TempDir dir;
    writeFile(dir.file("schema.json"), R"({"type": "array"})");
    // 64 levels is the last accepted depth; the "TooDeep" row covers 65.
    writeFile(dir.file("deep.json"), nested(64));
    JsonSchemaValidator validator;
    validator.loadSchema(dir.file("schema.json"));
    EXPECT_TRUE(validator.isLoaded());
    EXPECT_TRUE(validator.validateFile(dir.file("deep.json"), true));
}

TEST(JsonSchemaValidator, RefusesJsonThatIsNotASchema) {
    TempDir dir;
    const std::string path = dir.file("schema.json");
    // This parses as JSON, so the refusal comes from turning the document into a schema and not
    // from reading the file.
    writeFile(path, "[1, 2]");
    JsonSchemaValidator validator;
    EXPECT_THROW(validator.loadSchema(path), std::runtime_error);
    EXPECT_FALSE(validator.isLoaded());
}

TEST(JsonSchemaValidator, WithoutASchemaValidationThrows) {
    JsonSchemaValidator validator;
    // A missing schema is an exception, which keeps it apart from false, the result for a document
    // that does not fit.
    EXPECT_EQ(errorOf([&] { validator.validate(nlohmann::json::object(), true); }),
              "A schema file was not provided for validation");
}

TEST(JsonSchemaValidator, NumbersEachErrorWithItsContext) {
    TempDir dir;
    writeFile(dir.file("schema.json"), twoMemberSchema);
    JsonSchemaValidator validator;
    validator.loadSchema(dir.file("schema.json"));

    // A wrong type two levels down (reported with each level on the way up), then
    // a missing member at the root, in the validator's order.
    const auto document = nlohmann::json::parse(R"({"name": "a", "items": ["x", 3]})");
    EXPECT_FALSE(validator.validate(document, true));
    // The number 3 at index 1 of "items" causes the first three errors: its own type, then the
    // array holding it, then the property holding the array. "item #1" is that zero-based index
    // and has nothing to do with the error numbers. The whole text is compared, so a change in
    // order, spacing or numbering fails here.
    EXPECT_EQ(validator.errorText(),
              "JSON validation error(s):\n"
              "Error #1\n"
              " context: <root>/[items]/[1]/\n"
              " description: Value type not permitted by 'type' constraint.\n"
              "Error #2\n"
              " context: <root>/[items]/\n"
              " description: Failed to validate item #1 in array.\n"
              "Error #3\n"
              " context: <root>/\n"
              " description: Failed to validate against schema associated with property name 'items'.\n"
              "Error #4\n"
              " context: <root>/\n"
              " description: Missing required property 'count'.\n");
}

TEST(JsonSchemaValidator, ErrorTextIsClearedByEveryValidation) {
    TempDir dir;
    writeFile(dir.file("schema.json"), twoMemberSchema);
    writeFile(dir.file("good.json"), R"({"name": "a", "count": 2})");
    JsonSchemaValidator validator;
    validator.loadSchema(dir.file("schema.json"));

    EXPECT_FALSE(validator.validate(nlohmann::json::object(), true));
    // Two members are missing, and the test fixes just the heading and the first number, not which
    // member is reported first.
    EXPECT_THAT(validator.errorText(), StartsWith("JSON validation error(s):\nError #1\n"));
    EXPECT_TRUE(validator.validateFile(dir.file("good.json"), true));
    EXPECT_EQ(validator.errorText(), "");

    // Fills the error text again, so that the validation without collection has something to
    // clear.
    EXPECT_FALSE(validator.validate(nlohmann::json::object(), true));
    // Without collection the result stands alone.
    EXPECT_FALSE(validator.validate(nlohmann::json::object(), false));
    EXPECT_EQ(validator.errorText(), "");
}

TEST(JsonSchemaValidator, AFailedLoadForgetsThePreviousSchema) {
    TempDir dir;
    writeFile(dir.file("schema.json"), twoMemberSchema);
    JsonSchemaValidator validator;
    validator.loadSchema(dir.file("schema.json"));
    ASSERT_TRUE(validator.isLoaded());
    EXPECT_THROW(validator.loadSchema(dir.file("missing.json")), std::runtime_error);
    EXPECT_FALSE(validator.isLoaded());
    // The earlier schema must not remain in use: validating after the failed load throws, as on a
    // validator that never had one.
    EXPECT_THROW(validator.validate(nlohmann::json::object(), true), std::runtime_error);
}

// Reloading reads the file every time but compiles it only when its bytes
// changed, so an edit applies at once, even one that keeps the file's size
// and lands within the file system's timestamp granularity.
TEST(JsonSchemaValidator, ReloadingAppliesEveryEditAndForgetsABrokenFile) {
    TempDir dir;
    const std::string path = dir.file("schema.json");
    const nlohmann::json small = {{"n", 5}};
    // Takes a single digit so that the schemas for '9' and '3' have the same length and a
    // comparison by size could not tell them apart.
    const auto maximum = [](char digit) {
        return std::string(R"({"properties": {"n": {"type": "integer", "maximum": )") + digit + "}}}";
    };
    JsonSchemaValidator validator;
    writeFile(path, maximum('9'));
    validator.reloadSchema(path);
    EXPECT_TRUE(validator.validate(small, true));
    // The bytes are unchanged here, and the schema must remain usable after such a reload.
    validator.reloadSchema(path);
    EXPECT_TRUE(validator.validate(small, true));
    writeFile(path, maximum('3'));  // same size
    validator.reloadSchema(path);
    // 5 was within the maximum of 9 but exceeds 3, so a false result shows that the edited schema
    // is in force.
    EXPECT_FALSE(validator.validate(small, true));
    writeFile(path, "{");
    EXPECT_THROW(validator.reloadSchema(path), std::runtime_error);
    EXPECT_FALSE(validator.isLoaded());
    // Guards the comparison of bytes: if the failed reload left the old bytes remembered, this
    // file would look unchanged, compiling would be skipped and the validator would stay without a
    // schema.
    writeFile(path, maximum('3'));  // the bytes of the last good schema
    validator.reloadSchema(path);
    ASSERT_TRUE(validator.isLoaded());
    EXPECT_FALSE(validator.validate(small, true));
}

}  // namespace
