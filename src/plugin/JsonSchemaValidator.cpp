/*
 * Reads JSON files under a size limit and checks documents against a compiled draft 7 schema.
 * checkFile() and readBounded() guard the disk side for both readJsonFile() and load(), and file
 * and parse errors come out as std::runtime_error. load() does the work of loadSchema() and
 * reloadSchema() and leaves either a complete schema or none. validate() needs a loaded schema and
 * starts the error text afresh at each call.
 */
#include "plugin/JsonSchemaValidator.hpp"

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "json/BoundedJson.hpp"

namespace Common::Plugin {

namespace fs = std::filesystem;

namespace {

// The type is settled before the size, since fs::file_size() has no portable meaning for anything
// but a regular file. fs::status() follows symbolic links, so a link is judged by its target.
void checkFile(const std::string& path, std::uintmax_t maxBytes) {
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || status.type() == fs::file_type::not_found) {
        throw std::runtime_error("File does not exist: " + path);
    }
    if (status.type() == fs::file_type::directory) {
        // An empty directory is reported as an empty file; one that has entries or cannot be
        // listed is reported as a directory.
        const bool empty = fs::is_empty(path, error);
        throw std::runtime_error((!error && empty ? "File is empty: " : "File is a directory: ") + path);
    }
    // Opening a pipe or a device could block or never end.
    if (status.type() != fs::file_type::regular) {
        throw std::runtime_error("File is not a regular file: " + path);
    }
    const auto size = fs::file_size(path, error);
    if (error) {
        throw std::runtime_error("Unable to open file: " + path + " Reason: " + error.message());
    }
    if (size == 0) {
        throw std::runtime_error("File is empty: " + path);
    }
    if (size > maxBytes) {
        throw std::runtime_error("File is too large: " + path);
    }
}

std::string readBounded(const std::string& path, std::uintmax_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Unable to open file: " + path + " Reason: " + std::strerror(errno));
    }
    // In pieces, not one buffer of the limit: the file is usually small, and
    // it may have grown since its size was checked.
    std::string text;
    char piece[64 * 1024];
    while (in) {
        in.read(piece, sizeof piece);
        if (in.bad()) {
            throw std::runtime_error("Unable to open file: " + path + " Reason: " + std::strerror(errno));
        }
        // The last read() may come up short and set the fail and end bits, yet gcount() still
        // counts its bytes: 100 KiB arrive as 65536 and then 36864 bytes. The limit is tested
        // after each piece, so the text never exceeds it by more than one piece.
        text.append(piece, static_cast<std::size_t>(in.gcount()));
        if (text.size() > maxBytes) {
            throw std::runtime_error("File is too large: " + path);
        }
    }
    return text;
}

}  // namespace

nlohmann::json readJsonFile(const std::string& path, std::uintmax_t maxBytes) {
    checkFile(path, maxBytes);
    const std::string text = readBounded(path, maxBytes);
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // nlohmann's exceptions do not derive from std::runtime_error, so they are converted to
        // the type that callers catch.
        throw std::runtime_error(error.what());
    }
}

// Defaulted here because the header only declares valijson::Schema, and destroying the unique_ptr
// needs the complete type.
JsonSchemaValidator::JsonSchemaValidator() = default;
JsonSchemaValidator::~JsonSchemaValidator() = default;
JsonSchemaValidator::JsonSchemaValidator(JsonSchemaValidator&&) noexcept = default;
JsonSchemaValidator& JsonSchemaValidator::operator=(JsonSchemaValidator&&) noexcept = default;

void JsonSchemaValidator::loadSchema(const std::string& path) { load(path, false); }

void JsonSchemaValidator::reloadSchema(const std::string& path) { load(path, true); }

void JsonSchemaValidator::load(const std::string& path, bool reuse) {
    try {
        checkFile(path, maxFileSize);
        std::string text = readBounded(path, maxFileSize);
        // Compared only after the file was checked and read again, so a file that has gone missing
        // drops the old schema even on a reload.
        if (reuse && schemaLoaded_ && path == schemaPath_ && text == schemaText_) {
            return;
        }
        schemaPath_ = path;
        schemaLoaded_ = false;
        schema_.reset();
        schemaText_.clear();
        nlohmann::json document;
        try {
            document = Json::parse(text);
        } catch (const nlohmann::json::exception& error) {
            throw std::runtime_error(error.what());
        }
        auto schema = std::make_unique<valijson::Schema>();
        valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
        valijson::adapters::NlohmannJsonAdapter adapter(document);
        try {
            parser.populateSchema(adapter, *schema);
        } catch (const std::runtime_error&) {
            throw;
        } catch (const std::exception& error) {
            // The parser reports some malformed schemas as logic errors.
            throw std::runtime_error(error.what());
        }
        // Reached only when parsing and compiling both succeeded, so schemaText_ always matches
        // the compiled schema_ that a later reload may keep.
        schema_ = std::move(schema);
        schemaText_ = std::move(text);
        schemaLoaded_ = true;
    } catch (...) {
        // Also covers failures of checkFile() and readBounded(), which come before the reset
        // above. The path is kept, so schemaPath() names the file that failed.
        schemaPath_ = path;
        schemaLoaded_ = false;
        schema_.reset();
        schemaText_.clear();
        throw;
    }
}

bool JsonSchemaValidator::validateFile(const std::string& path, bool collectErrors) {
    return validate(readJsonFile(path), collectErrors);
}

bool JsonSchemaValidator::validate(const nlohmann::json& document, bool collectErrors) {
    // Cleared before the schema check, so text from an earlier document does not survive a call
    // that throws.
    errorText_.clear();
    if (!schemaLoaded_) {
        throw std::runtime_error("A schema file was not provided for validation");
    }
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter adapter(document);
    valijson::ValidationResults results;
    // Without a results object valijson stops at the first failure, which is enough when only the
    // verdict matters.
    if (validator.validate(*schema_, adapter, collectErrors ? &results : nullptr)) {
        return true;
    }
    if (collectErrors) {
        errorText_ = "JSON validation error(s):\n";
        unsigned number = 0;
        for (const auto& error : results) {
            errorText_ += "Error #" + std::to_string(++number) + "\n";
            errorText_ += " context: ";
            for (const auto& element : error.context) {
                errorText_ += element + "/";
            }
            errorText_ += "\n description: " + error.description + "\n";
        }
    }
    return false;
}

}  // namespace Common::Plugin
