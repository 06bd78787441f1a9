#pragma once
// Loads a JSON Schema (draft 7) from a file and validates documents against
// it, keeping a numbered text of the errors of the last failed validation.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace valijson {
class Schema;
}

namespace Common::Plugin {

class JsonSchemaValidator {
public:
    // Files larger than this are refused before they are read.
    static constexpr std::uintmax_t maxFileSize = 16u * 1024u * 1024u;

    JsonSchemaValidator();
    ~JsonSchemaValidator();
    JsonSchemaValidator(JsonSchemaValidator&&) noexcept;
    JsonSchemaValidator& operator=(JsonSchemaValidator&&) noexcept;
    JsonSchemaValidator(const JsonSchemaValidator&) = delete;
    JsonSchemaValidator& operator=(const JsonSchemaValidator&) = delete;

    // Reads, parses and compiles the schema. Every failure is a
    // std::runtime_error; the previous schema is then no longer loaded.
    void loadSchema(const std::string& path);
    // As loadSchema, but keeps the compiled schema when the file still holds
    // the bytes it was compiled from: reading a small file is cheap,
    // compiling a schema is not.
    void reloadSchema(const std::string& path);
    bool isLoaded() const { return schemaLoaded_; }
    const std::string& schemaPath() const { return schemaPath_; }

    // Checks, reads and parses the file, then validates it. File and JSON
    // errors are thrown as std::runtime_error.
    bool validateFile(const std::string& path, bool collectErrors);
    // True when the document satisfies the schema; without a loaded schema
    // throws std::runtime_error.
    bool validate(const nlohmann::json& document, bool collectErrors);

    // The errors of the last failed validation (empty when collection was off
    // or the document was valid).
    const std::string& errorText() const { return errorText_; }

private:
    void load(const std::string& path, bool reuse);

    std::unique_ptr<valijson::Schema> schema_;
    bool schemaLoaded_ = false;
    std::string schemaPath_;
    std::string errorText_;
    std::string schemaText_;  // the file's bytes the schema was compiled from
};

// Reads a whole JSON file with the validator's checks: "File does not exist: ",
// "File is empty: ", "File is a directory: ", "File is not a regular file: ",
// "File is too large: ", "Unable to open file: <path> Reason: <reason>", and the
// parser's message for malformed or too deeply nested JSON. All are
// std::runtime_error.
nlohmann::json readJsonFile(const std::string& path, std::uintmax_t maxBytes = JsonSchemaValidator::maxFileSize);

}  // namespace Common::Plugin
